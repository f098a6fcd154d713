// PortAudio itself over an ALSA configuration of the test's own: null devices list under
// their names, a file device delivers known samples, a rescan finds a device added since.
#include "nim_portaudio.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

// ALSA and JACK keep their configuration caches until the process ends; the sanitizer
// run reports those and nothing else of theirs.
extern "C" const char* __lsan_default_suppressions() { return "leak:libasound\nleak:libjack\n"; }

namespace nim::test {
namespace {

// Members are set up before the constructor body runs, so write already finds the folder and HOME
// points at it. An instance must exist before the library is made, because ALSA looks for
// .asoundrc in HOME.
struct AlsaHome {
    AlsaHome() { write({}); }
    // Opening the stream truncates the file, so each call writes the whole configuration again.
    // Extra devices from an earlier call are gone unless they are passed again.
    void write(const std::vector<std::string>& extra) {
        std::ofstream out(dir / ".asoundrc");
        out << "pcm.nim_null_a { type null }\n";
        // Capture reads its samples from in.raw, playback goes to /dev/null, and the null slave
        // means no sound hardware is needed.
        out << "pcm.nim_file { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << (dir / "in.raw").string()
            << "\" format \"raw\" }\n";
        for (const auto& name : extra) out << "pcm." << name << " { type null }\n";
    }
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv jack{"JACK_NO_START_SERVER", std::string("1")};
};

std::vector<std::string> names(AudioLibrary& lib) {
    std::vector<std::string> out;
    for (const auto& d : lib.devices()) out.push_back(d.name);
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(PortAudioDevices, ListsOpensAndRescans) {
    AlsaHome alsa;
    std::vector<std::int16_t> samples(16000);
    // Steps of 7 make the first 1000 samples run from 0 to 6993 without a repeat, so a gap or
    // shift shows up in the comparison. The modulo keeps values within 16 bits.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7 % 30000);
    // The temporary stream closes at the end of this statement, so the samples are on disk before
    // the device is opened.
    std::ofstream(alsa.dir / "in.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));

    auto lib = make_portaudio_library();
    const auto apis = lib->host_apis();
    ASSERT_FALSE(apis.empty());
    for (const auto& d : lib->devices()) {
        EXPECT_GE(d.host_api_index, 0);
        EXPECT_LT(d.host_api_index, static_cast<int>(apis.size()));
    }
    NIM_SKIP_ON_WINDOWS("the test's own devices are an ALSA configuration; Windows' host APIs list only the "
                        "system's devices, which a test cannot add");
    auto listed = names(*lib);
    EXPECT_TRUE(has(listed, "nim_null_a"));
    EXPECT_FALSE(has(listed, "nim_null_b"));

    int file_index = -1;
    for (const auto& d : lib->devices())
        if (d.name == "nim_file") file_index = d.index;
    ASSERT_GE(file_index, 0);
    // The callback runs on an audio thread while the test polls, so both take this lock before
    // touching got.
    std::mutex m;
    std::vector<std::int16_t> got;
    auto stream = lib->open_input(file_index, 16000, 1, "int16",
                                  [&](const AudioChunk& chunk, std::size_t, const std::string&) {
                                      std::lock_guard lock(m);
                                      // The size is checked before the insert, so got may pass
                                      // 4000 by part of a chunk and then stops growing.
                                      if (got.size() < 4000) got.insert(got.end(), chunk.begin(), chunk.end());
                                  });
    stream->start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return got.size() >= 1000;
    }));
    stream->close();
    {
        std::lock_guard lock(m);
        ASSERT_GE(got.size(), 1000u);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1000, samples.begin()));
    }

    alsa.write({"nim_null_b"});
    // The rewritten configuration is picked up by the restart, which comes after the input stream
    // has been closed.
    lib->restart();
    listed = names(*lib);
    EXPECT_TRUE(has(listed, "nim_null_b"));
}

}  // namespace
}  // namespace nim::test
