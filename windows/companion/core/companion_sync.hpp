#pragma once
// The PC's bindings of the synced settings that live outside the PC voice owner: the
// chat-log choice is the privacy answers' own.
#include "nim_privacy.hpp"
#include "nim_settings_sync.hpp"

#include <functional>
#include <string>

namespace nim {

using SyncNotify = std::function<void(const std::string& title, const std::string& body)>;

// "chat_log": read from the privacy answers; a change from the Deck is refused while the
// first-run privacy screen blocks talk, else stored with its time and, when the choice
// really changed, shown as a pop-up through notify.
void bind_pc_chat_log(SyncBindings& bindings, SyncNotify notify, fs::path privacy_path = privacy::privacy_file());

}  // namespace nim
