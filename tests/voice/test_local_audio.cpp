// Audio preparation and WAV input of the transcription step.
#include <gtest/gtest.h>

#include <cstring>

#include "nim_files.hpp"
#include "nim_local.hpp"
#include "test_support.hpp"

namespace {

using nim::_load_wav;
using nim::_prepare_audio;

std::string le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff)}; }
std::string le32(unsigned v) { return le16(v & 0xffff) + le16(v >> 16); }

std::string wav(unsigned format, unsigned channels, unsigned rate, unsigned bits, const std::string& data,
                const std::string& extra_chunk = "") {
    unsigned block = channels * ((bits + 7) / 8);
    std::string fmt = le16(format) + le16(channels) + le32(rate) + le32(rate * block) + le16(block) + le16(bits);
    std::string body = "WAVE" + std::string("fmt ") + le32(static_cast<unsigned>(fmt.size())) + fmt + extra_chunk +
                       "data" + le32(static_cast<unsigned>(data.size())) + data;
    return "RIFF" + le32(static_cast<unsigned>(body.size())) + body;
}

std::string pcm16(std::initializer_list<int> samples) {
    std::string out;
    for (int s : samples) out += le16(static_cast<unsigned>(static_cast<std::uint16_t>(static_cast<std::int16_t>(s))));
    return out;
}

TEST(PrepareAudio, LengthsAfterResampling) {
    struct Row {
        std::size_t samples;
        long long rate;
        std::size_t expected;
    };
    for (auto row : {Row{44100, 44100, 16000}, Row{16000, 16000, 16000}, Row{48000, 48000, 16000},
                     Row{22051, 44100, 8000}, Row{1000, 8000, 2000}, Row{2, 44100, 0}, Row{1, 16000, 1}, Row{0, 44100, 0}}) {
        std::vector<std::int16_t> in(row.samples, 1000);
        EXPECT_EQ(_prepare_audio(in, row.rate).size(), row.expected) << row.samples << " at " << row.rate;
    }
}

TEST(PrepareAudio, IntegersScaledAndFloatsClipped) {
    std::vector<std::int16_t> pcm{-32768, -16384, 0, 16384, 32767};
    auto out = _prepare_audio(pcm, 16000);
    EXPECT_EQ(out, (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 32767.0f / 32768.0f}));
    std::vector<float> loud{-3.0f, -1.0f, 0.25f, 1.0f, 7.5f};
    EXPECT_EQ(_prepare_audio(loud, 16000), (std::vector<float>{-1.0f, -1.0f, 0.25f, 1.0f, 1.0f}));
}

TEST(PrepareAudio, LinearInterpolationKeepsBothEnds) {
    // 4 samples at 8 kHz -> 8 samples at positions 0, 3/7, 6/7, ..., 3
    std::vector<float> in{0.0f, 0.7f, -0.7f, 0.35f};
    auto out = _prepare_audio(in, 8000);
    ASSERT_EQ(out.size(), 8u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        double pos = 3.0 * static_cast<double>(i) / 7.0;
        auto j = std::min<std::size_t>(static_cast<std::size_t>(pos), 2);
        double want = in[j] + (in[j + 1] - in[j]) * (pos - static_cast<double>(j));
        EXPECT_NEAR(out[i], want, 1e-6) << i;
    }
    EXPECT_EQ(out.front(), 0.0f);
    EXPECT_EQ(out.back(), 0.35f);
    // Down-sampling: 3 samples at 48 kHz -> 1 sample, the first
    EXPECT_EQ(_prepare_audio(std::vector<float>{0.5f, 0.1f, 0.2f}, 48000), std::vector<float>{0.5f});
    // Clipping comes after the interpolation.
    auto clipped = _prepare_audio(std::vector<float>{2.0f, 4.0f}, 8000);
    EXPECT_EQ(clipped, (std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f}));
}

TEST(LoadWav, MonoAndStereo16Bit) {
    nim::test::TempDir dir;
    nim::write_file_atomic(dir / "mono.wav", wav(1, 1, 16000, 16, pcm16({0, 16384, -32768})));
    EXPECT_EQ(_load_wav(dir / "mono.wav"), (std::vector<float>{0.0f, 0.5f, -1.0f}));
    // frames (1000, 3000) and (-4, -4): averaged, then scaled; an odd LIST chunk before the data
    nim::write_file_atomic(dir / "stereo.wav",
                           wav(1, 2, 16000, 16, pcm16({1000, 3000, -4, -4}), "LIST" + le32(3) + "abc" + std::string(1, '\0')));
    EXPECT_EQ(_load_wav(dir / "stereo.wav"), (std::vector<float>{2000.0f / 32768.0f, -4.0f / 32768.0f}));
    // 8 kHz is resampled to 16 kHz.
    nim::write_file_atomic(dir / "slow.wav", wav(1, 1, 8000, 16, pcm16({0, 100, 200, 300})));
    EXPECT_EQ(_load_wav(dir / "slow.wav").size(), 8u);
}

TEST(LoadWav, OtherSampleWidthsAndFormatsAreRefused) {
    nim::test::TempDir dir;
    struct Row {
        const char* name;
        std::string bytes;
    };
    for (const auto& row : {Row{"8bit.wav", wav(1, 1, 16000, 8, "\x80\x90")},
                            Row{"24bit.wav", wav(1, 1, 16000, 24, std::string(6, '\0'))},
                            Row{"float.wav", wav(3, 1, 16000, 32, std::string(8, '\0'))}}) {
        nim::write_file_atomic(dir / row.name, row.bytes);
        try {
            _load_wav(dir / row.name);
            ADD_FAILURE() << row.name << " was read";
        } catch (const nim::LocalWhisperError& e) {
            EXPECT_STREQ(e.what(), "Only 16-bit PCM WAV files are supported") << row.name;
        }
    }
}

TEST(LoadWav, BrokenFilesGiveAClearError) {
    nim::test::TempDir dir;
    const std::string good = wav(1, 1, 16000, 16, pcm16({1, 2, 3}));
    std::vector<std::string> broken{"", "RIFF", good.substr(0, 20), std::string("RIFF\x10\0\0\0WAVEdata\0\0\0\0", 20),
                                    wav(1, 0, 16000, 16, pcm16({1})), wav(1, 1, 0, 16, pcm16({1}))};
    for (std::size_t i = 0; i < broken.size(); ++i) {
        auto path = dir / ("b" + std::to_string(i) + ".wav");
        nim::write_file_atomic(path, broken[i]);
        EXPECT_THROW(_load_wav(path), nim::LocalWhisperError) << i;
    }
    EXPECT_THROW(_load_wav(dir / "absent.wav"), nim::LocalWhisperError);
    // A data block cut short reads the whole frames that are there.
    nim::write_file_atomic(dir / "short.wav", good.substr(0, good.size() - 1));
    EXPECT_EQ(_load_wav(dir / "short.wav").size(), 2u);
}

}  // namespace
