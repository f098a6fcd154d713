// Settings-sync messages from the other end on arbitrary bytes: taken, partly taken or ignored,
// never a crash, and the change-time file always reads back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "nim_clock.hpp"
#include "nim_json.hpp"
#include "nim_settings_sync.hpp"

namespace {

// Parses the input as JSON, gives it to a SettingsSync that lives as long as the process, then has
// it build its own message. The getters and setters work on one shared map, so values stored by
// one input are still there for the next and a crash may depend on earlier inputs.
nim::SyncBindings bindings(std::map<std::string, nim::Json>& store) {
    nim::SyncBindings b;
    for (const auto& key : nim::settings_sync::KEYS) {
        b.getters[key] = [&store, key]() -> std::optional<nim::Json> {
            auto it = store.find(key);
            if (it == store.end()) return std::nullopt;
            return it->second;
        };
        b.setters[key] = [&store, key](const nim::Json& value, double) {
            store[key] = value;
            return true;
        };
    }
    return b;
}

nim::SettingsSync& receiver() {
    // The process id keeps fuzz processes running side by side out of each other's folder.
    static const std::filesystem::path folder = [] {
        auto f = std::filesystem::temp_directory_path() / ("nim-fuzz-sync-" + std::to_string(::getpid()));
        std::filesystem::create_directories(f);
        return f;
    }();
    static nim::FakeClock clock{1767225600.0};
    // Declared before sync because the bindings keep references to it; statics are destroyed in
    // reverse order, so the map outlives them.
    static std::map<std::string, nim::Json> store;
    static nim::SettingsSync sync(folder, bindings(store), clock);
    return sync;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto msg = nim::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!msg) return 0;
    receiver().receive(*msg);
    (void)receiver().message();
    return 0;
}
