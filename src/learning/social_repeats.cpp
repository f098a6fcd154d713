/*
 * Judges the corrections used in one finished line by what the player says in the next. If the
 * line comes again with the same result, or with other words where the correction was, within the
 * timer, the correction gets a penalty that depends on how often this happened in a row; if not,
 * it is handed out as a credit. The stateless functions compare two lines, and RepeatTracker keeps
 * the previous line, the running chains, the uses still awaiting a verdict and the measured gaps.
 * Lines must reach finish_line in the order they were spoken, since each is compared only with the
 * one before it.
 */
#include "social_repeats.hpp"

#include "nim_decisions.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_db.hpp"
#include "social_retry_timer.hpp"

#include <algorithm>

namespace nim {

namespace {

using Words = std::vector<std::string>;

// Splits the adaptive key at spaces and drops empty pieces, so two texts compare equal here when
// their keys hold the same words.
Words words_of(std::string_view text) {
    Words out;
    const std::string key = adaptive_key(text);
    std::size_t at = 0;
    while (at < key.size()) {
        const std::size_t space = std::min(key.find(' ', at), key.size());
        if (space > at) out.push_back(key.substr(at, space - at));
        at = space + 1;
    }
    return out;
}

std::string joined(const Words& words, std::size_t from = 0, std::size_t to = std::string::npos) {
    std::string out;
    to = std::min(to, words.size());
    for (std::size_t k = from; k < to; ++k) {
        if (!out.empty()) out += ' ';
        out += words[k];
    }
    return out;
}

// Leading slashes are dropped so that "/party" and "party" name the same target; a text of nothing
// but slashes is keyed as empty text.
std::string target_word(std::string_view text) {
    const std::size_t start = text.find_first_not_of('/');
    return adaptive_key(start == std::string_view::npos ? std::string_view() : text.substr(start));
}

LineTimes times_of(const finished_line& line) { return {line.time, line.pressed_at, line.sent_at}; }

// No gap exists unless the current line is strictly later, so lines with equal or reversed times
// are never taken as repeats.
std::optional<double> line_gap(const finished_line& prev, const finished_line& cur) {
    if (!(cur.time > prev.time)) return std::nullopt;
    return gap_between(times_of(prev), times_of(cur));
}

// The shared empty intent lets callers hold a reference even when the line has none; its fields
// then fail the checks on kind.
const line_intent& intent_of(const finished_line& line) {
    static const line_intent empty;
    return line.intent ? *line.intent : empty;
}

std::optional<std::string> channel_of(const finished_line& line) {
    return line.intent ? line.intent->channel : std::nullopt;
}

bool holds_use(const finished_line& line, const UseKey& key) {
    return std::any_of(line.uses.begin(), line.uses.end(), [&](const correction_use& u) { return use_key(u) == key; });
}

bool same_processed(const finished_line& prev, const finished_line& cur) {
    return words_of(prev.processed) == words_of(cur.processed);
}

// The player says only the fixed part again, sounding like what was heard, in the same channel.
bool vocab_part_again(const finished_line& prev, const finished_line& cur, const Words& heard, const Words& now) {
    // At most one word more than was heard, and fewer than the whole previous line: after one
    // heard word in a line of five, two words pass and three do not.
    if (now.size() > heard.size() + 1 || now.size() >= words_of(prev.raw).size()) return false;
    if (channel_of(prev) != channel_of(cur)) return false;
    if (same_processed(prev, cur)) return false;
    return sounds_alike(joined(heard), joined(now)).passes;
}

bool one_or_two_digits(const std::string& key) {
    return !key.empty() && key.size() <= 2 && std::all_of(key.begin(), key.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

}  // namespace

UseKey use_key(const correction_use& use) { return {use.kind, use.source_key, use.target_key}; }

// The first repeat reads the first factor, the second the next, and counts past the end of the
// table keep the last one. The seconds have no effect on the result.
double repeat_factor(int repeat, double /*seconds*/) {
    const std::size_t place = repeat <= 1 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(repeat) - 1,
                                                                       REPEAT_FACTORS.size() - 1);
    return REPEAT_FACTORS[place];
}

// Decides whether the current line is the previous one with the heard words replaced. With "bob"
// heard in "invite bob to raid", the line "invite rob to raid" leaves the prefix "invite", the
// suffix "to raid" and the new middle "rob". Each kind of correction then needs its own proof that
// the player wanted something else. Only the first place where the heard words occur is tried.
bool _said_instead(const finished_line& prev, const finished_line& cur, const correction_use& use) {
    const Words heard = words_of(use.source_text);
    const Words before = words_of(prev.raw);
    const Words now = words_of(cur.raw);
    if (heard.empty() || before.empty() || now.empty()) return false;
    const auto at = std::search(before.begin(), before.end(), heard.begin(), heard.end());
    if (at == before.end()) return false;
    const Words prefix(before.begin(), at);
    const Words suffix(at + static_cast<std::ptrdiff_t>(heard.size()), before.end());
    if (use.kind == "vocab" && vocab_part_again(prev, cur, heard, now)) return true;
    // Leaves at least one word for the middle and keeps prefix and suffix from overlapping; it
    // also keeps both comparisons below within the bounds of now.
    if (now.size() <= prefix.size() + suffix.size()) return false;
    if (!std::equal(prefix.begin(), prefix.end(), now.begin())) return false;
    if (!suffix.empty() && !std::equal(suffix.rbegin(), suffix.rend(), now.rbegin())) return false;
    const Words middle(now.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       now.end() - static_cast<std::ptrdiff_t>(suffix.size()));
    if (middle == heard || same_processed(prev, cur)) return false;
    // With no words around it, nothing ties the two lines together, so a new command must at least
    // sound like the old one; otherwise any next command would count against the correction.
    if (prefix.empty() && suffix.empty() && use.kind == "command" && !sounds_alike(joined(heard), joined(middle)).passes)
        return false;

    const std::string target = target_word(use.target_text);
    const line_intent& intent = intent_of(cur);
    // The new line must name a channel outright, and one other than the correction chose; an empty
    // channel proves nothing.
    if (use.kind == "intent")
        return intent.explicit_ && (intent.kind == "chat" || intent.kind == "type") && intent.channel &&
               !target_word(*intent.channel).empty() && target_word(*intent.channel) != target;
    // Only another short number speaks against a corrected number: after a target of "4", a typed
    // "5" counts, while "4" again or a word does not.
    if (use.kind == "number") {
        const std::string message = adaptive_key(intent.message);
        return intent.kind == "type" && one_or_two_digits(message) && message != target;
    }
    if (use.kind == "emote_action")
        return intent.kind == "emote" && intent.action && target_word(*intent.action) != target;
    if (use.kind == "command")
        return (intent.kind == "emote" || intent.kind == "voice_action") && intent.action &&
               adaptive_key(*intent.action) != adaptive_key(use.target_text);
    // Only the command word is compared: "/invite" with any name counts against a target of
    // "/friend", while the same command with another name does not.
    if (use.kind == "social_prefix") {
        if (intent.kind != "voice_action" || !intent.action) return false;
        const auto parts = py_split(*intent.action);
        if (parts.empty() || (parts[0] != "/invite" && parts[0] != "/friend")) return false;
        return target_word(parts[0]) != target;
    }
    // Names and vocabulary carry no intent to compare, so unchanged words around the swap and an
    // unchanged channel have to serve as the proof. Two lines without a channel count as equal.
    if (use.kind == "name" || use.kind == "vocab")
        return (!prefix.empty() || !suffix.empty()) && channel_of(prev) == channel_of(cur);
    return false;
}

std::vector<found_repeat> find_repeats(const finished_line* prev, const finished_line& cur, double limit) {
    std::vector<found_repeat> out;
    if (!prev || prev->uses.empty()) return out;
    const auto gap = line_gap(*prev, cur);
    if (!gap || *gap > limit) return out;
    const bool same_line = same_processed(*prev, cur);
    // A correction applied again can only be a "same" repeat, and only if the outcome is the same
    // or the vocabulary part was said alone; one not applied again is tested for "instead".
    for (const correction_use& use : prev->uses) {
        if (holds_use(cur, use_key(use))) {
            if (same_line ||
                (use.kind == "vocab" && vocab_part_again(*prev, cur, words_of(use.source_text), words_of(cur.raw))))
                out.push_back({use, "same"});
        } else if (_said_instead(*prev, cur, use)) {
            out.push_back({use, "instead"});
        }
    }
    return out;
}

RepeatTracker::RepeatTracker(std::function<double()> timer) : timer_(std::move(timer)) {}

double RepeatTracker::timer() const { return timer_ ? timer_() : DEFAULT_SECONDS; }

int RepeatTracker::chain_count(const UseKey& key, const finished_line& prev) const {
    const auto it = chains_.find(key);
    return it != chains_.end() && it->second.line == prev.seq ? it->second.count + 1 : 1;
}

// Returns the penalties for the previous line's corrections, then settles which of its uses earn
// credit and puts this line's uses in their place.
std::vector<repeat_penalty> RepeatTracker::finish_line(finished_line line) {
    line.seq = ++counter_;
    // The old line is moved out before the new one is stored; the pointer taken from it stays
    // valid for the whole call.
    std::optional<finished_line> prev = std::move(previous_);
    previous_ = line;
    const double limit_timer = timer();
    const finished_line* before = prev ? &*prev : nullptr;

    // Searches up to the measuring limit, not just the timer, so that the gap of a late repeat is
    // still sampled. One line adds at most one sample, however many corrections it repeats.
    std::vector<found_repeat> found = find_repeats(before, line, measure_limit(limit_timer));
    double seconds = 0.0;
    if (!found.empty()) {
        seconds = line_gap(*before, line).value_or(0.0);
        samples_.push_back(seconds);
        if (seconds > limit_timer) found.clear();  // a late repeat only measures
    }
    std::vector<repeat_penalty> penalties;
    std::set<UseKey> repeated;
    for (const found_repeat& f : found) {
        const UseKey key = use_key(f.use);
        // Read before the chain is changed below. A "same" repeat extends the chain, while
        // "instead" ends it, as the player has moved on to other words.
        const int count = chain_count(key, *before);
        if (f.how == "same")
            chains_[key] = Chain{count, line.seq};
        else
            chains_.erase(key);
        penalties.push_back({f.use, f.how, count, repeat_factor(count, seconds), seconds});
        repeated.insert(key);
    }
    _record_checks(before, line, repeated, limit_timer);

    // Any following line settles the earlier uses: those without a penalty become credits,
    // including those repeated too late, since found was emptied for them.
    if (pending_)
        for (const correction_use& use : pending_->uses)
            if (!repeated.count(use_key(use))) credits_.push_back(use);
    pending_.reset();
    // A use that was just penalised is not put up for credit from this line, so it cannot earn one
    // merely because the player stops repeating it.
    Pending next{line_sent_at(times_of(line)), {}};
    for (const correction_use& use : line.uses)
        if (!repeated.count(use_key(use))) next.uses.push_back(use);
    if (!next.uses.empty()) pending_ = std::move(next);
    return penalties;
}

std::vector<double> RepeatTracker::take_samples() { return std::exchange(samples_, {}); }

std::vector<correction_use> RepeatTracker::take_credits(double now) {
    // Credits uses when no further line came in time. With a timer of 10 and a line sent at 100,
    // the uses still wait at 110 and are credited just after. The reset keeps finish_line from
    // crediting them a second time.
    if (pending_ && now - pending_->sent_at > timer()) {
        credits_.insert(credits_.end(), pending_->uses.begin(), pending_->uses.end());
        pending_.reset();
    }
    return std::exchange(credits_, {});
}

// Tells what penalties the previous line's corrections would get if these same words were said
// again at the given time, without changing chains, samples or credits. The words must match in
// full, and a time before the line was sent counts as 0 seconds.
std::vector<repeat_penalty> RepeatTracker::same_line_repeats(std::string_view raw, double when) const {
    std::vector<repeat_penalty> out;
    if (!previous_ || previous_->uses.empty()) return out;
    const double seconds = std::max(0.0, when - line_sent_at(times_of(*previous_)));
    if (seconds > timer()) return out;
    const Words now = words_of(raw);
    if (now.empty() || now != words_of(previous_->raw)) return out;
    for (const correction_use& use : previous_->uses) {
        const int count = chain_count(use_key(use), *previous_);
        out.push_back({use, "same", count, repeat_factor(count, seconds), seconds});
    }
    return out;
}

// Forgets the count and any waiting credit of one correction. The previous line still lists it, so
// a later repeat is found but starts again at 1.
void RepeatTracker::end_chain(const correction_use& use) {
    const UseKey key = use_key(use);
    chains_.erase(key);
    if (!pending_) return;
    std::erase_if(pending_->uses, [&](const correction_use& u) { return use_key(u) == key; });
    if (pending_->uses.empty()) pending_.reset();
}

// Records each correction of the previous line that was not repeated although the next line came
// within the timer, with the facts that led to this verdict. Lines further apart leave no record.
void RepeatTracker::_record_checks(const finished_line* prev, const finished_line& cur,
                                   const std::set<UseKey>& repeated, double limit) {
    if (!prev || prev->uses.empty()) return;
    const auto gap = line_gap(*prev, cur);
    if (!gap || *gap > limit) return;
    const bool same = same_processed(*prev, cur);
    for (const correction_use& use : prev->uses) {
        const UseKey key = use_key(use);
        if (repeated.count(key)) continue;
        Json fields = Json::object();
        fields["seconds"] = *gap;
        fields["words"] = Json::array({words_of(prev->raw).size(), words_of(cur.raw).size()});
        fields["same_processed"] = same;
        // True when the same correction was applied again but the two lines did not match as a
        // repeat.
        fields["corrected_again"] = holds_use(cur, key);
        const Json mapping = decisions::mapping_fields(use.kind, use.source_text, use.target_text);
        for (const auto& [name, value] : mapping.items()) fields[name] = value;
        decisions::record("no_repeat", fields);
    }
}

}  // namespace nim
