// Any bytes as a chat-log line: framing, stamps and every body form. No crash, and an
// event never carries a name the learning database must not store.
#include "social_chat_log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const nim::FakeClock clock(1813060800.0);
    static const std::set<std::string, std::less<>> own = {"arlen"};
    const std::string line(reinterpret_cast<const char*>(data), size);
    nim::split_log_line(line, std::nullopt, clock);
    nim::parse_timestamp(line, std::nullopt, clock);
    nim::normalize_message(line);
    if (const auto e = nim::parse_event(line, own, std::nullopt, clock)) {
        if (e->name.empty() || e->name.find('|') != std::string::npos) std::abort();
        for (unsigned char c : e->name)
            if (c < 0x20 || c == 0x7F) std::abort();
    }
    return 0;
}
