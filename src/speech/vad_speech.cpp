/*
 * Turns per-window speech probabilities into sample ranges and cuts a recording down to them. One
 * pass over the windows finds the ranges with two thresholds, a second widens them by the padding,
 * and join_chunks copies the samples out in the same order. The chunk functions keep no state
 * between calls; the one shared value is the folder of the weights file, read and written under
 * its lock.
 */
#include "vad_speech.hpp"

#include "nim_paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace nim::speech {

std::vector<SpeechChunk> speech_chunks(std::span<const float> probabilities, std::size_t audio_samples,
                                       const VadOptions& options) {
    const double rate = VAD_SAMPLE_RATE;
    const float threshold = options.threshold;
    // A lower bar for ending than for starting keeps a probability that wavers around the
    // threshold from splitting a chunk: 0.5 gives about 0.35. The floor matters for low
    // thresholds: 0.1 would give -0.05, which no probability falls below.
    const float neg_threshold = options.neg_threshold.value_or(std::max(threshold - 0.15f, 0.01f));
    const double min_speech = rate * options.min_speech_duration_ms / 1000.0;
    const double min_silence = rate * options.min_silence_duration_ms / 1000.0;
    const double pad = rate * options.speech_pad_ms / 1000.0;

    std::vector<SpeechChunk> chunks;
    bool in_speech = false;
    SpeechChunk current;
    bool quiet = false;            // inside a quiet stretch of a chunk
    std::size_t silence_from = 0;  // where that stretch began
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const std::size_t at = i * VAD_WINDOW_SAMPLES;
        const float p = probabilities[i];
        // A window between the two thresholds neither starts a quiet stretch nor ends one already
        // running.
        if (p >= threshold) quiet = false;
        if (p >= threshold && !in_speech) {
            in_speech = true;
            current.start = at;
            continue;
        }
        if (in_speech && p < neg_threshold) {
            if (!quiet) {
                quiet = true;
                silence_from = at;
            }
            // a short pause stays inside the chunk
            if (static_cast<double>(at - silence_from) < min_silence) continue;
            // The end goes back to where the quiet began, so the pause that closed the chunk is
            // left out of it.
            current.end = silence_from;
            if (static_cast<double>(current.end - current.start) > min_speech) chunks.push_back(current);
            in_speech = false;
            quiet = false;
        }
    }
    // Speech still open at the end runs to the last sample, a short closing pause included.
    if (in_speech && audio_samples > current.start &&
        static_cast<double>(audio_samples - current.start) > min_speech) {
        current.end = audio_samples;
        chunks.push_back(current);
    }

    // Padding: a gap shorter than two pads is shared half and half.
    const auto pad_samples = static_cast<std::size_t>(pad);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i == 0) chunks[i].start = chunks[i].start > pad_samples ? chunks[i].start - pad_samples : 0;
        if (i + 1 < chunks.size()) {
            const std::size_t gap = chunks[i + 1].start - chunks[i].end;
            if (static_cast<double>(gap) < 2 * pad) {
                // A gap of 101 samples gives 50 to both sides and leaves one between them, so the
                // chunks do not overlap.
                chunks[i].end += gap / 2;
                chunks[i + 1].start -= gap / 2;
            } else {
                chunks[i].end = std::min(audio_samples, chunks[i].end + pad_samples);
                // Cannot go below zero: the gap is at least two pads wide here.
                chunks[i + 1].start -= pad_samples;
            }
        } else {
            chunks[i].end = std::min(audio_samples, chunks[i].end + pad_samples);
        }
    }
    return chunks;
}

std::vector<SpeechChunk> speech_chunks(const SileroVad& vad, std::span<const float> audio, const VadOptions& options) {
    return speech_chunks(vad.probabilities(audio), audio.size(), options);
}

std::vector<float> join_chunks(std::span<const float> audio, const std::vector<SpeechChunk>& chunks) {
    std::vector<float> out;
    for (const auto& c : chunks) {
        std::size_t end = std::min(c.end, audio.size());
        if (c.start >= end) continue;
        out.insert(out.end(), audio.begin() + static_cast<std::ptrdiff_t>(c.start),
                   audio.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

namespace {

std::mutex weights_folder_lock;
std::optional<std::filesystem::path> weights_folder;

}  // namespace

void set_vad_weights_folder(std::filesystem::path folder) {
    std::lock_guard lock(weights_folder_lock);
    weights_folder = std::move(folder);
}

std::filesystem::path default_vad_weights() {
    // An empty variable counts as unset.
    if (const char* env = std::getenv("NIM_VAD_WEIGHTS"); env && *env) return env;
    std::filesystem::path folder;
    {
        std::lock_guard lock(weights_folder_lock);
        if (weights_folder) folder = *weights_folder;
    }
    if (folder.empty()) folder = program_file().parent_path();
    return folder / VAD_WEIGHTS_FILE;
}

}  // namespace nim::speech
