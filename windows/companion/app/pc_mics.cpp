/*
 * Answers questions about recording devices by joining two sources: the audio library's device
 * list and the endpoint properties in the Windows registry. The library is opened on first need
 * and shared by later calls, and names are the link between both sources. A rescan restarts the
 * library under the devices lock, and looking up an index first passes through that lock so it
 * doesn't read a list about to be replaced. Most failures turn into an empty answer, so a PC
 * without working audio still runs. The game preset is read here too, with a built-in one behind
 * it.
 */
#include "pc_mics.hpp"

#include "nim_legal.hpp"
#include "nim_log.hpp"
#include "nim_portaudio.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

namespace nim {

namespace {

std::string lower(std::string s) {
    // Taken as unsigned char because tolower is undefined for negative values, which bytes of
    // UTF-8 names can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A text shorter than the prefix compares as different, so no length check is needed.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// MME cuts names at 31 characters, so a name that long may stand for a longer one.
constexpr std::size_t MME_NAME_CHARS = 31;

// Compares without regard to case and accepts a cut name on either side. A 31-character name
// matches a longer one it begins, while "Microphone" doesn't match "Microphone (USB)", being too
// short to have been cut.
bool names_match(const std::string& name, const std::string& shown) {
    const std::string a = lower(name), b = lower(shown);
    if (a == b) return true;
    if (a.size() >= MME_NAME_CHARS && starts_with(b, a)) return true;
    return b.size() >= MME_NAME_CHARS && starts_with(a, b);
}

// The position in the list is what a device's host_api_index refers to. None means that callers
// can't prefer WASAPI and take devices of every system.
std::optional<int> wasapi_of(const std::vector<std::string>& apis) {
    for (std::size_t i = 0; i < apis.size(); ++i)
        if (apis[i].find("WASAPI") != std::string::npos) return static_cast<int>(i);
    return std::nullopt;
}

}  // namespace

std::optional<CaptureEndpoint> capture_endpoint(const EndpointProperties& properties) {
    std::string name, device, joined;
    for (const auto& [key, text] : properties.values) {
        if (key == ENDPOINT_NAME_PROPERTY) name = text;
        if (key == ENDPOINT_DEVICE_PROPERTY) device = text;
        // The space keeps the end of one value and the start of the next from forming one of the
        // words searched for below.
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    if (name.empty()) return std::nullopt;
    CaptureEndpoint e;
    // Built in the form the audio library shows, so names_match can compare them: "Headset" on the
    // device "Buds" becomes "Headset (Buds)".
    e.name = device.empty() ? name : name + " (" + device + ")";
    joined = lower(joined);
    // Searched in all values together, since the mark may sit in a property other than the name.
    // The words are lower case because the text was lowered first.
    for (const char* word : {"bthenum", "bthhfenum", "bthle", "bluetooth"})
        if (joined.find(word) != std::string::npos) e.bluetooth = true;
    return e;
}

#ifdef _WIN32
namespace {

std::string narrow(const std::wstring& w) {
    // The conversion call refuses a length of zero, so an empty text is answered before it. The
    // first call below only measures; the second fills the buffer.
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

EndpointProperties read_properties(HKEY props) {
    EndpointProperties out;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD name_len = 512, type = 0, size = 0;
        // Asks for the type and byte size only; the data follows in a second call once the buffer
        // is large enough.
        LONG rc = RegEnumValueW(props, i, name, &name_len, nullptr, &type, nullptr, &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;
        if (type != REG_SZ) continue;
        // One character more than reported, because registry texts need not end in a zero. A size
        // of 10 bytes gives room for 6 characters.
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        DWORD data_size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        // The first call replaced this with the length of the name, so the full room has to be
        // given again.
        name_len = 512;
        rc = RegEnumValueW(props, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &data_size);
        // Asked again because the value can change between the two calls.
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
        // Cuts at the first zero, so neither the terminator nor the spare room ends up in the
        // text.
        data.resize(wcsnlen(data.c_str(), data.size()));
        out.values.emplace_back(narrow(std::wstring(name, name_len)), narrow(data));
    }
    return out;
}

}  // namespace

std::vector<CaptureEndpoint> capture_endpoints() {
    std::vector<CaptureEndpoint> out;
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture", 0,
                      KEY_READ, &root) != ERROR_SUCCESS)
        return out;
    // Each subkey is one endpoint. One whose properties can't be opened is skipped, and one
    // without a name is left out by capture_endpoint.
    for (DWORD i = 0;; ++i) {
        wchar_t sub[256];
        DWORD sub_len = 256;
        if (RegEnumKeyExW(root, i, sub, &sub_len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY props = nullptr;
        const std::wstring path = std::wstring(sub, sub_len) + L"\\Properties";
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &props) != ERROR_SUCCESS) continue;
        if (auto e = capture_endpoint(read_properties(props))) out.push_back(*e);
        // Closed on each round, as a registry handle is not released by itself.
        RegCloseKey(props);
    }
    RegCloseKey(root);
    return out;
}
#else
// No Windows registry here: the same answer as a registry that can't be read.
std::vector<CaptureEndpoint> capture_endpoints() { return {}; }
#endif

Json builtin_wow_preset() {
    return Json{{"name", "World of Warcraft"},
                {"chat_open_key", "enter"},
                {"chat_send_key", "enter"},
                {"default_channel", "say"},
                {"context_file", "wow_context.json"}};
}

std::filesystem::path resource_path(const std::string& name) {
    // When the file isn't found this still gives a path, the one in the first search folder, so
    // the caller sees the failure when opening it.
    if (auto found = legal::find_file(name)) return *found;
    const auto folders = legal::search_folders();
    return folders.empty() ? std::filesystem::path(name) : folders.front() / name;
}

Json wow_preset() {
    try {
        std::ifstream in(resource_path("game_presets.json"), std::ios::binary);
        if (!in) return builtin_wow_preset();
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const Json doc = Json::parse(text);
        // A file that is valid JSON but has no "wow" object falls through to the built-in preset,
        // like one that can't be parsed.
        if (doc.is_object() && doc.contains("wow") && doc["wow"].is_object()) return doc["wow"];
    } catch (const std::exception&) {
    }
    return builtin_wow_preset();
}

Microphones::Microphones(std::shared_ptr<AudioLibrary> audio, EndpointSource endpoints)
    : audio_(std::move(audio)), endpoints_(std::move(endpoints)) {
    // Set once here, so is_bluetooth_mic can call the source without asking whether there is one.
    if (!endpoints_) endpoints_ = [] { return capture_endpoints(); };
}

std::shared_ptr<AudioLibrary> Microphones::library() {
    std::lock_guard lock(audio_mutex_);
    // If opening throws, the pointer stays empty and the next call tries again.
    if (!audio_) audio_ = make_portaudio_library();
    return audio_;
}

std::shared_ptr<AudioLibrary> Microphones::audio() {
    try {
        return library();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Taking the lock waits for a rescan under way; it is let go at once, so nothing is held on
// return.
void Microphones::wait_for_rescan() { std::lock_guard lock(devices_lock_); }

std::vector<std::string> Microphones::list_microphones() {
    try {
        auto lib = library();
        const auto wasapi = wasapi_of(lib->host_apis());
        std::vector<std::string> out;
        for (const auto& d : lib->devices()) {
            if (d.max_input_channels <= 0) continue;
            // Where WASAPI exists, only its devices are listed, which leaves out the cut names of
            // other systems. Without it all inputs are taken, and the search below drops repeated
            // names.
            if (wasapi && d.host_api_index != *wasapi) continue;
            if (std::find(out.begin(), out.end(), d.name) == out.end()) out.push_back(d.name);
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<int> Microphones::microphone_index(const std::string& name) {
    wait_for_rescan();
    if (name.empty()) return std::nullopt;
    try {
        auto lib = library();
        const auto wasapi = wasapi_of(lib->host_apis());
        std::optional<int> first;
        for (const auto& d : lib->devices()) {
            if (d.max_input_channels <= 0 || d.name != name) continue;
            // The WASAPI entry wins wherever it stands: the same name at index 1 under another
            // system and at 9 under WASAPI gives 9. The first match is kept only as the answer
            // when WASAPI has none.
            if (wasapi && d.host_api_index == *wasapi) return d.index;
            if (!first) first = d.index;
        }
        return first;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool Microphones::is_bluetooth_mic(const std::string& name) {
    if (name.empty()) return false;
    const std::string l = lower(name);
    // The name alone can settle it, which saves reading the registry.
    if (l.find("hands-free") != std::string::npos || l.find("bluetooth") != std::string::npos) return true;
    // The first endpoint with a matching name decides; a name that matches none counts as not
    // Bluetooth.
    for (const auto& e : endpoints_())
        if (names_match(name, e.name)) return e.bluetooth;
    return false;
}

bool Microphones::microphone_is_bluetooth(const std::string& name) {
    try {
        std::string chosen = name;
        // An empty name stands for the system's default input, so its real name is looked up
        // first.
        if (chosen.empty()) {
            wait_for_rescan();
            auto lib = library();
            const auto index = lib->default_input();
            if (!index) return false;
            for (const auto& d : lib->devices())
                if (d.index == *index) chosen = d.name;
        }
        return is_bluetooth_mic(chosen);
    } catch (const std::exception&) {
        return false;
    }
}

bool Microphones::refresh_devices(const std::function<bool()>& in_use, const std::function<bool()>& busy_now) {
    try {
        // Asked before the lock because it may close a stream, which can need the recording lock.
        // Doing that under the devices lock could deadlock with a recording start that waits for
        // an index.
        if (in_use && in_use()) return false;
        std::lock_guard lock(devices_lock_);
        // A recording may have begun between the first question and getting the lock, and a
        // restart would cut it off.
        if (busy_now && busy_now()) return false;
        library()->restart();
        return true;
    } catch (const std::exception& e) {
        log_line(std::string("Microphone list not refreshed: ") + e.what());
        return false;
    }
}

}  // namespace nim
