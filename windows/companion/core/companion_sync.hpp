#pragma once
// The PC's bindings of the synced settings that live outside the PC voice owner: the
// chat-log choice is the privacy answers' own.
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "nim_settings_sync.hpp"
#include "social_message_names.hpp"

#include <functional>
#include <memory>
#include <string>

namespace nim {

using SyncNotify = std::function<void(const std::string& title, const std::string& body)>;

// "chat_log": read from the privacy answers; a change from the Deck is refused while the
// first-run privacy screen blocks talk, else stored with its time and, when the choice
// really changed, shown as a pop-up through notify.
void bind_pc_chat_log(SyncBindings& bindings, SyncNotify notify, fs::path privacy_path = privacy::privacy_file());

// The Names in messages settings the sync reads and writes: the running learning service's
// object, or (voice off) a fresh one over the file for each read or write.
using MessageNamesProvider = std::function<std::shared_ptr<MessageNameSettings>()>;
// A provider of the second kind, over folder / "message_names.json".
MessageNamesProvider message_names_from_file(fs::path folder = config_dir());

// "message_names_on", "message_names_first_only", "message_names_players" and
// "message_names_first"; a setter whose write fails answers false.
void bind_pc_message_names(SyncBindings& bindings, MessageNamesProvider provider);

}  // namespace nim
