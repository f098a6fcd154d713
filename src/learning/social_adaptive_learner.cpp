// The typed learner: a line that worked and the tries just before it that did not are
// evidence that the misheard words mean the success's words. Sound only sets how much a
// retry counts; a strong pair (the try right before, sounding alike) may switch a mapping
// on alone. Runs on the learning worker's connection; the caller commits.
#include "nim_commands.hpp"
#include "nim_difflib.hpp"
#include "nim_json.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_adaptive.hpp"
#include "social_db.hpp"
#include "social_retry_timer.hpp"

#include <algorithm>
#include <functional>

namespace nim {

namespace {

using Line = journal_expression;

// One earlier line that counts as a try for a success. Entries run from the nearest try backwards,
// so a vector of them is in reverse time order.
struct Entry {
    std::size_t line;  // position in the sorted lines
    // Measured to the next kept line in the chain, which is the success itself just for the first
    // entry.
    double gap;
    // 0 for the try right before the success. The strong tests below require 0, so a pair from
    // further back can't be marked strong.
    std::size_t place;
    // The gap is over the retry timer but still within the measuring limit. Such an entry may feed
    // the timer's samples but gives no evidence.
    bool late;
};

// One piece of evidence that a misheard source means a target. The passes collect these in memory,
// and they are recorded together once old mappings have been faded.
struct Support {
    std::string type, source, target;
    double weight = 0.0;
    // Time of the failed try, not of the success. It breaks ties between equal weights when the
    // evidence is put in order.
    double when = 0.0;
    std::string kind;
    std::vector<std::string> reasons;
    bool strong = false;
    // The trailing underscore is needed because explicit is a C++ keyword.
    bool explicit_ = false;
};

LineTimes times_of(const Line& l) { return {l.time, l.pressed_at, l.sent_at}; }

// Joins the half-open range [from, to), so an empty range gives an empty string. The caller must
// keep to within the size of words, since nothing is checked here.
std::string join_words(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (!out.empty()) out += ' ';
        out += words[i];
    }
    return out;
}

std::string processed_or_raw(const Line& l) { return l.processed.empty() ? l.raw : l.processed; }

// "/wave" and "//wave" both give "wave"; a text of slashes alone gives an empty string, which the
// emote pass tests for.
std::string lstrip_slashes(std::string_view text) {
    const std::size_t at = text.find_first_not_of('/');
    return at == std::string_view::npos ? std::string() : std::string(text.substr(at));
}

// Accepts "7" and "42", refuses "" and "100". The number pass relies on this before it calls
// std::stoll, which would throw on text without digits.
bool one_or_two_digits(std::string_view key) {
    return !key.empty() && key.size() <= 2 && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string retry_reason(double gap) { return "retry=" + format_fixed(gap, 1) + "s"; }

std::string alike_reason(const SoundsAlike& s) {
    return "sounds_alike=letters " + format_fixed(s.letter_score, 2) + "/sound " + format_fixed(s.sound_score, 2);
}

// The text's two word keys, or those of the text without one leading filler word.
std::optional<std::pair<std::string, std::string>> two_parts(std::string_view text) {
    // The text is tried as it stands first, so a leading filler word is dropped just when the
    // plain reading isn't two parts.
    if (auto parts = _adaptive_two_components(text)) return parts;
    std::string spaced;
    bool in_run = false;
    for (char c : text) {
        // A run of commas and periods becomes a single space, so "a.,b" turns into "a b" and the
        // words on both sides stay apart.
        if (c == ',' || c == '.') {
            if (!in_run) spaced += ' ';
            in_run = true;
        } else {
            spaced += c;
            in_run = false;
        }
    }
    const std::string stripped = strip_leading_filler(spaced);
    // Nothing was stripped, so there is no second reading to offer. Without this test the text
    // would get another attempt merely for its punctuation having become spaces.
    if (stripped == adaptive_key(spaced)) return std::nullopt;
    return _adaptive_two_components(stripped);
}

// Three sources make an action learnable: the command actions, the key actions and the single
// action that rejects a correction. The last also has its own check on the source in the
// whole-command pass.
bool is_learnable_action(std::string_view action) {
    const auto& t = command_tables();
    if (t.LEARNABLE_COMMAND_ACTIONS.count(action)) return true;
    if (std::find(t.LEARNABLE_KEY_ACTIONS.begin(), t.LEARNABLE_KEY_ACTIONS.end(), action) != t.LEARNABLE_KEY_ACTIONS.end())
        return true;
    return action == t.REJECT_CORRECTION_ACTION;
}

bool is_marker_word(std::string_view w) {
    const auto& words = command_tables().RAID_MARKER_WORDS;
    return std::find(words.begin(), words.end(), w) != words.end();
}
bool is_marker_name(std::string_view w) { return command_tables().RAID_MARKER_NAMES.contains(w); }

// "/invite Name" or "/friend Name": (verb, name).
std::optional<std::pair<std::string, std::string>> social_action(const std::optional<std::string>& action) {
    if (!action) return std::nullopt;
    for (const char* verb : {"invite", "friend"}) {
        // The trailing space is part of the prefix, so a bare "/invite" gives no result, while
        // "/invite Bob" gives ("invite", "Bob").
        const std::string lead = std::string("/") + verb + " ";
        if (action->rfind(lead, 0) == 0) return std::pair(std::string(verb), action->substr(lead.size()));
    }
    return std::nullopt;
}

bool action_starts_with_verb(const std::optional<std::string>& action, std::string_view verb) {
    if (!action) return false;
    const std::string lead = "/" + std::string(verb);
    if (action->rfind(lead, 0) != 0) return false;
    // The verb has to end there: "/invite" and "/invite Bob" match, "/invited" does not.
    return action->size() == lead.size() || (*action)[lead.size()] == ' ';
}

std::size_t letters_without_spaces(std::string_view key) {
    std::size_t n = 0;
    // Counts decoded code points rather than bytes, so an accented letter isn't counted twice for
    // taking two bytes in UTF-8.
    for (char32_t c : decode_utf8(key))
        if (c != U' ') ++n;
    return n;
}

// What a typed line says about a number. At most one of number and source is set: number for
// digits that no active mapping produced, source for words that may be a misheard number. Both
// stay empty for lines that have no part in number learning.
struct NumberReading {
    std::optional<std::string> number;
    std::optional<std::string> source;
    bool explicit_input = false;
};

}  // namespace

// First come the passes that pair successes with the tries before them; these just fill events and
// samples. Then the clean uses of targets are counted and mappings without new evidence are faded.
// After that the evidence is recorded, the retry gaps are handed to the timer, and the touched
// mappings are checked for ambiguity and activation. The result holds an update for recorded
// evidence and for mappings whose state changed.
std::vector<adaptive_update> AdaptiveLearningMixin::_learn_adaptive_corrections(
    const std::vector<journal_expression>& journal, const std::optional<std::string>& session_uuid,
    double default_time, long long first_new_index) {
    // Sorted copy whose positions are used as identifiers by entries, samples and readings. It
    // must not be reordered or resized afterwards, because the number pass also finds a line's
    // position from its address.
    std::vector<Line> lines = journal;
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.time < b.time; });
    // Applies to successes and uses, not to tries: an older line can still be the failed try of a
    // new success, but an old success isn't counted again.
    const auto is_new = [&](const Line& l) { return l.index >= first_new_index; };
    // Read once, so the gaps added near the end can't change which lines this run treats as tries.
    const double timer = self().retry_timer();
    const double limit = measure_limit(timer);
    const auto& tables = command_tables();

    std::vector<Support> events;
    std::map<std::size_t, double> samples;
    std::vector<std::size_t> sample_order;
    auto sample = [&](std::size_t line, double gap, double sound) {
        // A gap teaches the timer just when the two lines plausibly belong together, which here
        // means enough likeness in sound and a gap within the measuring limit.
        if (sound < TIMER_SAMPLE_MIN_SOUND || gap > limit) return;
        // A line gives one gap even when several successes or passes sample it: the latest gap
        // replaces the earlier one, while its place in the order stays where it was first seen.
        if (!samples.count(line)) sample_order.push_back(line);
        samples[line] = gap;
    };
    // Walks back from a success and collects the tries leading up to it. With a timer of 5 and a
    // limit of 10, gaps of 3, 4 and 9 give places 0 and 1 as ordinary entries and place 2 as a
    // late one, and the walk ends there. An empty stop function means no extra stopping rule.
    auto chain_before = [&](std::size_t success, const std::function<bool(const Line&)>& stop) {
        std::vector<Entry> entries;
        std::size_t later = success;
        for (std::size_t j = success; j-- > 0;) {
            const Line& l = lines[j];
            if (entries.size() >= static_cast<std::size_t>(CHAIN_MAX_LINES)) break;
            // A line that had an effect of its own wasn't a failed try, and whatever lies before
            // it belongs to another attempt. The stop rule does the same for an earlier success of
            // the same kind.
            if ((stop && stop(l)) || _line_did_something(l)) break;
            // A line with the same time as the one after it can't be shown to come before it, so
            // it is passed over and the gap is still measured from the later line.
            if (!(l.time < lines[later].time)) continue;
            const double gap = gap_between(times_of(l), times_of(lines[later]));
            if (gap > timer) {
                // At most one late entry can exist and it is the last, because the walk ends here
                // whether or not the gap was within the limit.
                if (gap <= limit) entries.push_back({j, gap, entries.size(), true});
                break;
            }
            entries.push_back({j, gap, entries.size(), false});
            // The next gap is measured from this line, so a chain of quick retries can reach back
            // much further than one timer length in total.
            later = j;
        }
        return entries;
    };

    // Channel word.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& s = lines[i];
        // The success must be a new line whose channel was said outright, since that spoken word
        // is what the earlier first word is compared with.
        if (!is_new(s) || !s.explicit_ || (s.kind != "chat" && s.kind != "type")) continue;
        const std::string T = adaptive_key(s.channel.value_or(""));
        if (std::find(ADAPTIVE_INTENT_TARGETS.begin(), ADAPTIVE_INTENT_TARGETS.end(), T) == ADAPTIVE_INTENT_TARGETS.end())
            continue;
        // For "type" the message is whatever follows the first word of the raw line, the same
        // split that is used on the tries below.
        const std::string P = T == "type" ? _adaptive_first_and_rest(s.raw).second : _adaptive_expression_payload(s);
        if (P.empty()) continue;
        const auto stop = [&](const Line& l) { return l.explicit_ && adaptive_key(l.channel.value_or("")) == T; };
        for (const Entry& e : chain_before(i, stop)) {
            const Line& t = lines[e.line];
            // The try is read as a possible misheard channel word followed by the message. Both
            // parts are needed, and a word that already has a meaning or an active mapping to this
            // channel teaches nothing new.
            auto [source, R] = _adaptive_first_and_rest(t.raw);
            if (source.empty() || R.empty() || source == T || already_means_something(source) ||
                _adaptive_source_is_active("intent", source, T))
                continue;
            if (T == "whisper") {
                // A whisper has a name between the channel word and the message, so the name has
                // to go before the messages can be compared. An empty result drops the pair.
                R = _whisper_body_after_name(R, P);
                if (R.empty()) continue;
            }
            // Three ways of being the same message: equal keys, equal words or equal sound. This
            // way a message transcribed with another spelling can still count as exact.
            const bool exact = adaptive_key(R) == adaptive_key(P) || _words_key(R) == _words_key(P) ||
                               sound_key(R) == sound_key(P);
            const double similarity = exact ? 1.0 : _payload_similarity(R, P);
            if (similarity < INTENT_MESSAGE_FLOOR) continue;
            // Sampled as a full match because the repeated message, not the sound of the channel
            // word, shows this was a retry. A message that is just similar isn't trusted for
            // timing.
            if (exact) sample(e.line, e.gap, 1.0);
            if (e.late) continue;
            double weight = retry_weight(fine_score(source, T));
            // Maps similarity from 0.5 to 1 onto a factor from 0 to 1: a similarity of 0.75 halves
            // the weight, and 0.9 keeps 0.8 of it.
            if (!exact) weight *= (similarity - 0.5) / 0.5;
            const SoundsAlike alike = sounds_alike(source, T);
            const std::string pkey = adaptive_key(P);
            // A very short message may be repeated by chance, so a strong pair needs two words or
            // four letters: "ok" is too short, "heal" is enough.
            const bool long_enough = _adaptive_words(P).size() >= 2 || letters_without_spaces(pkey) >= 4;
            const bool strong = exact && long_enough && e.place == 0 &&
                                similarity_ratio(std::string_view(source), std::string_view(T)) >= 0.35 && alike.passes;
            // Strength raises a low weight but does not pull down one that is already higher.
            if (strong) weight = std::max(weight, STRONG_RETRY_WEIGHT);
            const std::size_t words = std::max<std::size_t>(1, _adaptive_words(P).size());
            events.push_back({"intent", source, T, weight, t.time, "intent-retry",
                              {retry_reason(e.gap), "payload_words=" + std::to_string(words),
                               "payload_similarity=" + format_fixed(similarity, 2), alike_reason(alike)},
                              strong, t.explicit_});
        }
    }

    // Emote marker and emote word.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& s = lines[i];
        if (!is_new(s) || s.kind != "emote" || !s.action) continue;
        const auto parts = two_parts(s.raw);
        if (!parts) continue;
        const std::string A = adaptive_key(lstrip_slashes(*s.action));
        if (A.empty()) continue;
        // The word said together with a literal "emote", on either side: "emote wave" and "wave
        // emote" both give "wave". It stays empty when the success used some other marker, and
        // then just the emote word can be learned from the tries.
        std::optional<std::string> W;
        if (parts->first == "emote") W = parts->second;
        else if (parts->second == "emote") W = parts->first;
        const auto stop = [&](const Line& l) {
            return l.kind == "emote" && l.action && adaptive_key(lstrip_slashes(*l.action)) == A;
        };
        for (const Entry& e : chain_before(i, stop)) {
            const Line& t = lines[e.line];
            // An emote line with the same action has already ended the chain, so this passes over
            // emotes that carried another action.
            if (t.kind == "emote") continue;
            const auto tp = two_parts(t.raw);
            if (!tp) continue;
            const auto& [a, b] = *tp;
            if (W) {
                std::optional<std::string> M;
                // The emote word is the same and the other word isn't "emote", so that other word
                // is the candidate for a misheard marker. Before "emote wave", a try of "remote
                // wave" offers "remote".
                if (b == *W && a != "emote") M = a;
                else if (a == *W && b != "emote") M = b;
                // Clearing M lets the try go on to the second reading below, where the same word
                // may serve as an active marker instead.
                if (M && already_means_something(*M)) M.reset();
                if (M) {
                    // The shared emote word already ties the two lines together, so the gap is
                    // sampled without regard to how the marker sounds.
                    sample(e.line, e.gap, 1.0);
                    if (e.late) continue;
                    const SoundsAlike alike = sounds_alike(*M, "emote");
                    const bool strong = e.place == 0 && alike.passes;
                    const double weight = strong ? STRONG_RETRY_WEIGHT
                                                 : _sound_adjusted(EMOTE_PAIR_WEIGHT, alike.passes, alike.letter_score,
                                                                   alike.sound_score);
                    events.push_back({"emote_marker", *M, "emote", weight, t.time, "emote-marker-retry",
                                      {retry_reason(e.gap), "action=" + *W, alike_reason(alike)}, strong, false});
                    continue;
                }
            }
            std::optional<std::string> marker, X;
            // The opposite case: the marker is right, either literally or through an active
            // mapping, so the other word is the misheard emote. Before "emote wave", a try of
            // "emote waive" offers "waive".
            if (a == "emote" || _adaptive_source_is_active("emote_marker", a, std::string("emote"))) {
                marker = a;
                X = b;
            } else if (b == "emote" || _adaptive_source_is_active("emote_marker", b, std::string("emote"))) {
                marker = b;
                X = a;
            }
            // A word that equals the action or is a known command phrase has a meaning already and
            // must not be turned into another emote.
            if (!X || *X == A || tables.KNOWN_COMMAND_PHRASES.count(*X)) continue;
            // Likeness is judged against the word actually spoken if there is one, as the action's
            // own name may be a different word. The target stored is still the action.
            const std::string said = W ? *W : A;
            sample(e.line, e.gap, 1.0);
            if (e.late) continue;
            const SoundsAlike alike = sounds_alike(*X, said);
            const bool strong = e.place == 0 && alike.passes;
            const double weight =
                strong ? STRONG_RETRY_WEIGHT
                       : _sound_adjusted(EMOTE_PAIR_WEIGHT, alike.passes, alike.letter_score, alike.sound_score);
            events.push_back({"emote_action", *X, A, weight, t.time, "emote-action-retry",
                              {retry_reason(e.gap), "marker=" + *marker, alike_reason(alike)}, strong, false});
        }
    }

    // A word inside a command.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& s = lines[i];
        if (!is_new(s)) continue;
        std::string said, target, kept;
        // Two kinds of command are learned here. For a raid marker, the marker's name stays fixed
        // and the word beside it is learned. For typing, it is the "name" or "number" word after
        // the type word.
        if (s.kind == "voice_action" && s.action && RAID_MARKER_ACTIONS().count(*s.action)) {
            const auto parts = two_parts(s.raw);
            if (!parts || parts->first == parts->second) continue;
            const auto& [a, b] = *parts;
            if (is_marker_word(a) && is_marker_name(b)) {
                said = a;
                kept = b;
            } else if (is_marker_word(b) && is_marker_name(a)) {
                said = b;
                kept = a;
            } else {
                continue;
            }
            // Whichever marker word was said, the mapping points at the single target "mark",
            // while the sound is compared with the word in said.
            target = "mark";
        } else if (s.explicit_ && s.kind == "type") {
            const auto mode = type_line_body(s.raw).first;
            if (!mode || (*mode != "name" && *mode != "number")) continue;
            said = target = *mode;
        } else {
            continue;
        }
        for (const Entry& e : chain_before(i, nullptr)) {
            const Line& t = lines[e.line];
            std::string source;
            if (target == "mark") {
                const auto tp = two_parts(t.raw);
                if (!tp || tp->first == tp->second) continue;
                // The try must contain the same marker name, in either position. The other word
                // becomes the source unless it is itself a marker word or a marker name.
                if (tp->first == kept) source = tp->second;
                else if (tp->second == kept) source = tp->first;
                else continue;
                if (is_marker_word(source) || is_marker_name(source)) continue;
            } else {
                if (!t.explicit_ || t.kind != "type") continue;
                const auto [mode, body] = type_line_body(t.raw);
                // Just tries that were typed as plain text qualify: there the mode word wasn't
                // recognised, so the first word of the body may be that word misheard.
                if (mode != std::optional<std::string>("raw")) continue;
                const auto [first, rest] = _adaptive_first_and_rest(body);
                if (rest.empty()) continue;
                source = first;
            }
            // Singular and plural mode words are excluded, so "name" can't be learned as "number"
            // or the other way round.
            if (source.empty() || already_means_something(source) || source == "name" || source == "names" ||
                source == "number" || source == "numbers" || _adaptive_source_is_active("command_word", source, target))
                continue;
            const double sound = fine_score(source, said);
            sample(e.line, e.gap, sound);
            if (e.late) continue;
            const SoundsAlike alike = sounds_alike(source, said);
            const bool strong = e.place == 0 && alike.passes;
            events.push_back({"command_word", source, target, strong ? STRONG_RETRY_WEIGHT : retry_weight(sound), t.time,
                              "command-word-retry",
                              {retry_reason(e.gap), "said=" + said, "sound=" + format_fixed(sound, 2), alike_reason(alike)},
                              strong, false});
        }
    }

    // A whole command line.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& s = lines[i];
        if (!is_new(s) || (s.kind != "emote" && s.kind != "voice_action") || !s.action || !is_learnable_action(*s.action))
            continue;
        const std::string action = *s.action;
        const std::string wording = _command_wording(s);
        if (wording.empty()) continue;
        // The success's own text is kept beside its command wording, because a try that equals
        // either one was not misheard.
        const std::string own = strip_leading_filler(processed_or_raw(s));
        const auto stop = [&](const Line& l) {
            return (l.kind == "emote" || l.kind == "voice_action") && l.action == action;
        };
        for (const Entry& e : chain_before(i, stop)) {
            const Line& t = lines[e.line];
            // Only a line that went out as ordinary chat without a spoken channel can be a command
            // that wasn't recognised.
            if (t.kind != "chat" || t.explicit_) continue;
            const std::string source = strip_leading_filler(processed_or_raw(t));
            // Long sentences are refused as sources, since they are more likely to be real chat
            // than a misheard command.
            if (source.empty() || _adaptive_words(source).size() > COMMAND_SOURCE_MAX_WORDS) continue;
            if (tables.KNOWN_COMMAND_PHRASES.count(source) || source == wording || source == own ||
                _says_command_words(source, wording))
                continue;
            // A pair with a known emote marker, or with a marker name when the action is a raid
            // marker, is the business of the word-level passes above. Learning the whole phrase
            // too would tie the slip to that one combination.
            if (const auto tc = _adaptive_two_components(source)) {
                if (tables.EMOTE_MARKER_ALIASES.count(tc->first) || tables.EMOTE_MARKER_ALIASES.count(tc->second)) continue;
                if (RAID_MARKER_ACTIONS().count(action) && (is_marker_name(tc->first) || is_marker_name(tc->second)))
                    continue;
            }
            if (_adaptive_source_is_active("command", source)) continue;
            // The action that rejects a correction has an additional condition on the source,
            // because a wrong mapping here would turn ordinary chat into a rejection.
            if (action == tables.REJECT_CORRECTION_ACTION && !_reject_line_ok(source)) continue;
            const double sound = fine_score(source, wording);
            sample(e.line, e.gap, sound);
            if (e.late) continue;
            const SoundsAlike alike = sounds_alike(source, wording);
            const bool strong = e.place == 0 && alike.passes;
            events.push_back({"command", source, action, strong ? STRONG_RETRY_WEIGHT : retry_weight(sound), t.time,
                              "command-retry",
                              {retry_reason(e.gap), "said=" + wording, "sound=" + format_fixed(sound, 2),
                               alike_reason(alike)},
                              strong, false});
        }
    }

    // Invite and friend words before a name.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& s = lines[i];
        if (!is_new(s) || s.kind != "voice_action") continue;
        const auto social = social_action(s.action);
        if (!social) continue;
        const std::string V = social->first;
        // Names are case-folded word by word so that they compare equal with the folded words of
        // the tries, however they were capitalised.
        std::vector<std::string> N;
        for (const auto& w : _adaptive_words(social->second)) N.push_back(casefold(w));
        if (N.empty()) continue;
        const std::string name_joined = join_words(N, 0, N.size());
        std::vector<std::string> own;
        for (const auto& w : _adaptive_words(processed_or_raw(s))) own.push_back(casefold(w));
        std::string wording = V;
        // The wording is what was said before the name, provided the line ends in that name;
        // otherwise the bare verb stands in. The size test comes first because it keeps the
        // iterator subtraction within the vector.
        if (own.size() > N.size() && std::equal(N.begin(), N.end(), own.end() - static_cast<std::ptrdiff_t>(N.size())))
            wording = join_words(own, 0, own.size() - N.size());
        // Removes one spoken form of the leading slash, so "slash invite" is compared as "invite"
        // and the extra word doesn't spoil the sound score.
        for (const char* lead : {"slash ", "flash ", "clash "})
            if (wording.rfind(lead, 0) == 0) {
                wording = wording.substr(std::string_view(lead).size());
                break;
            }
        const auto stop = [&](const Line& l) { return l.kind == "voice_action" && action_starts_with_verb(l.action, V); };
        for (const Entry& e : chain_before(i, stop)) {
            const Line& t = lines[e.line];
            if (t.kind != "chat" || t.explicit_) continue;
            std::vector<std::string> words;
            for (const auto& w : _adaptive_words(processed_or_raw(t))) words.push_back(casefold(w));
            // At least one word must be left over in front of the name, and this also keeps the
            // subtractions below from wrapping around.
            if (words.size() <= N.size()) continue;
            const std::string tail = join_words(words, words.size() - N.size(), words.size());
            const bool exact = tail == name_joined;
            const double name_similarity =
                exact ? 1.0 : similarity_ratio(std::string_view(tail), std::string_view(name_joined));
            // The name identifies the retry, so its likeness is required before the words in front
            // are looked at. For "invite bob", a try of "in bite bob" has an exact name and leaves
            // "in bite" as the source.
            if (name_similarity < 0.85) continue;
            const std::size_t before = words.size() - N.size();
            if (before < 1 || before > SOCIAL_PREFIX_MAX_WORDS) continue;
            const std::string source = join_words(words, 0, before);
            if (tables.KNOWN_COMMAND_PHRASES.count(source) || _adaptive_source_is_active("social_prefix", source)) continue;
            const double sound = fine_score(source, wording);
            sample(e.line, e.gap, sound);
            if (e.late) continue;
            const SoundsAlike alike = sounds_alike(source, wording);
            const bool strong = e.place == 0 && alike.passes && exact;
            // A name that is just similar can't give a strong pair, and it scales the weight down:
            // at a similarity of 0.9 the pair keeps nine tenths of it.
            const double weight = strong ? STRONG_RETRY_WEIGHT : retry_weight(sound) * (exact ? 1.0 : name_similarity);
            events.push_back({"social_prefix", source, V, weight, t.time, "social-prefix-retry",
                              {retry_reason(e.gap), "said=" + wording, std::string("name=") + (exact ? "exact" : "similar"),
                               "sound=" + format_fixed(sound, 2), alike_reason(alike)},
                              strong, false});
        }
    }

    // Numbers: each line's reading first.
    std::vector<NumberReading> readings(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (l.kind != "type") continue;
        const std::string typed = processed_or_raw(l);
        const std::optional<std::string> mode = l.explicit_ ? type_line_body(typed).first : std::nullopt;
        // A typed name isn't a number even if it looks like one, so its reading stays empty.
        if (mode == std::optional<std::string>("name")) continue;
        const std::string payload = adaptive_key(_adaptive_expression_payload(l));
        const std::optional<std::string> target = one_or_two_digits(payload) ? std::optional(payload) : std::nullopt;
        const std::string raw_source = l.explicit_ ? _typed_words(typed) : adaptive_key(l.raw);
        // The digits came out of an active mapping, so they don't prove what was said. The line is
        // kept as a source instead, and a clean number said right after it can then point to a
        // different target.
        if (target && raw_source != *target && _adaptive_source_is_active("number", raw_source, *target))
            readings[i] = {std::nullopt, raw_source, false};
        else if (target)
            readings[i] = {target, std::nullopt, false};
        else if (l.explicit_ && mode == std::optional<std::string>("number"))
            readings[i] = {std::nullopt, adaptive_key(l.message), true};
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_new(lines[i]) || !readings[i].number) continue;
        const std::string number = *readings[i].number;
        const std::string said = _number_words_0_99(std::stoll(number));
        std::set<std::string> seen;
        // An earlier clean number ends the chain, since tries before it belong to that number. The
        // position comes from the address, so this must be given an element of lines itself and
        // not a copy.
        const auto stop = [&](const Line& l) {
            return readings[static_cast<std::size_t>(&l - lines.data())].number.has_value();
        };
        for (const Entry& e : chain_before(i, stop)) {
            const Line& t = lines[e.line];
            const NumberReading& r = readings[e.line];
            if (!r.source || r.source->empty() || seen.count(*r.source) || _valid_number_0_99(*r.source) ||
                _adaptive_words(*r.source).size() > 3 || _adaptive_source_is_active("number", *r.source, number))
                continue;
            const std::string source = *r.source;
            // One success counts a given source once. The chain runs backwards, so the repetition
            // nearest to the success is the one that is used.
            seen.insert(source);
            const double sound = fine_score(source, said);
            sample(e.line, e.gap, sound);
            if (e.late) continue;
            const SoundsAlike alike = sounds_alike(source, said);
            const bool strong = e.place == 0 && alike.passes;
            // The default time stands in when the try has no time, so the evidence isn't dated to
            // zero.
            events.push_back({"number", source, number, strong ? STRONG_RETRY_WEIGHT : retry_weight(sound),
                              t.time != 0.0 ? t.time : default_time, "number-retry",
                              {retry_reason(e.gap), "sound=" + format_fixed(sound, 2),
                               "repo_sound=" + format_fixed(alike.sound_score, 2),
                               r.explicit_input ? "explicit-input" : "bare-input"},
                              strong, r.explicit_input});
        }
    }

    // Clean uses of every target: (kind, target key) -> producer ("" for none) -> count.
    std::map<std::pair<std::string, std::string>, std::map<std::string, long long>> uses;
    auto count_use = [&](const std::string& kind, const std::string& target_key, std::string_view heard,
                         const std::optional<std::string>& test) {
        const std::string producer = adaptive_key(heard);
        // A use is credited to a mapping just when the heard text differs from the target and is
        // an active source. Otherwise it goes under the empty producer, meaning the target was
        // reached without help.
        const bool produced =
            !producer.empty() && producer != target_key && _adaptive_source_is_active(kind, producer, test);
        ++uses[{kind, target_key}][produced ? producer : std::string()];
    };
    for (const Line& l : lines) {
        if (!is_new(l)) continue;
        const std::string channel = adaptive_key(l.channel.value_or(""));
        if (l.explicit_ && (l.kind == "chat" || l.kind == "type") &&
            std::find(ADAPTIVE_INTENT_TARGETS.begin(), ADAPTIVE_INTENT_TARGETS.end(), channel) !=
                ADAPTIVE_INTENT_TARGETS.end())
            count_use("intent", channel, _adaptive_first_and_rest(l.raw).first, channel);
        if (l.kind == "emote" && l.action) {
            const std::string A = adaptive_key(lstrip_slashes(*l.action));
            if (const auto tc = _adaptive_two_components(l.raw); tc && !A.empty()) {
                if (tc->first == "emote" || tc->second == "emote") {
                    // The marker was literally "emote" here, so its use has no producer. The emote
                    // word beside it is counted separately and may have come through a mapping.
                    ++uses[{"emote_marker", "emote"}][std::string()];
                    count_use("emote_action", A, tc->first == "emote" ? tc->second : tc->first, A);
                }
            }
        }
        if ((l.kind == "emote" || l.kind == "voice_action") && l.action && is_learnable_action(*l.action))
            count_use("command", adaptive_key(*l.action), processed_or_raw(l), std::nullopt);
        if (l.kind == "voice_action") {
            for (const char* verb : {"invite", "friend"}) {
                if (!action_starts_with_verb(l.action, verb)) continue;
                std::vector<std::string> words;
                for (const auto& w : _adaptive_words(l.raw)) words.push_back(casefold(w));
                std::string producer;
                // Looks for the shortest active prefix of up to three words, leaving at least one
                // word for the name. If none is found the use is counted under the empty producer.
                for (std::size_t width = 1; width <= 3 && words.size() > width; ++width) {
                    const std::string heard = join_words(words, 0, width);
                    if (_adaptive_source_is_active("social_prefix", heard, std::string(verb))) {
                        producer = heard;
                        break;
                    }
                }
                ++uses[{"social_prefix", verb}][producer];
                break;
            }
        }
        if (l.kind == "type") {
            const std::string digits = adaptive_key(l.message);
            if (one_or_two_digits(digits))
                count_use("number", digits, l.explicit_ ? _typed_words(processed_or_raw(l)) : adaptive_key(l.raw), digits);
        }
    }

    std::set<std::tuple<std::string, std::string, std::string>> supported;
    // Mappings with fresh evidence in this run are spared from fading below, so one batch doesn't
    // both support and age the same mapping.
    for (const Support& ev : events) supported.insert({ev.type, adaptive_key(ev.source), adaptive_key(ev.target)});

    std::map<std::pair<std::string, std::string>, long long> totals;
    // Totals add up all producers of a target, so uses through a mapping count as uses of the
    // target too.
    for (const auto& [key, by_producer] : uses)
        for (const auto& [producer, n] : by_producer) totals[{key.first, adaptive_key(key.second)}] += n;
    add_target_uses(totals);

    // Fading: uses of the target by anyone but the mapping itself count against it.
    std::set<std::pair<std::string, std::string>> touched;
    const double now = clock->wall();
    for (const auto& [key, by_producer] : uses) {
        struct Stored {
            std::string id, source_key, target_key, target_text, status;
            double confidence;
            long long age;
        };
        std::vector<Stored> rows;
        {
            // The rows are read out completely and the statement goes out of scope before the loop
            // below updates the same table.
            auto st = db->query(
                "SELECT mapping_id, source_key, target_key, target_text, status, confidence, opportunity_age "
                "FROM adaptive_mappings WHERE correction_type = ? AND target_key = ?",
                {key.first, key.second});
            while (st.step())
                rows.push_back({st.get_text("mapping_id"), st.get_text("source_key"), st.get_text("target_key"),
                                st.get_text("target_text"), st.get_text("status"),
                                st.opt_double("confidence").value_or(0.0), st.opt_int("opportunity_age").value_or(0)});
        }
        for (const Stored& r : rows) {
            if (supported.count({key.first, r.source_key, r.target_key})) continue;
            long long other = 0;
            // With two unaided uses and one through source A, the mapping from A gets 2 and any
            // other mapping to the target gets 3. A mapping's own successes therefore don't wear
            // it down.
            for (const auto& [producer, n] : by_producer)
                if (producer != r.source_key) other += n;
            // Flagged mappings are left out of fading entirely: neither their age nor their
            // confidence changes here.
            if (other == 0 || self().mapping_flag(key.first, r.source_key, r.target_text)) continue;
            const long long age = r.age + other;
            double confidence = r.confidence;
            // Swaps the old decay factor for the new one instead of applying decay on top of
            // decay. If the factor goes from 0.8 to 0.6, a confidence of 0.4 becomes 0.3. Active
            // mappings keep their confidence, though their age still grows.
            if (r.status != "active")
                confidence *= _candidate_decay_factor(static_cast<double>(age)) /
                              _candidate_decay_factor(static_cast<double>(r.age));
            db->run("UPDATE adaptive_mappings SET opportunity_age = ?, confidence = ?, updated_at = ?, "
                    "revision = revision + 1 WHERE mapping_id = ?",
                    {age, confidence, now, r.id});
            // A faded mapping may have lost its standing against rivals with the same source, so
            // that source is checked again at the end.
            touched.insert({key.first, r.source_key});
        }
    }

    std::vector<std::size_t> order(events.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    // Heaviest evidence is recorded first and equal weights go by time, so the outcome doesn't
    // depend on the order of the passes above.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        if (events[x].weight != events[y].weight) return events[x].weight > events[y].weight;
        return events[x].when < events[y].when;
    });
    std::vector<adaptive_update> updates;
    for (std::size_t k : order) {
        const Support& ev = events[k];
        auto u = _adaptive_record_evidence(ev.type, ev.source, ev.target, ev.weight, session_uuid, ev.when, ev.kind,
                                           ev.reasons, ev.strong, ev.explicit_);
        // No result means there is no update to report, and the source isn't added to the ones
        // checked at the end.
        if (!u) continue;
        touched.insert({u->type, adaptive_key(ev.source)});
        updates.push_back(std::move(*u));
    }

    if (!sample_order.empty()) {
        std::vector<double> gaps;
        // Follows the order in which lines were first sampled, as the map itself would give them
        // by position.
        for (std::size_t line : sample_order) gaps.push_back(samples[line]);
        self().add_retry_samples(gaps);
    }

    // Runs after both fading and recording, so the decision sees the final figures for the sources
    // touched in this run.
    for (const adaptive_state_change& change : _adaptive_apply_ambiguity_and_activation(touched)) {
        bool found = false;
        // No break after a match: several pieces of evidence may have updated the same mapping,
        // and all of those updates must show the new state.
        for (adaptive_update& u : updates)
            if (u.mapping_id == change.mapping_id) {
                u.status = change.state;
                u.switched = true;
                found = true;
            }
        if (found) continue;
        auto st = db->query(
            "SELECT correction_type, source_text, target_text, confidence FROM adaptive_mappings WHERE mapping_id = ?",
            {change.mapping_id});
        // The state changed without new evidence for this mapping, for instance through fading or
        // a rival, so its details are read from the table and it is reported as an update of its
        // own.
        if (st.step())
            updates.push_back({change.mapping_id, st.get_text("correction_type"), st.get_text("source_text"),
                               st.get_text("target_text"), st.opt_double("confidence"), change.state, true});
    }
    return updates;
}

}  // namespace nim
