#include "companion_sync.hpp"

namespace nim {

void bind_pc_chat_log(SyncBindings& bindings, SyncNotify notify, fs::path privacy_path) {
    bindings.getters["chat_log"] = [privacy_path]() -> std::optional<Json> {
        const auto choice = privacy::chat_log_choice(privacy_path);
        if (!choice) return std::nullopt;  // the player never chose: nothing to send
        return Json(*choice);
    };
    bindings.setters["chat_log"] = [privacy_path, notify](const Json& value, double changed_at) {
        if (privacy::blocks_talk(privacy_path)) return false;
        const bool on = value.get<bool>();
        const auto [answers, changed] = privacy::set_chat_log(on, privacy_path, std::nullopt, changed_at);
        if (changed && notify) {
            const auto [title, body] = settings_sync::chat_log_toast(on, false);
            notify(title, body);
        }
        return true;
    };
    bindings.time_of["chat_log"] = [privacy_path]() -> std::optional<double> {
        return privacy::load_answers(privacy_path).chat_log_changed_at;
    };
}

namespace {

PlayerFlags flags_from(const Json& value) {
    PlayerFlags out;
    if (!value.is_object()) return out;
    for (const auto& [key, v] : value.items()) out[key] = v.is_boolean() ? v.get<bool>() : !v.is_null();
    return out;
}

Json flags_to(const PlayerFlags& flags) {
    Json out = Json::object();
    for (const auto& [key, on] : flags) out[key] = on;
    return out;
}

}  // namespace

MessageNamesProvider message_names_from_file(fs::path folder) {
    return [folder = std::move(folder)] {
        return std::make_shared<MessageNameSettings>(folder / std::string(MESSAGE_NAMES_FILE));
    };
}

void bind_pc_message_names(SyncBindings& bindings, MessageNamesProvider provider) {
    bindings.getters["message_names_on"] = [provider]() -> std::optional<Json> { return Json(provider()->on()); };
    bindings.getters["message_names_first_only"] = [provider]() -> std::optional<Json> {
        return Json(provider()->first_names_only());
    };
    bindings.getters["message_names_players"] = [provider]() -> std::optional<Json> {
        return flags_to(provider()->chosen());
    };
    bindings.getters["message_names_first"] = [provider]() -> std::optional<Json> {
        return flags_to(provider()->first_chosen());
    };
    // the sync has checked each value's type before a setter sees it
    bindings.setters["message_names_on"] = [provider](const Json& v, double) {
        return v.is_boolean() && provider()->set_on(v.get<bool>());
    };
    bindings.setters["message_names_first_only"] = [provider](const Json& v, double) {
        return v.is_boolean() && provider()->set_first_names_only(v.get<bool>());
    };
    bindings.setters["message_names_players"] = [provider](const Json& v, double) {
        return v.is_object() && provider()->set_players(flags_from(v));
    };
    bindings.setters["message_names_first"] = [provider](const Json& v, double) {
        return v.is_object() && provider()->set_firsts(flags_from(v));
    };
}

}  // namespace nim
