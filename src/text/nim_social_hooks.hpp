#pragma once
// What the text steps of a push-to-talk turn may ask of the learning service. Every
// operation is optional: the default answers "not offered" (nullopt, or false), which the
// callers treat as if nothing had been learned. An operation may throw; callers catch it,
// log their own warning line and let the text pass unchanged.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nim {

class SocialHooks {
public:
    virtual ~SocialHooks() = default;

    // Lookup from the text of a line's first words to a learned verb ("invite", "friend").
    using PrefixLookup = std::function<std::optional<std::string>(const std::string&)>;

    virtual std::optional<std::string> apply_adaptive_intent_correction(const std::string&) { return std::nullopt; }
    virtual std::optional<std::string> apply_bare_type_word_correction(const std::string&) { return std::nullopt; }
    virtual std::optional<std::string> apply_type_word_correction(const std::string&) { return std::nullopt; }
    virtual std::optional<std::string> canonicalize_transcript_names(const std::string&, bool /*only_first*/) {
        return std::nullopt;
    }
    virtual std::optional<std::string> apply_learned_corrections(const std::string&, bool /*only_first*/) {
        return std::nullopt;
    }
    virtual std::optional<std::string> apply_name_one_shot(const std::string&, double /*timeout_s*/) {
        return std::nullopt;
    }
    // Outer: offered or not; inner: the learned target, or none.
    virtual std::optional<std::optional<std::string>> resolve_adaptive_alias(std::string_view /*kind*/,
                                                                             const std::string&) {
        return std::nullopt;
    }
    // false: not offered.
    virtual bool note_correction_use(std::string_view /*kind*/, const std::string& /*heard*/,
                                     const std::string& /*target*/) {
        return false;
    }
    virtual std::optional<std::optional<std::string>> one_shot_two_part_emote(const std::string&, const std::string&) {
        return std::nullopt;
    }
    // The learning service's name rules: where the target name of a whisper, invite or
    // friend line begins (a character offset), or none.
    virtual std::optional<std::size_t> name_target_offset(const std::string& /*line*/, const PrefixLookup*) {
        return std::nullopt;
    }
};

}  // namespace nim
