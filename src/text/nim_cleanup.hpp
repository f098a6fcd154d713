#pragma once
// The cleanup of one push-to-talk transcript before routing: learned lead-word fixes,
// "Player name" and "number" lines, type lines left as spoken, player names after
// whisper, invite and friend, hesitation fillers, the developer corrections file and
// spoken numbers written as digits.
#include "nim_social_hooks.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace nim {

std::string _postprocess_transcription(std::string_view text, SocialHooks* social_context);
std::string _normalize_spoken_numbers(std::string_view text);
// (index of the first word, index just after the last, value) per separately spoken number.
std::vector<std::tuple<std::size_t, std::size_t, long long>> _split_number_words(
    const std::vector<std::string>& words);
std::string _remove_filler_words(std::string_view text);
std::string _apply_transcription_corrections(std::string_view text);

// Misheard text -> term, in file order.
using CorrectionMap = std::vector<std::pair<std::string, std::string>>;
CorrectionMap _load_transcription_context();
bool _context_file_allowed();

using NameFix = std::function<std::optional<std::string>(const std::string& text, bool only_first)>;
std::string _fix_names(const std::string& text, SocialHooks& social_context, const NameFix& fix);

inline constexpr const char* TRANSCRIPTION_CONTEXT_FILE = "transcription_context.json";

}  // namespace nim
