// Reference numbers for the voice-activity filter, computed by ONNX Runtime on the same weights file
// our own code reads. Run by hand, once per fixture (CI only reads the JSON it writes):
//   npm install --ignore-scripts --prefix /tmp/ort onnxruntime-node@1.23.2
//   NODE_PATH=/tmp/ort/node_modules node make_reference.js MODEL.onnx IN.wav OUT.json [SAMPLES]
// SAMPLES keeps only the recording's first samples (a cut that ends inside speech).
// The speech-timestamp rules below are written independently of the C++ ones, from the same
// description: threshold 0.5, negative threshold 0.35, minimum silence 2000 ms, padding 400 ms,
// no minimum speech length, no maximum.
"use strict";
const fs = require("fs");
const ort = require("onnxruntime-node");

const WINDOW = 512;
const CONTEXT = 64;
const RATE = 16000;

function readWav16(path) {
  const b = fs.readFileSync(path);
  if (b.toString("ascii", 0, 4) !== "RIFF" || b.toString("ascii", 8, 12) !== "WAVE") throw new Error("not a WAV file");
  let pos = 12, fmt = null, data = null;
  while (pos + 8 <= b.length) {
    const id = b.toString("ascii", pos, pos + 4), size = b.readUInt32LE(pos + 4);
    if (id === "fmt ") fmt = { channels: b.readUInt16LE(pos + 10), rate: b.readUInt32LE(pos + 12), bits: b.readUInt16LE(pos + 22) };
    if (id === "data") data = b.subarray(pos + 8, pos + 8 + size);
    pos += 8 + size + (size & 1);
  }
  if (!fmt || !data || fmt.channels !== 1 || fmt.rate !== RATE || fmt.bits !== 16) throw new Error("need 16 kHz mono 16-bit");
  const n = data.length / 2, out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = data.readInt16LE(2 * i) / 32768;
  return out;
}

async function probabilities(session, audio) {
  const windows = Math.ceil(audio.length / WINDOW);
  const padded = new Float32Array(windows * WINDOW);
  padded.set(audio);
  let state = new Float32Array(2 * 128);
  let context = new Float32Array(CONTEXT);
  const sr = new ort.Tensor("int64", BigInt64Array.from([BigInt(RATE)]), []);
  const probs = [];
  for (let w = 0; w < windows; w++) {
    const x = new Float32Array(CONTEXT + WINDOW);
    x.set(context);
    x.set(padded.subarray(w * WINDOW, (w + 1) * WINDOW), CONTEXT);
    const r = await session.run({
      input: new ort.Tensor("float32", x, [1, CONTEXT + WINDOW]),
      state: new ort.Tensor("float32", state, [2, 1, 128]),
      sr,
    });
    probs.push(r.output.data[0]);
    state = Float32Array.from(r.stateN.data);
    context = x.slice(x.length - CONTEXT);
  }
  return probs;
}

function speechTimestamps(probs, length) {
  const threshold = 0.5, neg = 0.35;
  const minSilence = RATE * 2000 / 1000, pad = RATE * 400 / 1000;
  const out = [];
  let inSpeech = false, start = 0, silenceFrom = -1;
  for (let i = 0; i < probs.length; i++) {
    const at = i * WINDOW, p = probs[i];
    if (p >= threshold && silenceFrom >= 0) silenceFrom = -1;
    if (p >= threshold && !inSpeech) { inSpeech = true; start = at; continue; }
    if (inSpeech && p < neg) {
      if (silenceFrom < 0) silenceFrom = at;
      if (at - silenceFrom < minSilence) continue;
      if (silenceFrom - start > 0) out.push({ start, end: silenceFrom });
      inSpeech = false; silenceFrom = -1;
    }
  }
  if (inSpeech && length - start > 0) out.push({ start, end: length });
  for (let i = 0; i < out.length; i++) {
    if (i === 0) out[i].start = Math.max(0, Math.trunc(out[i].start - pad));
    if (i + 1 < out.length) {
      const gap = out[i + 1].start - out[i].end;
      if (gap < 2 * pad) {
        out[i].end += Math.floor(gap / 2);
        out[i + 1].start = Math.max(0, out[i + 1].start - Math.floor(gap / 2));
      } else {
        out[i].end = Math.min(length, Math.trunc(out[i].end + pad));
        out[i + 1].start = Math.max(0, Math.trunc(out[i + 1].start - pad));
      }
    } else {
      out[i].end = Math.min(length, Math.trunc(out[i].end + pad));
    }
  }
  return out;
}

(async () => {
  const [model, wav, json, keep] = process.argv.slice(2);
  const session = await ort.InferenceSession.create(model);
  const whole = readWav16(wav);
  const audio = keep ? whole.subarray(0, Number(keep)) : whole;
  const probs = await probabilities(session, audio);
  const speech = speechTimestamps(probs, audio.length);
  const doc = { samples: audio.length, window: WINDOW, probabilities: probs.map((p) => Number(p.toPrecision(9))), speech };
  fs.writeFileSync(json, JSON.stringify(doc) + "\n");
  console.log(`${probs.length} windows, speech ${JSON.stringify(speech)}`);
})().catch((e) => { console.error(e); process.exit(1); });
