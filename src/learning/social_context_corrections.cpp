// The corrections of each push-to-talk line: the uses of learned mappings, first-hearing
// fixes (one-shots), the repeat checks before and after sending, good uses and the spoken
// reject. The push-to-talk side touches memory only; the worker side owns the database.
//
// A line's uses and one-shots reach the worker only once the line was sent: a line that the
// input refused never counts as a use, never stores a one-shot and never feeds the repeat
// check.
#include "social_context.hpp"

#include "nim_decisions.hpp"
#include "nim_json.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_context_fields.hpp"
#include "social_lookups.hpp"
#include "social_names.hpp"
#include "social_review.hpp"
#include "social_vocab.hpp"

#include <algorithm>

namespace nim {

namespace {

// An absent value becomes JSON null. number_of reads null back as no value because null is not a
// number, so an optional time survives the trip through the worker's queue.
Json opt_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// The one_shot key is written only when it is true; use_of reads a missing key as false, so both
// forms mean the same to the worker.
Json use_json(const correction_use& u) {
    Json j = Json::object();
    j["kind"] = u.kind;
    j["source_key"] = u.source_key;
    j["target_key"] = u.target_key;
    j["source_text"] = u.source_text;
    j["target_text"] = u.target_text;
    j["used_at"] = opt_number(u.used_at);
    if (u.one_shot) j["one_shot"] = true;
    return j;
}

// A missing key, a null and a value of another type all give nullopt, which leaves the choice of a
// fallback to the caller: line_of takes 0.0 for a line's time, while other callers take the
// current wall clock.
std::optional<double> number_of(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

correction_use use_of(const Json& j) {
    correction_use u;
    u.kind = json_string(j, "kind");
    u.source_key = json_string(j, "source_key");
    u.target_key = json_string(j, "target_key");
    u.source_text = json_string(j, "source_text");
    u.target_text = json_string(j, "target_text");
    u.used_at = number_of(j, "used_at");
    u.one_shot = json_bool(j, "one_shot", false);
    return u;
}

// No intent is written as an empty object. line_of tests for exactly that with its empty() check,
// so writing a default-filled object here would turn "no intent" into an intent of kind "other".
Json intent_json(const std::optional<ExpressionIntent>& intent) {
    if (!intent) return Json::object();
    Json j = Json::object();
    j["kind"] = intent->kind;
    j["channel"] = intent->channel ? Json(*intent->channel) : Json();
    j["message"] = intent->message.value_or("");
    j["explicit"] = intent->explicit_;
    j["action"] = intent->action ? Json(*intent->action) : Json();
    return j;
}

finished_line line_of(const Json& j) {
    finished_line line;
    line.time = number_of(j, "time").value_or(0.0);
    line.pressed_at = number_of(j, "pressed_at");
    line.raw = json_string(j, "raw");
    line.processed = json_string(j, "processed");
    if (const auto it = j.find("intent"); it != j.end() && it->is_object() && !it->empty()) {
        line_intent intent;
        intent.kind = json_string(*it, "kind", "other");
        if (const auto c = it->find("channel"); c != it->end() && c->is_string()) intent.channel = c->get<std::string>();
        intent.message = json_string(*it, "message");
        intent.explicit_ = json_bool(*it, "explicit", false);
        if (const auto a = it->find("action"); a != it->end() && a->is_string()) intent.action = a->get<std::string>();
        line.intent = std::move(intent);
    }
    if (const auto it = j.find("uses"); it != j.end() && it->is_array())
        for (const Json& u : *it) line.uses.push_back(use_of(u));
    return line;
}

// Both sides of the same-words test, the words kept in last_line and those of the new line, must
// come through here. Differences that adaptive_key folds away therefore do not hide a repeat.
std::vector<std::string> words_of(std::string_view text) { return py_split(adaptive_key(text)); }

// Texts and times are left out on purpose of the comparison: two wordings that reduce to the same
// keys are one use of one mapping.
bool same_use(const correction_use& a, const correction_use& b) {
    return a.kind == b.kind && a.source_key == b.source_key && a.target_key == b.target_key;
}

}  // namespace

// ---- the push-to-talk side ----

void SocialContextManager::begin_expression_corrections(bool record, std::optional<double> pressed_at) {
    std::lock_guard lock(_lock);
    f_->capture_corrections = record;
    // An unrecorded line leaves here with only the capture flag changed. The uses and start times
    // of the recorded lines stay as they were, so reject_last_correction can still reach them.
    if (!record) return;
    f_->turn_pressed_at = pressed_at ? *pressed_at : clock().wall();
    // The current line moves back by one place before it is emptied, and its start time moves with
    // it. A reject looks at most these two lines back. The clear below is needed because a
    // moved-from vector has no guaranteed content.
    f_->previous_line_uses = std::move(f_->line_uses);
    f_->previous_started = f_->line_started;
    f_->line_uses.clear();
    // Monotonic time, unlike the wall-clock press time above: the reject window is measured from
    // it and must not shift when the system clock is set.
    f_->line_started = clock().monotonic();
    // One-shots of a line that was never sent: forgotten, so they can fire again.
    for (const Json& item : f_->line_one_shots)
        f_->one_shots_pending.erase({json_string(item, "kind"), json_string(item, "source"),
                                     adaptive_key(json_string(item, "target"))});
    // finish_expression_corrections empties this list when a line goes out, so whatever is found
    // here belongs to a recorded line that never got that far.
    f_->line_one_shots.clear();
}

// Turns the two texts into the keys of a mapping and adds it to the current line's uses. The key
// function depends on the kind and must agree with the one under which the lookups hold that kind.
// Texts that reduce to an empty key are dropped without a trace.
void SocialContextManager::note_correction_use(std::string_view kind, std::string_view source_text,
                                               std::string_view target_text) {
    std::string heard = kind == "name" ? structural_name_key(source_text)
                        : kind == "vocab" ? heard_key(source_text)
                                          : adaptive_key(source_text);
    const std::string target = mapping_target_key(target_text);
    if (heard.empty() || target.empty()) return;
    if (kind == "command") heard = _stored_command_key(heard);
    bool starter = false;
    {
        // lookups() takes _lock itself, so the snapshot is fetched before the lock is taken here.
        const auto l = lookups();
        std::lock_guard lock(_lock);
        starter = l->starter_virtual.contains({std::string(kind), heard}) &&
                  !f_->one_shots_pending.contains({std::string(kind), heard, adaptive_key(target_text)});
    }
    // The first use of a hidden starter stores it as a weak learned mapping; the firing
    // notes the use.
    if (starter) {
        // _fire_one_shot puts the triple into one_shots_pending and then calls back into this
        // method. The second call finds it pending, so starter is false and the use gets noted.
        // This round trip ends only while adaptive_key leaves the heard key unchanged; otherwise
        // the two triples would differ.
        _fire_one_shot(kind, heard, target_text, 1.0);
        return;
    }
    correction_use use;
    use.kind = std::string(kind);
    use.source_key = std::move(heard);
    use.target_key = target;
    use.source_text = std::string(source_text);
    use.target_text = std::string(target_text);
    use.used_at = clock().wall();
    std::lock_guard lock(_lock);
    if (!f_->capture_corrections) return;
    // The worker keeps one_shot_pairs up to date. A name use marked here is still on trial, and
    // finish_expression_corrections keeps it out of the uses that feed the general repeat check.
    if (use.kind == "name") use.one_shot = f_->one_shot_pairs.contains({use.source_key, use.target_key});
    // The first use of a mapping in a line stands, with its text and time; a second one adds
    // nothing. A mapping used twice in a line is thus reported to the worker once.
    for (const correction_use& u : f_->line_uses)
        if (same_use(u, use)) return;
    f_->line_uses.push_back(std::move(use));
}

std::vector<correction_use> SocialContextManager::expression_uses() const {
    std::lock_guard lock(_lock);
    return f_->line_uses;
}

std::set<std::pair<std::string, std::string>> SocialContextManager::one_shot_pairs() const {
    std::lock_guard lock(_lock);
    return f_->one_shot_pairs;
}

// The kind plays no part: a heard text qualifies when its key is not empty and does not already
// mean something.
bool SocialContextManager::_one_shot_allowed(std::string_view, std::string_view heard) const {
    const std::string key = adaptive_key(heard);
    return !key.empty() && !already_means_something(key);
}

// Targets that may not be offered again for this heard text. No entry for the kind or for the text
// gives an empty set, so nothing is excluded. The set is returned as a copy and does not depend on
// the snapshot staying alive.
std::set<std::string> SocialContextManager::_one_shot_excluded(std::string_view kind, std::string_view heard) const {
    const auto l = lookups();
    const auto k = l->adaptive_blocked.find(std::string(kind));
    if (k == l->adaptive_blocked.end()) return {};
    const auto h = k->second.find(adaptive_key(heard));
    return h == k->second.end() ? std::set<std::string>{} : h->second;
}

std::map<std::string, long long> SocialContextManager::_uses(std::string_view kind) const {
    const auto l = lookups();
    const auto k = l->target_uses.find(std::string(kind));
    return k == l->target_uses.end() ? std::map<std::string, long long>{} : k->second;
}

void SocialContextManager::_fire_one_shot(std::string_view kind, std::string_view source, std::string_view target,
                                          std::optional<double> score) {
    const std::string heard = adaptive_key(source);
    const std::tuple<std::string, std::string, std::string> pending{std::string(kind), heard, adaptive_key(target)};
    bool capture = false, first = false;
    std::optional<std::string> session;
    {
        std::lock_guard lock(_lock);
        capture = f_->capture_corrections;
        session = f_->session_uuid;
        // The insert runs only while capturing, so a preview leaves the fix free to fire later. If
        // the same fix fires twice in a line, the second insert reports false: no second item is
        // queued, yet the use is still handed to note_correction_use, which drops the duplicate.
        first = capture && f_->one_shots_pending.insert(pending).second;
    }
    const double s = score.value_or(0.0);
    log_line("One-shot: [" + std::string(kind) + "] " + py_repr(heard) + " -> " + py_repr(target) + " (sound " +
             format_fixed(s, 2) + ")" + (capture ? "" : " [preview]"));
    if (!capture) return;
    if (first) {
        Json item = Json::object();
        item["kind"] = std::string(kind);
        item["source"] = heard;
        item["target"] = std::string(target);
        item["score"] = s;
        item["time"] = clock().wall();
        item["session_uuid"] = session ? Json(*session) : Json();
        std::lock_guard lock(_lock);
        f_->line_one_shots.push_back(std::move(item));
    }
    note_correction_use(kind, heard, target);
}

// Call it once for each sent line. Neither the capture flag nor line_uses is reset here, so a
// second call would queue the same uses again.
void SocialContextManager::finish_expression_corrections(std::string_view raw_text, std::string_view processed_text,
                                                         const std::optional<ExpressionIntent>& intent) {
    std::vector<correction_use> all, kept;
    std::vector<Json> one_shots;
    std::optional<double> pressed;
    {
        std::lock_guard lock(_lock);
        if (!f_->capture_corrections) return;
        // Copied, not moved: reject_last_correction must still find these uses after the line was
        // sent.
        all = f_->line_uses;
        for (const correction_use& u : all)
            if (!u.one_shot) kept.push_back(u);
        pressed = f_->turn_pressed_at;
        // The uses flag is taken from kept, so a line changed only by name one-shots does not arm
        // unlearn_before_repeat; those have a repeat check of their own in the name one-shot run.
        f_->last_line = Fields::LastLine{clock().wall(), words_of(raw_text), !kept.empty()};
        one_shots = std::move(f_->line_one_shots);
        f_->line_one_shots.clear();
    }
    // Queued ahead of the uses, so the item that stores a new mapping stands before the
    // correction_used item that refers to it.
    for (Json& item : one_shots) put_work(WorkItem{"adaptive_one_shot", std::move(item), nullptr});
    for (const correction_use& u : all) {
        Json fields = Json::object();
        if (u.one_shot) fields["one_shot"] = true;
        fields.update(decisions::mapping_fields(u.kind, u.source_text, u.target_text));
        decisions::record("fired", fields);
        put_work(WorkItem{"correction_used", Json{{"use", use_json(u)}}, nullptr});
    }
    Json line = Json::object();
    line["time"] = clock().wall();
    line["pressed_at"] = opt_number(pressed);
    line["raw"] = std::string(raw_text);
    line["processed"] = std::string(processed_text);
    line["intent"] = intent_json(intent);
    Json uses = Json::array();
    for (const correction_use& u : kept) uses.push_back(use_json(u));
    line["uses"] = std::move(uses);
    put_work(WorkItem{"expression_done", Json{{"line", std::move(line)}}, nullptr});
}

// Must run before finish_expression_corrections of the same line, which overwrites last_line; the
// line would then be compared with itself.
std::vector<unlearned_mapping> SocialContextManager::unlearn_before_repeat(std::string_view raw_text, double timeout) {
    const std::vector<std::string> words = words_of(raw_text);
    double pressed = 0.0;
    {
        std::lock_guard lock(_lock);
        if (!f_->capture_corrections || !f_->last_line || !f_->last_line->uses || words.empty()) return {};
        if (words != f_->last_line->words) return {};
        pressed = f_->turn_pressed_at.value_or(clock().wall());
        // The gap runs from the end of the last line to the key press, so the time spent speaking
        // does not count. With the last line finished at 100.0 and a press at 112.5 the gap is
        // 12.5; a retry timer of 12 skips the check, one of 12.5 allows it. A press before the
        // finish counts as 0.
        if (std::max(0.0, pressed - f_->last_line->time) > retry_timer_s_.load()) return {};
    }
    // From here on _lock must be free: the worker's check calls _refresh_rankings, which takes it.
    auto waiter = std::make_shared<WorkWaiter>();
    Json data{{"raw", std::string(raw_text)}, {"time", pressed}};
    if (!put_work(WorkItem{"pre_send_repeat", std::move(data), waiter})) return {};
    // A check not begun in time is skipped; one begun finishes on its own and its
    // switching off stands, but this line does not wait for it.
    const Json answer = waiter->wait(timeout, Json::array(), WhenLate::skip_no_await);
    std::vector<unlearned_mapping> out;
    if (!answer.is_array()) return out;
    for (const Json& m : answer)
        out.push_back({json_string(m, "kind"), json_string(m, "source"), json_string(m, "target")});
    return out;
}

SocialContextManager::reject_result SocialContextManager::reject_last_correction(double window_seconds) {
    std::vector<correction_use> taken;
    {
        std::lock_guard lock(_lock);
        const double now = clock().monotonic();
        // Both ages are measured on line starts, not on the time of sending. No line recorded yet
        // means there is nothing to reject.
        const bool counts = f_->line_started && now - *f_->line_started <= window_seconds;
        if (!counts) return {"nothing", "", ""};
        taken = f_->line_uses;
        // The one use is taken off before the flag change: a reject that times out is still
        // carried out later, so saying it again must not find the use once more.
        if (taken.empty()) {
            // The earlier line is measured against the start of the current one, not against now.
            // With a window of 10, starts at 50 and 58 and a reject at 66, both gaps are 8, so the
            // line begun 16 seconds ago still counts.
            const bool before = f_->previous_started && *f_->previous_started <= *f_->line_started &&
                                *f_->line_started - *f_->previous_started <= window_seconds;
            if (before && !f_->previous_line_uses.empty()) {
                taken = f_->previous_line_uses;
                // Only a single use is taken off. With several the answer is "several" and nothing
                // changes, so the list stays available.
                if (taken.size() == 1) f_->previous_line_uses.clear();
            }
        } else if (taken.size() == 1) {
            f_->line_uses.clear();
            // The earlier line goes too; otherwise a repeated reject would find the current line
            // empty, fall back and switch off an unrelated mapping.
            f_->previous_line_uses.clear();
        }
    }
    if (taken.empty()) return {"nothing", "", ""};
    if (taken.size() > 1) return {"several", "", ""};
    const correction_use use = taken.front();
    // Called without the lock. If the flag cannot be set the answer is "nothing", although the use
    // has already been taken off.
    if (!set_mapping_flag(use.kind, use.source_key, use.target_key, std::string("rejected"))) return {"nothing", "", ""};
    return {"rejected", use.source_text, display_target(use.kind, use.target_text)};
}

// ---- the worker side ----

void SocialContextManager::_record_correction_used(const Json& data) {
    SocialContextDB* db = db_.load();
    if (!db) return;
    const correction_use use = use_of(data.value("use", Json::object()));
    db->record_correction_uses({use});
    // Only vocab uses go through record_use, and the overrides are pushed again only when it
    // reports true.
    if (use.kind == "vocab" && record_use(*db->db, use)) push_overrides(*db->db);
}

void SocialContextManager::_store_adaptive_one_shot(const Json& data) {
    SocialContextDB* db = db_.load();
    if (!db) return;
    const std::string kind = json_string(data, "kind"), source = json_string(data, "source"),
                      target = json_string(data, "target");
    const double score = number_of(data, "score").value_or(0.0);
    std::optional<std::string> session;
    if (const auto it = data.find("session_uuid"); it != data.end() && it->is_string()) session = it->get<std::string>();
    std::optional<adaptive_update> stored;
    {
        sql::WriteScope scope(*db->db);
        // The time of the firing is stored, not the moment the worker got to it; the current clock
        // stands in only when the item has no time.
        stored = db->store_adaptive_one_shot(kind, source, target, number_of(data, "time").value_or(clock().wall()),
                                             session, score);
        scope.done(true);
    }
    if (stored) {
        Json fields = Json::object();
        fields["score"] = score;
        fields.update(decisions::mapping_fields(kind, source, target));
        decisions::record("adaptive_one_shot", fields);
    }
    // Runs even if nothing was stored. The refresh also removes the pending entry once the heard
    // key is in the stored indexes or its target is blocked.
    _refresh_rankings();
}

void SocialContextManager::_announce_unlearned_mappings(const std::vector<unlearned_mapping>& off) {
    for (const unlearned_mapping& m : off) _announce_unlearned(m.source, m.target);
}

void SocialContextManager::_check_repeats(const Json& data) {
    SocialContextDB* db = db_.load();
    if (!db) return;
    const finished_line line = line_of(data);
    std::vector<unlearned_mapping> off;
    for (const repeat_penalty& p : repeats_.finish_line(line)) {
        repeat_why why;
        why.how = p.how;
        why.repeat = p.repeat;
        why.seconds = p.seconds;
        for (unlearned_mapping& m : db->penalize_repeated_correction(p.use, p.factor, line.time, why))
            off.push_back(std::move(m));
    }
    // Samples are saved before the early return below, since a line can yield samples without
    // switching a mapping off. The resulting timer is what unlearn_before_repeat compares its gap
    // with.
    if (const std::vector<double> samples = repeats_.take_samples(); !samples.empty()) {
        sql::WriteScope scope(*db->db);
        retry_timer_s_ = db->add_retry_samples(samples);
        scope.done(true);
    }
    if (off.empty()) return;
    // The lookups are rebuilt before the announcement, so whoever reacts to it already reads them
    // without the mappings.
    _refresh_rankings();
    _announce_unlearned_mappings(off);
}

void SocialContextManager::_pre_send_repeat(WorkItem& item) {
    std::vector<unlearned_mapping> off;
    try {
        SocialContextDB* db = db_.load();
        const std::string raw = json_string(item.data, "raw");
        const double when = number_of(item.data, "time").value_or(clock().wall());
        if (db) {
            for (const repeat_penalty& p : repeats_.same_line_repeats(raw, when)) {
                // Not switched off by this repeat: the check after sending handles it.
                if (!db->would_unlearn(p.use, p.factor)) continue;
                repeats_.end_chain(p.use);
                repeat_why why;
                why.how = p.how;
                why.repeat = p.repeat;
                why.seconds = p.seconds;
                why.before_send = true;
                for (unlearned_mapping& m : db->penalize_repeated_correction(p.use, p.factor, when, why))
                    off.push_back(std::move(m));
            }
            // Must come before the waiter is finished: the caller is about to go on with its line
            // and should find lookups that no longer hold the mapping.
            if (!off.empty()) _refresh_rankings();
        }
    } catch (const std::exception& e) {
        log_line(std::string("SocialContext warning: check before sending failed: ") + e.what());
    }
    Json result = Json::array();
    for (const unlearned_mapping& m : off)
        result.push_back(Json{{"kind", m.kind}, {"source", m.source}, {"target", m.target}});
    // Outside the try block, so a failed check still answers, with whatever was switched off
    // before it failed. The announcement follows so that it does not hold up the waiting line.
    if (item.waiter) item.waiter->finish(std::move(result));
    _announce_unlearned_mappings(off);
}

void SocialContextManager::_credit_uses() {
    SocialContextDB* db = db_.load();
    if (!db) return;
    for (const correction_use& use : repeats_.take_credits(clock().wall())) db->strengthen_used_mapping(use);
}

void SocialContextManager::_credit_name_attempts() {
    SocialContextDB* db = db_.load();
    if (!db) return;
    const std::vector<NameAttempt> due = name_attempts_.take_due(clock().wall());
    // With nothing due the attempts have not changed, so the published pairs can stay.
    if (due.empty()) return;
    for (const NameAttempt& a : due) db->strengthen_used_mapping(a.use);
    // Credited attempts are no longer on trial. note_correction_use reads this set, so from now on
    // a use of such a name counts as an ordinary one.
    const auto pairs = name_attempts_.pending_pairs();
    std::lock_guard lock(_lock);
    f_->one_shot_pairs = pairs;
}

}  // namespace nim
