// The PC's side of the settings sync: nine chat settings bound to where the PC keeps them
// (the privacy answers, the PC voice owner, the Names in messages settings), and the page
// changes passed on to the paired Deck.
#include "pc_ui.hpp"

#include "companion_sync.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "pc_social_source.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nim {
namespace {

std::vector<std::string> texts_of(const Json& value) {
    if (!value.is_array()) throw std::invalid_argument("not a list");
    std::vector<std::string> out;
    for (const Json& item : value) {
        if (!item.is_string()) throw std::invalid_argument("not a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Minutes as a whole number (a fraction cut to its whole part); anything else is an error
// the sync logs. The sync itself passes only whole numbers from 0 to 1440.
int synced_minutes(const Json& value) {
    if (!value.is_number()) throw std::invalid_argument("not a number of minutes");
    const double n = value.is_number_integer() ? static_cast<double>(value.get<long long>()) : std::trunc(value.get<double>());
    if (!std::isfinite(n) || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        throw std::invalid_argument("not a number of minutes");
    return static_cast<int>(n);
}

void bind_voice_owner(SyncBindings& b, PCVoice& voice, Settings& settings) {
    b.getters["remember_minutes"] = [&voice]() -> std::optional<Json> { return Json(voice.remember_channel_minutes()); };
    // taken as a whole number; the owner ignores a value it does not offer
    b.setters["remember_minutes"] = [&voice](const Json& value, double) {
        voice.set_remember_minutes(synced_minutes(value));
        return true;
    };
    b.getters["remember_channels"] = [&voice]() -> std::optional<Json> { return Json(voice.remember_channels()); };
    b.setters["remember_channels"] = [&voice](const Json& value, double) {
        voice.set_remember_channels(texts_of(value));
        return true;
    };
    b.getters["emote_words_on"] = [&voice]() -> std::optional<Json> { return Json(voice.emote_words_on()); };
    b.setters["emote_words_on"] = [&voice, &settings](const Json& value, double) {
        if (!value.is_boolean()) return false;
        // the ticked words come as their own key: nothing is ticked here, unlike the page's switch
        settings.set("emote_words_on", value.get<bool>());
        voice._apply_chat_settings(voice.engine().get(), "emotes");
        return true;
    };
    b.getters["emote_words"] = [&voice]() -> std::optional<Json> { return Json(voice.emote_words()); };
    b.setters["emote_words"] = [&voice](const Json& value, double) {
        (void)voice.set_emote_words(texts_of(value));
        return true;
    };
}

}  // namespace

std::shared_ptr<MessageNameSettings> UiApp::_message_names() {
    if (const auto service = _social_context())
        return std::shared_ptr<MessageNameSettings>(service, &service->message_names);
    return message_names_from_file(config_dir())();
}

std::shared_ptr<SettingsSync> UiApp::_make_settings_sync() {
    try {
        const fs::path privacy_path = privacy::privacy_file();
        SyncBindings bindings;
        bind_pc_chat_log(bindings, [this](const std::string& title, const std::string& body) { notify(title, body); },
                         privacy_path);
        bind_voice_owner(bindings, voice, settings);
        bind_pc_message_names(bindings, [this] { return _message_names(); });
        return std::make_shared<SettingsSync>(privacy_path.parent_path(), std::move(bindings));
    } catch (const std::exception& e) {
        log_line(std::string("Settings sync unavailable: ") + e.what());
        return nullptr;
    }
}

void UiApp::sync_changed(const std::vector<std::string>& keys) {
    if (!settings_sync) return;
    try {
        settings_sync->changed(keys);
    } catch (const std::exception& e) {
        log_line(std::string("Settings sync failed: ") + e.what());
    } catch (...) {
        log_line("Settings sync failed: unknown error");
    }
}

}  // namespace nim
