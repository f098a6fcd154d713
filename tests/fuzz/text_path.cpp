// Any bytes through the transcript cleanup, the command helpers, the WoW word fixes and the
// chat line: no crash, and no chat line over 255 bytes.
#include "nim_cleanup.hpp"
#include "nim_commands.hpp"
#include "nim_delivery.hpp"
#include "nim_log.hpp"
#include "nim_wow_words.hpp"
#include "social_adaptive.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static nim::LogCapture quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string cleaned = nim::_postprocess_transcription(text, nullptr);
    nim::_split_whisper_target_message(text, size % 2 == 0);
    nim::_capitalize_whisper_body(text);
    nim::bare_type_line(text);
    nim::type_line_body(text);
    nim::_resolve_two_component_emote_action(text, nullptr);
    nim::sounds_alike(text, cleaned);
    const auto fixed = nim::fix_message_body(cleaned, {{0, size / 3}}, nullptr, true);
    const auto chat = nim::DeliveryMixin::_build_chat_message("/w ", text, std::string("Oswin"), fixed.body);
    if (chat.line.size() > nim::WOW_CHAT_CHUNK_MAX_BYTES) std::abort();
    quiet.clear();
    return 0;
}
