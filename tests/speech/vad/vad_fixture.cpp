/*
 * Loads what the voice-activity tests compare: the recording as floats, the reference numbers from
 * JSON, and one shared filter. Unusable fixtures throw runtime_error, so a test cannot carry on
 * with empty data.
 */
#include "vad_fixture.hpp"

#include <cstring>
#include <stdexcept>

#include "nim_files.hpp"
#include "nim_json.hpp"

namespace nim::test {

std::vector<float> read_fixture_wav(const std::filesystem::path& path) {
    auto data = read_file(path);
    if (!data || data->size() < 12 || data->compare(0, 4, "RIFF") != 0) throw std::runtime_error("bad fixture " + path.string());
    // Chunks start after the 12-byte RIFF header; each has a 4-byte name and a 4-byte size.
    std::size_t pos = 12;
    while (pos + 8 <= data->size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, data->data() + pos + 4, 4);
        if (data->compare(pos, 4, "data") == 0) {
            std::vector<float> out(size / 2);
            for (std::size_t i = 0; i < out.size(); ++i) {
                std::int16_t s = 0;
                std::memcpy(&s, data->data() + pos + 8 + 2 * i, 2);
                out[i] = static_cast<float>(s) / 32768.0f;
            }
            return out;
        }
        // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data in " + path.string());
}

VadReference read_vad_reference(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) throw std::runtime_error("missing " + path.string());
    auto doc = parse_json(*text);
    if (!doc) throw std::runtime_error("bad JSON in " + path.string());
    VadReference ref;
    ref.samples = (*doc)["samples"].get<std::size_t>();
    for (const auto& p : (*doc)["probabilities"]) ref.probabilities.push_back(p.get<float>());
    for (const auto& s : (*doc)["speech"]) ref.speech.push_back({s["start"].get<std::size_t>(), s["end"].get<std::size_t>()});
    return ref;
}

const speech::SileroVad& test_vad() {
    // Loaded on the first call and kept until exit, so the returned reference stays valid across
    // tests.
    static const auto vad = speech::SileroVad::load(speech::default_vad_weights());
    return *vad;
}

}  // namespace nim::test
