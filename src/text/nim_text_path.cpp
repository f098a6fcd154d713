/*
 * Runs sample lines through the text steps so that what they build on first use is there before a
 * real line needs it, then raises a process-wide flag.
 */
#include "nim_text_path.hpp"

#include "nim_cleanup.hpp"
#include "nim_commands.hpp"
#include "nim_delivery.hpp"
#include "nim_wow_words.hpp"

#include <atomic>

namespace nim {

namespace {
std::atomic<bool> g_ready{false};
}

bool prepare_text_path(const std::function<bool()>& stop) {
    if (g_ready.load()) return true;
    const auto stopped = [&] { return stop && stop(); };
    (void)command_tables();
    // a line that passes every cleanup step unchanged, so nothing is logged
    (void)_postprocess_transcription("meet me there", nullptr);
    (void)split_type_line("type hello there");
    if (stopped()) return false;
    const WordTables& tables = WordTables::shipped();
    tables.prepare(stop);
    // prepare returns nothing, so this check is what tells a stopped build from a complete one;
    // g_ready then stays false and a later call tries again.
    if (!tables.prepared()) return false;
    (void)fix_message_body(tables, "meet me there", {}, nullptr, true);
    (void)DeliveryMixin::_build_chat_message("/s ", "ready");
    g_ready.store(true);
    return true;
}

bool text_path_ready() { return g_ready.load(); }

}  // namespace nim
