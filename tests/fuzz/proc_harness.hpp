#pragma once
// What the /proc fuzz target runs on each input, shared with the ordinary tests, which
// replay its seeds: the input as another process's environ and cmdline files.
#include "nim_utf8.hpp"
#include "nim_x11.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace nim::fuzz {

inline void proc_environ(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : parse_proc_environ(in)) {
        // What the scans compare must be clean text, and a name never holds "=".
        if (!valid_utf8(name) || !valid_utf8(value) || name.find('=') != std::string::npos) std::abort();
        (void)is_local_display(value);
    }
    const std::string cmd = parse_proc_cmdline(in);
    if (!valid_utf8(cmd) || cmd.find('\0') != std::string::npos) std::abort();
}

}  // namespace nim::fuzz
