#!/usr/bin/env python3
"""Reference computation of the Whisper network in double precision with numpy.

Reads model.bin on its own (no engine code), then writes what the engine must reproduce:
  features <model> <samples.f32> <n_mels> <out.f32>      log-Mel features [n_mels, frames]
  encode   <model> <mel.f32> <mode> <out.f32>            encoder output [1500, d]
  logits   <model> <mel.f32> <mode> <tokens> <out.f32>   teacher-forced logits [len, V]
  all      <model> <mel.f32> <mode> <tokens> <prompt> <rules> <dir>   enc.f64, logits.f64 and greedy.txt
           (greedy: the tokens chosen one by one under the token rules)
mode: float32 (weights as stored, dequantized) or int8 (8-bit weights and activations, per row).
"""
import math
import struct
import sys

import numpy as np


def read_model(path):
    data = open(path, "rb").read()
    pos = 0

    def take(n):
        nonlocal pos
        out = data[pos:pos + n]
        assert len(out) == n
        pos += n
        return out

    def u32():
        return struct.unpack("<I", take(4))[0]

    def string():
        n = struct.unpack("<H", take(2))[0]
        return take(n)[:-1].decode()

    assert u32() == 6
    assert string() == "WhisperSpec"
    u32()
    types = {0: np.float32, 1: np.int8, 2: np.int16, 3: np.int32, 4: np.float16}
    variables = {}
    for _ in range(u32()):
        name = string()
        rank = take(1)[0]
        shape = [u32() for _ in range(rank)]
        dtype = types[take(1)[0]]
        nbytes = u32()
        variables[name] = np.frombuffer(take(nbytes), dtype=dtype).reshape(shape)
    for _ in range(u32()):
        alias = string()
        target = string()
        variables[alias] = variables[target]
        if target + "_scale" in variables:
            variables[alias + "_scale"] = variables[target + "_scale"]
    return variables


class Net:
    def __init__(self, path, mode):
        self.v = read_model(path)
        self.int8 = mode == "int8"
        self.d = self.v["encoder/conv1/weight"].shape[0]
        self.enc_heads = int(self.v["encoder/num_heads"])
        self.dec_heads = int(self.v["decoder/num_heads"])
        n = 0
        while f"encoder/layer_{n}/ffn/linear_0/weight" in self.v:
            n += 1
        self.enc_layers = n
        n = 0
        while f"decoder/layer_{n}/ffn/linear_0/weight" in self.v:
            n += 1
        self.dec_layers = n

    def weight(self, name):
        w = self.v[name + "/weight"]
        w = w.reshape(w.shape[0], -1)
        if w.dtype == np.int8:
            q = w.astype(np.float64)
            scale = self.v[name + "/weight_scale"].astype(np.float64)
            if self.int8:
                return q, scale
            return q / scale[:, None], None
        w = w.astype(np.float64)
        if self.int8:
            return quantize(w)
        return w, None

    def linear(self, name, x, bias=True):
        w, scale = self.weight(name)
        if scale is None:
            y = x @ w.T
        else:
            qx, sx = quantize(x)
            y = (qx @ w.T) / (sx[:, None] * scale[None, :])
        if bias and name + "/bias" in self.v:
            y = y + self.v[name + "/bias"].astype(np.float64)
        return y

    def norm(self, name, x):
        g = self.v[name + "/gamma"].astype(np.float64)
        b = self.v[name + "/beta"].astype(np.float64)
        mean = x.mean(axis=-1, keepdims=True)
        var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
        return (x - mean) / np.sqrt(var + 1e-5) * g + b

    def encode(self, mel):
        frames = mel.shape[1]
        padded = np.pad(mel, ((0, 0), (1, 1)))
        col = np.stack([padded[:, t:t + 3].reshape(-1) for t in range(frames)])
        x = gelu(self.linear("encoder/conv1", col))
        padded = np.pad(x, ((1, 1), (0, 0)))
        col = np.stack([padded[2 * t:2 * t + 3, :].T.reshape(-1) for t in range(frames // 2)])
        x = gelu(self.linear("encoder/conv2", col))
        x = x + self.v["encoder/position_encodings/encodings"].astype(np.float64)[: x.shape[0]]
        d = self.d
        for i in range(self.enc_layers):
            p = f"encoder/layer_{i}"
            qkv = self.linear(p + "/self_attention/linear_0", self.norm(p + "/self_attention/layer_norm", x))
            a = attention(qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:], self.enc_heads, causal=False)
            x = x + self.linear(p + "/self_attention/linear_1", a)
            h = gelu(self.linear(p + "/ffn/linear_0", self.norm(p + "/ffn/layer_norm", x)))
            x = x + self.linear(p + "/ffn/linear_1", h)
        return self.norm("encoder/layer_norm", x)

    def logits(self, enc, tokens):
        d = self.d
        emb_w, emb_s = self.weight("decoder/embeddings")
        rows = emb_w[tokens]
        if emb_s is not None:
            rows = rows / emb_s[tokens][:, None]
        x = rows + self.v["decoder/position_encodings/encodings"].astype(np.float64)[: len(tokens)]
        for i in range(self.dec_layers):
            p = f"decoder/layer_{i}"
            qkv = self.linear(p + "/self_attention/linear_0", self.norm(p + "/self_attention/layer_norm", x))
            a = attention(qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:], self.dec_heads, causal=True)
            x = x + self.linear(p + "/self_attention/linear_1", a)
            q = self.linear(p + "/attention/linear_0", self.norm(p + "/attention/layer_norm", x))
            kv = self.linear(p + "/attention/linear_1", enc)
            a = attention(q, kv[:, :d], kv[:, d:], self.dec_heads, causal=False)
            x = x + self.linear(p + "/attention/linear_2", a)
            h = gelu(self.linear(p + "/ffn/linear_0", self.norm(p + "/ffn/layer_norm", x)))
            x = x + self.linear(p + "/ffn/linear_1", h)
        x = self.norm("decoder/layer_norm", x)
        return self.linear("decoder/embeddings", x, bias=False)


def quantize(x):
    amax = np.abs(x).max(axis=1)
    scale = np.where(amax == 0, 127.0, 127.0 / np.where(amax == 0, 1.0, amax))
    q = np.clip(np.rint(x * scale[:, None]), -127, 127)
    return q, scale


def gelu(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def attention(q, k, v, heads, causal):
    t, d = q.shape
    hd = d // heads
    out = np.zeros((t, d))
    for h in range(heads):
        s = slice(h * hd, (h + 1) * hd)
        scores = q[:, s] @ k[:, s].T / math.sqrt(hd)
        if causal:
            scores = scores + np.triu(np.full((t, k.shape[0]), -np.inf), 1)
        scores = scores - scores.max(axis=1, keepdims=True)
        p = np.exp(scores)
        p = p / p.sum(axis=1, keepdims=True)
        out[:, s] = p @ v[:, s]
    return out


def features(samples, n_mels):
    sr, n_fft, hop = 16000, 400, 160
    audio = np.concatenate([samples.astype(np.float64), np.zeros(160)])
    padded = np.pad(audio, (n_fft // 2, n_fft // 2), mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    frames = 1 + (len(padded) - n_fft) // hop
    stft = np.stack([np.fft.rfft(padded[i * hop:i * hop + n_fft] * window) for i in range(frames)], axis=1)
    power = np.abs(stft[:, :-1]) ** 2

    def hz_to_mel(f):
        f = np.asanyarray(f, dtype=np.float64)
        mels = f / (200.0 / 3)
        logstep = np.log(6.4) / 27.0
        return np.where(f >= 1000, 15.0 + np.log(np.maximum(f, 1e-10) / 1000) / logstep, mels)

    def mel_to_hz(m):
        logstep = np.log(6.4) / 27.0
        return np.where(m >= 15.0, 1000 * np.exp(logstep * (m - 15.0)), m * 200.0 / 3)

    fft_freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    weights = np.zeros((n_mels, n_fft // 2 + 1))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    mel = weights @ power
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


def greedy(net, enc, prompt, rules, max_length):
    suppress = rules["suppress"]
    begin = rules["begin"]
    eot, no_ts, tb, max_init = rules["eot"], rules["no_timestamps"], rules["timestamp_begin"], rules["max_initial"]
    tokens = list(prompt)
    out = []
    while len(tokens) < max_length:
        logits = net.logits(enc, tokens)[-1].copy()
        v = len(logits)
        logits[suppress] = -np.inf
        if not out:
            logits[begin] = -np.inf
        logits[no_ts] = -np.inf
        last_ts = len(out) >= 1 and out[-1] >= tb
        pen_ts = len(out) < 2 or out[-2] >= tb
        if last_ts:
            if pen_ts:
                logits[tb:] = -np.inf
            else:
                logits[:eot] = -np.inf
        stamps = [t for t in out if t >= tb]
        if stamps:
            logits[tb:stamps[-1]] = -np.inf
        if not out:
            logits[:tb] = -np.inf
            logits[tb + max_init + 1:] = -np.inf
        finite = logits[np.isfinite(logits)]
        lp = logits - (finite.max() + np.log(np.exp(finite - finite.max()).sum()))
        ts = lp[tb:][np.isfinite(lp[tb:])]
        text = lp[:tb][np.isfinite(lp[:tb])]
        if len(ts) and (len(text) == 0 or np.log(np.exp(ts - ts.max()).sum()) + ts.max() > text.max()):
            logits[:tb] = -np.inf
        tok = int(np.argmax(logits))
        if tok == eot:
            break
        out.append(tok)
        tokens.append(tok)
        assert v > tok
    return out


def main():
    cmd = sys.argv[1]
    if cmd == "features":
        samples = np.fromfile(sys.argv[3], dtype=np.float32)
        features(samples, int(sys.argv[4])).astype(np.float64).tofile(sys.argv[5])
        return
    net = Net(sys.argv[2] + "/model.bin", sys.argv[4])
    mel = np.fromfile(sys.argv[3], dtype=np.float32).astype(np.float64)
    n_mels = net.v["encoder/conv1/weight"].shape[1]
    mel = mel.reshape(n_mels, -1)
    enc = net.encode(mel)
    if cmd == "encode":
        enc.tofile(sys.argv[5])
        return
    out = sys.argv[8]
    enc.tofile(out + "/enc.f64")
    tokens = [int(t) for t in sys.argv[5].split(",")]
    net.logits(enc, tokens).tofile(out + "/logits.f64")
    prompt = [int(t) for t in sys.argv[6].split(",")]
    with open(sys.argv[7]) as f:
        lines = f.read().split("\n")
    nums = [[int(t) for t in line.split(",") if t] for line in lines]
    rules = {"suppress": nums[0], "begin": nums[1], "eot": nums[2][0], "no_timestamps": nums[2][1],
             "timestamp_begin": nums[2][2], "max_initial": nums[2][3]}
    with open(out + "/greedy.txt", "w") as f:
        f.write(",".join(str(t) for t in greedy(net, enc, prompt, rules, nums[2][4])))


if __name__ == "__main__":
    main()
