// A model folder's model.bin and tokenizer.json on arbitrary bytes: a SpeechError or a result.
// The first byte picks the file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "nim_json.hpp"
#include "speech_model_file.hpp"
#include "speech_tokenizer.hpp"

// Hands the bytes after the first to one of two readers and then uses what it built. An even first
// byte parses them as a model.bin and converts its variables; an odd one builds a tokenizer and
// takes a fixed sentence through encode and decode. Only a SpeechError is caught, so another
// exception type ends the run as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            const auto file = nim::speech::parse_model_bin(rest);
            for (const auto& [name, v] : file.variables) {
                (void)v.to_float();
                if (v.shape.empty()) (void)v.scalar_int();
            }
        } else {
            const auto doc = nim::parse_json(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()));
            if (!doc) return 0;
            const auto t = nim::speech::Tokenizer::from_json(*doc);
            (void)t.decode(t.encode("Hello world, Gadgetzan <|endoftext|> 123"), 1 << 30);
        }
    } catch (const nim::speech::SpeechError&) {
    }
    return 0;
}
