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

}  // namespace nim
