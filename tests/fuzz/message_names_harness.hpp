#pragma once
// Names in messages as fuzz targets: message_names.json's reader, and the fix of a
// message body. Shared by the fuzz program and the replay of its inputs in the tests.
#include "nim_utf8.hpp"
#include "social_message_names.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace nim::fuzz {

inline void message_names_file(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    read_message_names(text);

    // the same bytes as a message body: spans are in order and inside the result
    static const NameIndex known = {{structural_name_key("Tavi Fernholt"), "Tavi Fernholt"}};
    static const NameIndex learned = {{structural_name_key("tavi fern"), "Tavi Fernholt"}};
    static const std::set<std::string> enabled = {"Tavi Fernholt"};
    for (const auto* first : {&enabled, static_cast<const std::set<std::string>*>(nullptr)}) {
        const std::set<std::string> none;
        const MessageNameFix fix = fix_names_in_message(text, known, learned, enabled, first ? *first : none);
        const std::size_t length = utf8_length(fix.text);
        std::size_t at = 0;
        for (const auto& [start, end] : fix.spans) {
            if (start < at || end < start || end > length) std::abort();
            at = end;
        }
    }
}

}  // namespace nim::fuzz
