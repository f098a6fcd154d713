// The name one-shot: a whisper, invite, friend or "type player name" line whose target is a
// misheard player name is fixed by sound the first time it is heard. The run needs the
// learning database, so the push-to-talk thread hands it to the worker and waits a short,
// fixed time for the worker to begin it; a begun run is awaited to its end.
#include "social_context.hpp"

#include "nim_decisions.hpp"
#include "nim_json.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_adaptive.hpp"
#include "social_context_fields.hpp"
#include "social_lookups.hpp"
#include "social_names.hpp"

#include <algorithm>
#include <map>

namespace nim {

namespace {

// The positions count code points, not bytes, which is what with_name_at expects on the other side
// of the queue.
Json name_span_json(const NameSpan& s) {
    return Json{{"start", s.start}, {"end", s.end}, {"heard", s.heard}, {"key", s.key}, {"rest", s.rest}};
}

NameSpan name_span_of(const Json& j) {
    NameSpan s;
    s.start = j.value("start", std::size_t{0});
    s.end = j.value("end", std::size_t{0});
    s.heard = json_string(j, "heard");
    s.key = json_string(j, "key");
    s.rest = json_string(j, "rest");
    return s;
}

Json name_command_json(const NameCommand& c) {
    Json spans = Json::array();
    for (const NameSpan& s : c.spans) spans.push_back(name_span_json(s));
    return Json{{"command", c.command}, {"spans", std::move(spans)}};
}

NameCommand name_command_of(const Json& j) {
    NameCommand c;
    c.command = json_string(j, "command");
    // Elements that are not objects are skipped. If no span remains, _name_one_shot answers
    // without starting a run.
    if (const auto it = j.find("spans"); it != j.end() && it->is_array())
        for (const Json& s : *it)
            if (s.is_object()) c.spans.push_back(name_span_of(s));
    return c;
}

// The receiver reads only the two texts; note_correction_use derives the keys from them again.
Json name_use_json(const correction_use& u) {
    return Json{{"kind", u.kind},
                {"source_key", u.source_key},
                {"target_key", u.target_key},
                {"source_text", u.source_text},
                {"target_text", u.target_text}};
}

// Names from the lookups are folded here so that they can be compared with the player keys of
// candidates and attempts: "Foo  Bar" becomes "foo bar".
std::string player_key_of(std::string_view name) { return casefold(collapse_whitespace(name)); }

// The text with the code-point span [start, end) replaced.
std::string with_name_at(std::string_view text, std::size_t start, std::size_t end, std::string_view name) {
    // Cutting by bytes could split a letter. In "/w Jöhn hi" the name is the span 3 to 7 and
    // replacing it with "John" gives "/w John hi"; in bytes it would end at 8, because the ö takes
    // two.
    const std::u32string cps = decode_utf8(text);
    start = std::min(start, cps.size());
    // A span beyond the text is pulled back to its end, and end never falls below start, so a bad
    // span inserts the name instead of throwing.
    end = std::clamp(end, start, cps.size());
    return encode_utf8(cps.substr(0, start)) + std::string(name) + encode_utf8(cps.substr(end));
}

double rounded_score(double v) { return decisions::round_decimals(v, 3); }

}  // namespace

// ---- the hand-over (push-to-talk thread) ----

std::string SocialContextManager::apply_name_one_shot(std::string_view text, double timeout) {
    const std::string line(text);
    if (line.empty()) return line;
    const NamePrefixLookup lookup = [this](const std::string& words) {
        return resolve_adaptive_alias("social_prefix", words);
    };
    const std::optional<NameCommand> parsed = parse_name_command(line, &lookup);
    if (!parsed) return line;
    if (parsed->spans.empty()) {
        log_line("Name one-shot: no name found after " + py_repr(parsed->command) + " in " + py_repr(line));
        return line;
    }
    const double now = clock().wall();
    bool record = false;
    std::optional<double> pressed;
    {
        std::lock_guard lock(_lock);
        record = f_->capture_corrections;
        pressed = f_->turn_pressed_at;
    }
    Json data = Json::object();
    data["text"] = line;
    data["parsed"] = name_command_json(*parsed);
    data["record"] = record;
    data["time"] = now;
    // A preview has no press time of its own; turn_pressed_at may still belong to an earlier
    // recorded line, so the current time is used.
    data["pressed"] = record && pressed ? *pressed : now;
    auto waiter = std::make_shared<WorkWaiter>();
    WorkItem item{"name_one_shot", std::move(data), waiter};

    // A null answer tells the time-out apart from every answer of the run (an object).
    Json answer;
    if (!thread_.running() || worker_stopped()) {
        // No worker can touch the attempts or the database meanwhile.
        if (waiter->begin()) _name_one_shot(item);
        answer = waiter->wait(0.0, Json());
    } else if (!put_work(std::move(item))) {
        answer = Json::object();  // the worker stopped just now: the line as heard
    } else {
        answer = waiter->wait(timeout, Json());
        if (answer.is_null()) {
            log_line("Name one-shot: timed out (worker busy), sent as heard: " + py_repr(line));
            return line;
        }
    }
    if (!answer.is_object()) return line;
    // The use is noted on this side so that it joins the current line's uses. The worker publishes
    // the trial pairs before it answers, which lets note_correction_use mark the use as a
    // one-shot. For a preview that method drops it.
    if (const auto use = answer.find("use"); use != answer.end() && use->is_object())
        note_correction_use("name", json_string(*use, "source_text"), json_string(*use, "target_text"));
    return answer.contains("text") && answer["text"].is_string() ? answer["text"].get<std::string>() : line;
}

// ---- the worker side ----

void SocialContextManager::_name_one_shot(WorkItem& item) {
    const std::string text = json_string(item.data, "text");
    // The line as heard is the answer unless the run replaces it, so a closed database changes
    // nothing.
    Json result{{"text", text}};
    std::vector<unlearned_mapping> off;
    // An attempt still unsent belongs to a line the input refused: its turn has ended.
    name_attempts_.drop_unsent();
    const NameCommand parsed = name_command_of(item.data.value("parsed", Json::object()));
    // An item without a name to look at answers as a caller that gave up would.
    if (parsed.spans.empty()) result = work_timeout_answer(item.event, item.data);
    try {
        if (database_open() && !parsed.spans.empty()) {
            const double now = item.data.value("time", clock().wall());
            const double pressed = item.data.value("pressed", now);
            name_one_shot_run run = _run_name_one_shot(text, parsed, now, json_bool(item.data, "record", false), pressed);
            result["text"] = run.text;
            if (run.use) result["use"] = name_use_json(*run.use);
            off = std::move(run.off);
        }
    } catch (const std::exception& e) {
        log_line("SocialContext warning: name one-shot failed: " + std::string(e.what()));
        result = Json{{"text", text}};
    }
    // A try block of its own: a failure while publishing the pairs must not keep the waiter below
    // from being finished.
    try {
        // Has to happen before the answer goes out, because the waiting thread notes the use right
        // after it and looks it up in these pairs.
        const auto pairs = name_attempts_.pending_pairs();
        std::lock_guard lock(_lock);
        f_->one_shot_pairs = pairs;
    } catch (const std::exception& e) {
        log_line("SocialContext warning: name one-shot failed: " + std::string(e.what()));
    }
    if (item.waiter) item.waiter->finish(std::move(result));
    _announce_unlearned_mappings(off);
}

std::shared_ptr<const std::vector<NameCandidate>> SocialContextManager::_name_candidates(bool include_own) {
    {
        // Two lists are cached, with and without the player's own names; _refresh_rankings drops
        // both. The database read below runs without the lock, so readers are not held up by it.
        // With no database an empty list is cached until the next refresh.
        std::lock_guard lock(_lock);
        const auto& cached = include_own ? f_->name_candidates_own : f_->name_candidates;
        if (cached) return cached;
    }
    SocialContextDB* db = db_.load();
    auto list = std::make_shared<const std::vector<NameCandidate>>(
        db ? db->name_one_shot_candidates(include_own) : std::vector<NameCandidate>{});
    std::lock_guard lock(_lock);
    (include_own ? f_->name_candidates_own : f_->name_candidates) = list;
    return list;
}

SocialContextManager::name_one_shot_run SocialContextManager::_run_name_one_shot(const std::string& text,
                                                                                 const NameCommand& parsed, double now,
                                                                                 bool record, double pressed) {
    // Dereferenced without a check: the caller must have made sure that the database is open.
    SocialContextDB& db = *db_.load();
    // One snapshot serves the whole run. Mappings switched off on the way still appear in it,
    // since the rebuild comes only in finish; the steps below therefore track what was ruled out
    // in tried and states.
    const std::shared_ptr<const SocialLookups> l = lookups();
    std::optional<std::string> session;
    {
        std::lock_guard lock(_lock);
        session = f_->session_uuid;
    }
    const std::vector<NameSpan>& spans = parsed.spans;
    const std::string& command = parsed.command;
    name_one_shot_run run{text, std::nullopt, {}};
    bool changed = false;

    // Measured to the key press, and never negative if the attempt was stamped after it.
    auto seconds_since = [&](const NameAttempt& a) { return std::max(0.0, pressed - a.time); };
    // The attempt is dropped even if the database had nothing to switch off; only a real change
    // asks for a refresh. The optional heard name is for an alias that led to the same player
    // under a different spelling.
    auto switch_off = [&](const NameAttempt& a, const std::optional<std::string>& heard = std::nullopt) {
        name_attempts_.drop_mapping(a.heard_key, a.player_key);
        if (auto m = db.unlearn_name_one_shot(heard.value_or(a.heard), a.player, now, seconds_since(a))) {
            run.off.push_back(std::move(*m));
            changed = true;
        }
    };
    // Each way out of the run passes through here, directly or through one_shot, so that several
    // changes cost a single rebuild. It moves run away and must be called once, as the last step.
    auto finish = [&](std::string line, std::optional<correction_use> use = std::nullopt) {
        if (changed) _refresh_rankings();
        run.text = std::move(line);
        run.use = std::move(use);
        return std::move(run);
    };

    // Saves repeated database reads for a heard key. After a switch-off it is stale, because
    // blocked targets and active mappings have changed, and must be cleared before the next pick.
    // References handed out by state stay valid while the map grows, but not past a clear.
    std::map<std::string, name_one_shot_state_t> states;
    auto state = [&](const NameSpan& span) -> const name_one_shot_state_t& {
        auto it = states.find(span.key);
        if (it == states.end()) it = states.emplace(span.key, db.name_one_shot_state(span.heard)).first;
        return it->second;
    };
    // The union over all spans: a player blocked for one reading of the name is barred for the
    // other readings as well.
    auto blocked = [&](const std::set<std::string>& extra) {
        std::set<std::string> out = extra;
        for (const NameSpan& s : spans) out.insert(state(s).blocked.begin(), state(s).blocked.end());
        return out;
    };
    // A span that already has an active mapping is not offered for a new guess.
    auto open_spans = [&] {
        std::vector<NameSpan> out;
        for (const NameSpan& s : spans)
            if (!state(s).active) out.push_back(s);
        return out;
    };

    // 1. a known player's name said: nothing to fix; an earlier one-shot of the same message
    // to another player, whose heard name sounds like this one, was wrong
    for (const NameSpan& span : spans) {
        // The first span that is a known name ends the run with the text unchanged, even if other
        // spans could have been corrected.
        const auto known = l->structural_name_index.find(span.key);
        if (known == l->structural_name_index.end()) continue;
        if (record) {
            const std::string player = player_key_of(known->second);
            for (const NameAttempt& a : name_attempts_.same_message(pressed, command, span.rest))
                if (a.player_key != player && names_sound_alike(a.heard, span.heard)) switch_off(a);
        }
        return finish(text);
    }

    // 2. candidates
    const auto candidates = _name_candidates(command == "name");

    // The callback ignores its argument because the barred set is the same for each span. An empty
    // result means that no span was open or no candidate was picked.
    auto pick_among = [&](const std::vector<NameSpan>& among, const std::set<std::string>& extra) {
        if (among.empty()) return std::optional<NamePick>();
        const std::set<std::string> barred = blocked(extra);
        return pick_candidate(among, *candidates, [&barred](const std::string&) { return barred; });
    };
    // Builds the corrected line and, when recording, stores the mapping and opens an attempt. An
    // attempt carries the players tried before plus its own: a first pick A stores {A}, a repeat
    // that picks B stores {A, B}, so a third try can choose neither.
    auto one_shot = [&](const NamePick& pick, const std::set<std::string>& tried) {
        const NameCandidate& c = pick.candidate;
        std::string line = with_name_at(text, pick.span.start, pick.span.end, c.name);
        correction_use use;
        use.kind = "name";
        use.source_key = pick.span.key;
        use.target_key = c.key;
        use.source_text = pick.span.heard;
        use.target_text = c.name;
        if (record) {
            // If the database refuses the mapping, the line goes out as heard and no attempt is
            // opened, so an attempt does not exist without its stored mapping.
            if (!db.store_name_one_shot(pick.span.heard, c.key, c.name, now, session)) return finish(text);
            changed = true;
            NameAttempt a;
            a.time = now;
            a.command = command;
            a.heard = pick.span.heard;
            a.heard_key = pick.span.key;
            a.player = c.name;
            a.player_key = c.key;
            a.rest = pick.span.rest;
            a.tried = tried;
            a.tried.insert(c.key);
            a.use = use;
            a.sent = false;  // until the line goes out
            name_attempts_.add(std::move(a));
        }
        log_line("Name one-shot: " + py_repr(pick.span.heard) + " -> " + py_repr(c.name) + " (sound " +
                 format_fixed(pick.sound, 2) + ")" + (record ? "" : " [preview]"));
        if (record) {
            Json fields = Json::object();
            fields["heard"] = pick.span.heard;
            fields["target"] = c.name;
            fields["score"] = rounded_score(pick.sound);
            fields["needed"] = NAME_ONE_SHOT_SOUND;
            if (!tried.empty()) fields["tried"] = tried.size();
            fields["candidates"] = _close_candidates(pick.span.heard, *candidates, c.key);
            decisions::record("one_shot", fields);
        }
        return finish(std::move(line), std::move(use));
    };

    // 3. where the line lands: on a learned alias's player, else on a pick
    enum class Landing { nowhere, alias, pick };
    Landing landing = Landing::nowhere;
    std::optional<NameSpan> landing_span;
    std::string landing_player, landing_key;
    std::optional<NamePick> landing_pick;
    // The first span with a learned alias decides, and a pick by sound is tried only if no span
    // has one.
    for (const NameSpan& span : spans) {
        const auto alias = l->learned_alias_index.find(span.key);
        if (alias == l->learned_alias_index.end()) continue;
        landing = Landing::alias;
        landing_span = span;
        landing_player = alias->second;
        // Folded like the keys of attempts, since the steps below compare the two to see whether a
        // line reaches the same player again.
        landing_key = player_key_of(alias->second);
        break;
    }
    if (landing == Landing::nowhere) {
        landing_pick = pick_among(open_spans(), {});
        if (landing_pick) {
            landing = Landing::pick;
            landing_span = landing_pick->span;
            landing_player = landing_pick->candidate.name;
            landing_key = landing_pick->candidate.key;
        }
    }

    // 4. a test line changes nothing stored
    if (!record) {
        // one_shot with record false returns the corrected text but stores nothing. A line that
        // lands on an alias comes back unchanged.
        if (landing == Landing::pick) return one_shot(*landing_pick, {});
        if (landing == Landing::nowhere) _log_no_candidate(spans, *candidates, false);
        return finish(text);
    }

    // 5. the repeat check over the live attempts
    auto span_with_key = [&](const std::string& key) -> const NameSpan* {
        for (const NameSpan& s : spans)
            if (s.key == key) return &s;
        return nullptr;
    };
    std::optional<NameAttempt> repeated;
    std::optional<NameSpan> repeating_span;
    // There are two ways to repeat an attempt: the same heard name is said again, or a differently
    // heard name lands on the same player. Either way the command must match and the rest of the
    // line must be nearly the same.
    for (const NameAttempt& a : name_attempts_.live(pressed)) {
        if (a.command != command) continue;
        const NameSpan* same = span_with_key(a.heard_key);
        const bool on_player = landing != Landing::nowhere && landing_key == a.player_key;
        // Chooses which span the recorded comparison describes, the same heard name first. This
        // block only writes the decision record; the two tests after it decide.
        const NameSpan* compared = same ? same : on_player ? &*landing_span : nullptr;
        if (compared) {
            const RestComparison rc = rest_compare(a.rest, compared->rest);
            Json fields = Json::object();
            fields["heard"] = a.heard;
            fields["target"] = a.player;
            fields["seconds"] = decisions::round_decimals(seconds_since(a), 3);
            fields["same_heard"] = same != nullptr;
            fields["words"] = Json::array({rc.words.first, rc.words.second});
            fields["exact"] = rc.exact;
            fields["letters"] = rc.letters;
            fields["exact_only_at"] = rc.exact_only_at;
            fields["rest_sound"] = rounded_score(rc.rest_sound);
            fields["rest_needed"] = rc.rest_needed;
            fields["nearly_same"] = rc.nearly_same;
            decisions::record("one_shot_repeat_check", fields);
        }
        if (same && rest_nearly_same(a.rest, same->rest)) {
            // Kept as a copy, because switch_off removes the attempt from the list it came from.
            repeated = a;
            repeating_span = *same;
            break;
        }
        if (on_player && rest_nearly_same(a.rest, landing_span->rest)) {
            repeated = a;
            repeating_span = *landing_span;
            break;
        }
    }

    // 6. a repeat: the one-shot was wrong; try the next candidate, never one tried before
    if (repeated) {
        const NameAttempt& a = *repeated;
        // A pinned mapping is not judged by a repeat: it stays on and the line is left as it is.
        if (db.mapping_flag("name", a.heard_key, a.player) == std::optional<std::string>("pinned")) return finish(text);
        switch_off(a);
        // The repeat came through another heard name whose alias leads to the same player.
        // Switching off only the first name would leave that alias in force, so it is switched off
        // under its own spelling.
        if (repeating_span->key != a.heard_key && landing == Landing::alias) switch_off(a, landing_span->heard);
        // The switch-off has just blocked this player and freed the span, so the cached states no
        // longer hold.
        states.clear();
        // Takes over the whole chain of earlier guesses, so a third or fourth repeat moves on to
        // new players instead of alternating between two.
        std::set<std::string> tried = a.tried;
        tried.insert(a.player_key);
        const auto again = pick_among(open_spans(), tried);
        if (!again) {
            log_line("Name one-shot: no candidate left for " + py_repr(repeating_span->heard) + "; sent as heard");
            return finish(text);
        }
        return one_shot(*again, tried);
    }

    // 7. no repeat: earlier one-shots of the same message to another player were wrong
    const NameSpan& here = landing_span ? *landing_span : spans.front();
    std::set<std::string> tried;
    bool switched = false;
    // The message is the same but the name now leads elsewhere, so the earlier target was a wrong
    // guess. Attempts whose heard name does not sound like this one are left alone, as are those
    // on the player this line lands on.
    for (const NameAttempt& a : name_attempts_.same_message(pressed, command, here.rest)) {
        if (!names_sound_alike(a.heard, here.heard)) continue;
        if (landing != Landing::nowhere && a.player_key == landing_key) continue;
        // An attempt's own earlier guesses count as well, so the new pick in step 10 avoids the
        // whole chain and not just its last player.
        tried.insert(a.tried.begin(), a.tried.end());
        tried.insert(a.player_key);
        switch_off(a);
        switched = true;
    }

    // 8. nowhere to land
    if (landing == Landing::nowhere) {
        _log_no_candidate(spans, *candidates, true);
        return finish(text);
    }

    // 9. by alias: another message to the same player is a good use at once; the same heard
    // name under another command starts an attempt of its own
    if (landing == Landing::alias) {
        // Attempts that connect this heard name with this player. None of them was a repeat, or
        // step 6 would have returned.
        std::vector<NameAttempt> pair;
        for (const NameAttempt& a : name_attempts_.live(pressed))
            if (a.heard_key == landing_span->key && a.player_key == landing_key) pair.push_back(a);
        const auto other = std::find_if(pair.begin(), pair.end(), [&](const NameAttempt& a) { return a.command != command; });
        if (other != pair.end()) {
            // The copy keeps the earlier use and the players tried, but gets this line's command,
            // rest and time, so a repeat under the new command can be recognised too.
            NameAttempt copy = *other;
            copy.time = now;
            copy.command = command;
            copy.rest = landing_span->rest;
            copy.sent = false;
            name_attempts_.add(std::move(copy));
        } else {
            // All attempts for the pair are closed, but the mapping is strengthened once, however
            // many there were. An alias without a live attempt gets no credit here.
            const std::vector<NameAttempt> dropped = name_attempts_.drop_mapping(landing_span->key, landing_key);
            if (!dropped.empty()) db.strengthen_used_mapping(dropped.front().use);
        }
        return finish(text);
    }

    // 10. by pick after wrong players were switched off: pick again without them
    if (switched) {
        states.clear();
        // The pick from step 3 was made before these players were ruled out, so it may be one of
        // them. The new pick stays on the same span instead of trying the others again.
        const auto again = pick_among({*landing_span}, tried);
        if (!again) return finish(text);
        return one_shot(*again, tried);
    }

    // 11. by pick
    return one_shot(*landing_pick, {});
}

// Compares each span with each candidate to name the closest miss in the log, which shows how far
// the best sound score was from the needed one.
void SocialContextManager::_log_no_candidate(const std::vector<NameSpan>& spans,
                                             const std::vector<NameCandidate>& candidates, bool record) {
    const NameSpan* best_span = nullptr;
    const NameCandidate* best = nullptr;
    double best_score = 0.0;
    for (const NameSpan& span : spans) {
        const std::u32string key = heard_sound_key(span.heard);
        for (const NameCandidate& c : candidates) {
            // equal scores: the first found counts, so only a higher bound can win
            if (best && name_sound_bound(key, c.sound) <= best_score) continue;
            const double s = name_key_sound_score(key, c.sound);
            // The first pair is taken whatever its score, even 0, so best stays null only when
            // there was nothing to compare.
            if (!best || s > best_score) {
                best_span = &span;
                best = &c;
                best_score = s;
            }
        }
    }
    const std::string heard = best_span ? best_span->heard : spans.empty() ? std::string() : spans.front().heard;
    if (record) {
        Json fields = Json::object();
        fields["heard"] = heard;
        if (best) {
            fields["closest"] = best->name;
            fields["score"] = rounded_score(best_score);
        }
        fields["needed"] = NAME_ONE_SHOT_SOUND;
        fields["candidate_count"] = candidates.size();
        decisions::record("one_shot_none", fields);
    }
    if (!best) {
        log_line("Name one-shot: no candidates (" + std::to_string(candidates.size()) + " on the list)");
        return;
    }
    log_line("Name one-shot: no match for " + py_repr(heard) + "; closest " + py_repr(best->name) + " sounds " +
             format_fixed(best_score, 2) + " (needs " + format_fixed(NAME_ONE_SHOT_SOUND, 2) + "; " +
             std::to_string(candidates.size()) + " candidates)");
}

// Lists up to count runners-up, without the picked player, for the decision record. The list stays
// sorted and short while it is filled, so most of the work can be skipped once it is full.
Json SocialContextManager::_close_candidates(std::string_view heard, const std::vector<NameCandidate>& candidates,
                                             std::string_view picked_key, std::size_t count) {
    struct Scored {
        double score;
        const NameCandidate* c;
    };
    // highest score first, equal scores by name in descending order
    auto before = [](const Scored& a, const Scored& b) {
        return a.score != b.score ? a.score > b.score : a.c->name > b.c->name;
    };
    Json out = Json::array();
    // Needed for the loop as well: with a count of 0 the size test would hold at once and
    // top.back() would be read from an empty vector.
    if (count == 0) return out;
    const std::u32string key = heard_sound_key(heard);
    std::vector<Scored> top;  // the best count so far, in order
    for (const NameCandidate& c : candidates) {
        if (c.key == picked_key) continue;
        // one that cannot reach the last kept score is not scored at all
        if (top.size() == count && name_sound_bound(key, c.sound) < top.back().score) continue;
        const double s = name_key_sound_score(key, c.sound);
        if (s <= 0.0) continue;
        const Scored scored{s, &c};
        if (top.size() == count && !before(scored, top.back())) continue;
        // With a count of 2 and scores 0.9 and 0.7 kept, a new 0.8 goes between them and the trim
        // below drops 0.7.
        top.insert(std::upper_bound(top.begin(), top.end(), scored, before), scored);
        if (top.size() > count) top.pop_back();
    }
    for (const Scored& s : top) out.push_back(Json{{"name", s.c->name}, {"score", rounded_score(s.score)}});
    return out;
}

}  // namespace nim
