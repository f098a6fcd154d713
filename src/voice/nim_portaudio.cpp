// PortAudio's body of the audio library. Its callback runs on PortAudio's own thread and
// only copies the frames out to the service's callback.
#include "nim_portaudio.hpp"

#include <portaudio.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace nim {

namespace {

std::runtime_error pa_error(const std::string& what, PaError code) {
    return std::runtime_error(what + ": " + Pa_GetErrorText(code));
}

// Pa_Initialize and Pa_Terminate are counted by PortAudio but not thread-safe.
std::mutex& session_lock() {
    // A function-local static is built on first use, and C++ makes that step thread-safe, so the
    // lock is ready for whichever library object comes first.
    static std::mutex m;
    return m;
}

class PortAudioStream : public InputStream {
public:
    explicit PortAudioStream(AudioCallback callback) : callback_(std::move(callback)) {}
    // PortAudio holds a raw pointer to this object, so the stream has to be closed before
    // callback_ and the other members are destroyed.
    ~PortAudioStream() override { close(); }

    void open(int device, int rate, int channels) {
        PaStreamParameters in{};
        in.device = device;
        in.channelCount = channels;
        in.sampleFormat = paInt16;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        // Latency is in seconds. A device without info gets 0.05, that is 50 ms, and the open call
        // then decides whether the device is usable.
        in.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
        const PaError err = Pa_OpenStream(&stream_, &in, nullptr, rate, paFramesPerBufferUnspecified, paNoFlag,
                                          &PortAudioStream::on_audio, this);
        if (err != paNoError) {
            // With the handle null, the close() run by the destructor returns at once when this
            // throw unwinds open_input().
            stream_ = nullptr;
            throw pa_error("Error opening InputStream", err);
        }
        // on_audio() reads this to size its copy, so it has to be set before start() lets the
        // first callback run.
        channels_ = channels;
    }
    void start() override {
        if (!stream_) throw std::runtime_error("stream is closed");
        const PaError err = Pa_StartStream(stream_);
        if (err != paNoError) throw pa_error("Error starting stream", err);
    }
    void stop() override {
        // Pa_IsStreamActive gives 1 for running, 0 for idle and a negative code for an error; only
        // 1 leads to a stop.
        if (stream_ && Pa_IsStreamActive(stream_) == 1) Pa_StopStream(stream_);
    }
    void close() override {
        if (!stream_) return;
        // Abort drops pending buffers where Pa_StopStream would wait for them. Its result is
        // ignored, because a stream that is already stopped answers with an error that does not
        // matter here.
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
        stream_ = nullptr;
    }

private:
    static int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags flags, void* self) {
        auto* s = static_cast<PortAudioStream*>(self);
        // PortAudio may call without input data. Skipping that call keeps the stream going and
        // gives the callback no chunk.
        if (!input) return paContinue;
        const auto* samples = static_cast<const std::int16_t*>(input);
        // A frame holds one sample per channel, interleaved: 256 frames of 2 channels are 512
        // values. The copy is needed because PortAudio's buffer is valid only during this call.
        AudioChunk chunk(samples, samples + frames * static_cast<unsigned long>(s->channels_));
        std::string status;
        if (flags & paInputOverflow) status = "input overflow";
        try {
            s->callback_(chunk, frames, status);
        } catch (...) {
            // nothing may leave PortAudio's thread
        }
        return paContinue;
    }

    AudioCallback callback_;
    PaStream* stream_ = nullptr;
    int channels_ = 1;
};

class PortAudioLibrary : public AudioLibrary {
public:
    // When this throws, the destructor does not run, so Pa_Terminate is called only for a
    // Pa_Initialize that succeeded.
    PortAudioLibrary() {
        std::lock_guard lock(session_lock());
        const PaError err = Pa_Initialize();
        if (err != paNoError) throw pa_error("PortAudio unavailable", err);
    }
    ~PortAudioLibrary() override {
        std::lock_guard lock(session_lock());
        Pa_Terminate();
    }
    PortAudioLibrary(const PortAudioLibrary&) = delete;
    PortAudioLibrary& operator=(const PortAudioLibrary&) = delete;

    std::vector<AudioDevice> devices() override {
        const PaDeviceIndex count = Pa_GetDeviceCount();
        // PortAudio returns either a count or a negative error code in the same integer, so the
        // sign has to be checked before the loop.
        if (count < 0) throw pa_error("Error querying devices", count);
        std::vector<AudioDevice> out;
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            // A skipped device leaves a gap in the ids and does not shift them: each entry carries
            // PortAudio's own index i, which open_input() expects back.
            if (!info) continue;
            const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
            out.push_back({i, info->name ? info->name : "", info->maxInputChannels, api && api->name ? api->name : "",
                           info->hostApi});
        }
        return out;
    }
    std::vector<std::string> host_apis() override {
        const PaHostApiIndex count = Pa_GetHostApiCount();
        if (count < 0) throw pa_error("Error querying host APIs", count);
        std::vector<std::string> out;
        for (PaHostApiIndex i = 0; i < count; ++i) {
            const PaHostApiInfo* api = Pa_GetHostApiInfo(i);
            // A nameless API still gets an empty entry, so that position i in this list stays the
            // hostApi index that devices() reports.
            out.push_back(api && api->name ? api->name : "");
        }
        return out;
    }
    std::optional<int> default_input() override {
        const PaDeviceIndex index = Pa_GetDefaultInputDevice();
        // paNoDevice is itself negative, so this test has to come before the error test; otherwise
        // a machine without a microphone would throw.
        if (index == paNoDevice) return std::nullopt;
        if (index < 0) throw pa_error("Error querying device", index);
        return index;
    }
    void restart() override {
        std::lock_guard lock(session_lock());
        // PortAudio reads the device list when it initialises, so a newly plugged device shows up
        // only after the session count has gone from 1 to 0 and back to 1. Streams of this session
        // should be closed before the call, since ending the session ends them too.
        Pa_Terminate();
        const PaError err = Pa_Initialize();
        if (err != paNoError) throw pa_error("PortAudio unavailable", err);
    }
    double default_sample_rate(std::optional<int> device) override {
        const PaDeviceIndex index = device ? *device : Pa_GetDefaultInputDevice();
        // The range check also covers a missing default device, whose index is negative, and a
        // failed count, which no valid index is below. Both end as "Invalid device".
        const PaDeviceInfo* info = index >= 0 && index < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(index) : nullptr;
        if (!info || info->defaultSampleRate <= 0) throw std::runtime_error("Invalid device");
        return info->defaultSampleRate;
    }
    std::unique_ptr<InputStream> open_input(std::optional<int> device, int rate, int channels,
                                            const std::string& sample_format, AudioCallback callback) override {
        if (sample_format != "int16") throw std::runtime_error("Only int16 input streams are offered");
        const PaDeviceIndex index = device ? *device : Pa_GetDefaultInputDevice();
        if (index < 0 || index >= Pa_GetDeviceCount()) throw std::runtime_error("Invalid device");
        // The stream lives on the heap and stays at one address, which open() hands to PortAudio
        // as the callback's user data.
        auto stream = std::make_unique<PortAudioStream>(std::move(callback));
        stream->open(index, rate, channels);
        return stream;
    }
};

}  // namespace

std::shared_ptr<AudioLibrary> make_portaudio_library() { return std::make_shared<PortAudioLibrary>(); }

}  // namespace nim
