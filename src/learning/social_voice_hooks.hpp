/*
 * Adapts the manager's calls to the hook interface. Most hooks forward their arguments and hand
 * the result back; the rest convert between the two sides, turning an intent into an
 * ExpressionIntent, a press time that is not positive into none, and results into Json. The
 * manager is shared with whoever else holds it, yet close(), which the destructor also runs, shuts
 * it down for all of them.
 */
#pragma once
// The learning service behind the voice service's hooks: every hook answered from one
// SocialContextManager. The voice service's headers are above this library, so the class is
// a template over its hook interface and its intent record; the PC app and the Deck each
// name it with theirs (VoiceLearning, social_intent).
//
// Every call is guarded by its caller (the voice service logs a failure and lets the line
// pass), so errors reach the caller unchanged.
#include "nim_json.hpp"
#include "nim_log.hpp"
#include "social_context.hpp"
#include "social_name_commands.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

// Hooks must declare these virtual functions with the same signatures and a nested PrefixLookup
// type. Intent must have the fields kind, channel, message, action and explicit_. A mismatch shows
// up when the template is compiled with the real types.
template <class Hooks, class Intent>
class SocialVoiceHooks : public Hooks {
public:
    // The hooks use the manager without testing the pointer, so it must not be empty; the test in
    // close() covers that function alone.
    explicit SocialVoiceHooks(std::shared_ptr<SocialContextManager> manager) : manager_(std::move(manager)) {}
    // Inside a destructor the call reaches this class's close(), not an override in a class
    // derived from it.
    ~SocialVoiceHooks() override { close(); }
    // A copy would close the shared manager when it was destroyed, while the first object was
    // still using it.
    SocialVoiceHooks(const SocialVoiceHooks&) = delete;
    SocialVoiceHooks& operator=(const SocialVoiceHooks&) = delete;

    SocialContextManager& manager() const { return *manager_; }
    // Holding this pointer keeps the manager's memory alive, but does not stop close() from
    // shutting it down.
    std::shared_ptr<SocialContextManager> shared_manager() const { return manager_; }

    // ---- the text steps' lookups ----
    std::optional<std::string> apply_adaptive_intent_correction(const std::string& text) override {
        // An empty optional from the manager goes back as it is, here and in the other plain
        // forwards.
        return manager_->apply_adaptive_intent_correction(text);
    }
    std::optional<std::string> apply_bare_type_word_correction(const std::string& text) override {
        return manager_->apply_bare_type_word_correction(text);
    }
    std::optional<std::string> apply_type_word_correction(const std::string& text) override {
        return manager_->apply_type_word_correction(text);
    }
    std::optional<std::string> canonicalize_transcript_names(const std::string& text, bool only_first) override {
        return manager_->canonicalize_transcript_names(text, only_first);
    }
    std::optional<std::string> apply_learned_corrections(const std::string& text, bool only_first) override {
        return manager_->apply_learned_corrections(text, only_first);
    }
    std::optional<std::optional<std::string>> resolve_adaptive_alias(std::string_view kind,
                                                                     const std::string& text) override {
        // The outer optional is always filled, so a lookup that finds nothing reaches the caller
        // as an answer holding an empty inner value, not as a missing answer.
        return std::optional<std::optional<std::string>>(manager_->resolve_adaptive_alias(kind, text));
    }
    std::optional<std::string> apply_name_one_shot(const std::string& text, double timeout_s) override {
        return manager_->apply_name_one_shot(text, timeout_s);
    }
    bool note_correction_use(std::string_view kind, const std::string& heard, const std::string& target) override {
        manager_->note_correction_use(kind, heard, target);
        // True whatever the manager did with the use, so it must not be read as proof that
        // something was stored.
        return true;
    }
    std::optional<std::size_t> name_target_offset(const std::string& line,
                                                  const typename Hooks::PrefixLookup* lookup) override {
        // The nim:: prefix is needed: without it the name would find this member function instead
        // of the free one. The manager takes no part in this lookup.
        return nim::name_target_offset(line, lookup);
    }

    // ---- first-hearing fixes ----
    std::optional<std::optional<std::string>> one_shot_two_part_emote(const std::string& first,
                                                                      const std::string& second) override {
        // Wrapped as in resolve_adaptive_alias: the outer value is set even when the inner one is
        // empty.
        return std::optional<std::optional<std::string>>(manager_->one_shot_two_part_emote(first, second));
    }
    std::optional<std::string> raid_marker_action(const std::string& line) override {
        return manager_->raid_marker_action(line);
    }
    std::optional<std::string> one_shot_social_prefix(const std::vector<std::string>& words) override {
        return manager_->one_shot_social_prefix(words);
    }
    std::optional<std::string> type_number_one_shot(const std::string& heard) override {
        return manager_->type_number_one_shot(heard);
    }

    // ---- routing's lookups ----
    std::optional<std::string> swap_command_words(const std::string& line) override {
        return manager_->swap_command_words(line);
    }
    std::optional<std::string> resolve_player_target(const std::string& text) override {
        return manager_->resolve_player_target(text);
    }
    std::optional<std::string> known_name_at_start(const std::string& text) override {
        return manager_->known_name_at_start(text);
    }
    std::optional<std::pair<std::string, std::vector<std::pair<std::size_t, std::size_t>>>> fix_names_in_message(
        const std::string& body) override {
        MessageNameFix fixed = manager_->fix_names_in_message(body);
        // The optional is filled for every body, so the caller gets the text and its spans
        // together. Both are moved out of the local result.
        return std::make_pair(std::move(fixed.text), std::move(fixed.spans));
    }

    // ---- the turn's bookkeeping ----
    void begin_expression_corrections(bool record, std::optional<double> pressed_at) override {
        // This hook and record_expression both pass the press time through known_time, so the
        // manager sees the same form of it in each.
        manager_->begin_expression_corrections(record, known_time(pressed_at));
    }
    // The hook returns nothing, so the manager's result is dropped on purpose.
    void unlearn_before_repeat(const std::string& raw) override { (void)manager_->unlearn_before_repeat(raw); }
    void record_expression(const std::string& raw, const std::string& text, const std::optional<Intent>& intent,
                           std::optional<double> pressed_at) override {
        ExpressionArgs args;
        args.raw_text = raw;
        args.processed_text = text;
        args.intent = expression_intent(intent);
        args.pressed_at = known_time(pressed_at);
        manager_->record_expression(args);
    }
    void finish_expression_corrections(const std::string& raw, const std::string& text,
                                       const std::optional<Intent>& intent) override {
        manager_->finish_expression_corrections(raw, text, expression_intent(intent));
    }
    void record_sent_message(const std::string& channel, const std::string& message, bool explicit_) override {
        manager_->record_sent_message(channel, message, explicit_);
    }
    bool should_assert_logging() override { return manager_->should_assert_logging(); }
    void note_logging_assertion(bool sent) override { manager_->note_logging_assertion(sent); }
    long long chat_log_flushes() override { return manager_->chat_log_flushes(); }
    double retry_timer_seconds() override { return manager_->retry_timer_s(); }
    std::optional<Json> reject_last_correction() override {
        const auto r = manager_->reject_last_correction();
        Json answer{{"status", r.status}};
        // Source and target are added only for the status "rejected"; with another status the
        // answer holds the status alone, so callers must look at that first.
        if (r.status == "rejected") {
            answer["source"] = r.source;
            answer["target"] = r.target;
        }
        return answer;
    }

    // ---- read-outs ----
    std::vector<std::string> get_ranked_names(std::size_t limit) override {
        return manager_->get_ranked_names(static_cast<long long>(limit));
    }
    std::optional<Json> get_rankings(std::size_t limit) override {
        // Starting from an array makes an empty ranking come out as an empty list and not as null.
        Json rows = Json::array();
        for (const ranking_row& r : manager_->get_rankings(limit))
            rows.push_back(Json{{"name", r.name}, {"score", r.score}, {"friend", r.is_friend}, {"own", r.is_own}});
        return rows;
    }
    std::optional<bool> wow_running() override { return manager_->wow_running(); }

    // ---- wiring ----
    void set_remote_session_provider(std::function<std::optional<wow_session_record>()> provider) override {
        manager_->set_remote_session_provider(std::move(provider));
    }
    void set_one_word_names_provider(std::function<bool()> provider) override {
        manager_->set_one_word_names_provider(std::move(provider));
    }
    void set_rankings_updated_callback(std::function<void()> callback) override {
        manager_->set_rankings_updated_callback(std::move(callback));
    }
    void set_unlearned_callback(std::function<void(const std::string&, const std::string&)> callback) override {
        // close() clears this callback and the rankings one itself, but leaves the two providers
        // alone.
        manager_->set_unlearned_callback(std::move(callback));
    }
    void close() override {
        // The pointer is not reset afterwards. An explicit close() followed by the destructor runs
        // these steps twice, so the manager's own close() has to accept a second call.
        if (!manager_) return;
        // Both callbacks are emptied before the manager closes, so that nothing it does while
        // closing calls into an owner that may be going away.
        manager_->set_unlearned_callback({});
        manager_->set_rankings_updated_callback({});
        manager_->close();
    }

private:
    // The voice service gives 0.0 for a press time it does not know.
    static std::optional<double> known_time(std::optional<double> t) {
        // Zero, negative and NaN times all fail the comparison and become none, while 12.5 passes
        // through unchanged.
        return t && *t > 0.0 ? t : std::nullopt;
    }
    static std::optional<ExpressionIntent> expression_intent(const std::optional<Intent>& intent) {
        if (!intent) return std::nullopt;
        // Copied field by field because Intent is a template parameter; a field added to
        // ExpressionIntent stays at its default until it is also set here.
        ExpressionIntent out;
        out.kind = intent->kind;
        out.channel = intent->channel;
        out.message = intent->message;
        out.action = intent->action;
        out.explicit_ = intent->explicit_;
        return out;
    }

    std::shared_ptr<SocialContextManager> manager_;
};

}  // namespace nim
