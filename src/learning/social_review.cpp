/*
 * Finds, flags and re-scores learned corrections, whichever learner's table holds them. A
 * correction is addressed by kind, source key and target key; _learned_rows turns that identity
 * into rows of one shape, on which flagging, penalties, credits and the pinned lookups build. A
 * row in mapping_flags overrules the score: penalties and credits pass such a mapping by, and
 * apply_mapping_flags lays the decision over copies of the lookups, leaving the learned rows
 * untouched. Emote words and slash commands that teach the same thing are tied by linked_mappings,
 * so a flag or penalty on one also reaches its twins. The write paths open a WriteScope and call
 * done when their statements have run.
 */
#include "social_review.hpp"

#include "nim_commands.hpp"
#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_db.hpp"
#include "social_names.hpp"
#include "social_repeats.hpp"
#include "social_starters.hpp"
#include "social_vocab.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

namespace nim {

namespace {

// Drops every leading slash, so that putting "/" in front gives exactly one: "wave", "/wave" and
// "//wave" all end as "/wave". Text made of slashes alone gives an empty string.
std::string lstrip_slashes(std::string_view text) {
    const std::size_t start = text.find_first_not_of('/');
    return start == std::string_view::npos ? std::string() : std::string(text.substr(start));
}

std::string fixed(double value, int digits) { return format_fixed(value, digits); }

// Field order of a penalty's decision entry: the numbers, then the reasons, then the mapping.
void add_why(Json& fields, const std::optional<repeat_why>& why) {
    // A reason that was not given leaves its field out of the entry instead of writing an empty
    // value.
    if (!why) return;
    if (why->how) fields["how"] = *why->how;
    if (why->repeat) fields["repeat"] = *why->repeat;
    if (why->seconds) fields["seconds"] = *why->seconds;
    if (why->before_send) fields["before_send"] = *why->before_send;
}

// Copies the mapping's fields into the entry itself, not into a nested object. A field of the same
// name already in the entry would be overwritten.
void add_mapping(Json& fields, std::string_view kind, std::string_view source, std::string_view target) {
    const Json mapping = decisions::mapping_fields(kind, source, target);
    for (const auto& [name, value] : mapping.items()) fields[name] = value;
}

}  // namespace

bool is_mapping_kind(std::string_view kind) {
    return std::find(MAPPING_KINDS.begin(), MAPPING_KINDS.end(), kind) != MAPPING_KINDS.end();
}

// True for the kinds whose rows live in adaptive_mappings; "name" and "vocab" have tables of their
// own and are tested for separately by the callers below.
bool is_typed_kind(std::string_view kind) {
    return std::any_of(ADAPTIVE_TYPES.begin(), ADAPTIVE_TYPES.end(), [&](const char* t) { return kind == t; });
}

// Each kind folds heard text in its own way, so a key is comparable only within its kind. For
// "name" this must stay the same function that _learned_rows applies to every alias row, or no row
// would match.
std::string mapping_source_key(std::string_view kind, std::string_view heard) {
    if (kind == "name") return structural_name_key(heard);
    if (kind == VOCAB_KIND) return heard_key(heard);
    return adaptive_key(heard);
}

// Gives the form a person reads, not one to look up by. Blank targets return first, since the
// later branches would turn them into a lone "/". Kinds without a branch of their own, such as
// "intent", reach the last line and get one leading slash.
std::string display_target(std::string_view kind, std::string_view target) {
    const std::string t = py_strip(target);
    if (t.empty()) return t;
    if (kind == "name" || kind == "number" || kind == VOCAB_KIND) return t;
    if (kind == "emote_action") {
        // The table is searched by the casefolded word. A word it lacks is shown as if it were a
        // command itself.
        if (const std::string* command = command_tables().WOW_EMOTE_ALL_ACTIONS.find(casefold(t))) return *command;
        return "/" + lstrip_slashes(t);
    }
    if (kind == "emote_marker") return "/emote";
    if (kind == "command_word") {
        if (t == "player") return "type player name";
        if (t == "number") return "type number";
        return t;
    }
    if (kind == "command") {
        // The match is exact, case included. Without these entries a key combination would fall
        // through to the slash rule and "CTRL+C" would be shown as "/CTRL+C".
        for (const auto& [command, shown] : FRIENDLY_COMMANDS)
            if (t == command) return std::string(shown);
        return t.starts_with('/') ? t : "/" + t;
    }
    return "/" + lstrip_slashes(t);
}

namespace {

// The emote table by target key, made once: the pages ask for the twins of every line.
struct EmoteTwins {
    // std::less<> lets both maps be searched with a string_view without building a string for each
    // lookup.
    std::map<std::string, std::string, std::less<>> command_of_word;  // the table's first command per word
    std::map<std::string, std::vector<std::string>, std::less<>> words_of_command;  // in table order, each once
};

const EmoteTwins& emote_twins() {
    // A function-local static is built on the first call and only read afterwards, so a later
    // change to the command tables would not show here.
    static const EmoteTwins twins = [] {
        EmoteTwins t;
        for (const auto& [word, command] : command_tables().WOW_EMOTE_ALL_ACTIONS) {
            // Both sides are folded with mapping_target_key because linked_mappings searches with
            // target keys, not with the table's own spelling.
            std::string word_key = mapping_target_key(word), command_key = mapping_target_key(command);
            // emplace keeps the first command when two table words fold to the same key. The list
            // below still takes the word under each command, so the two maps need not mirror each
            // other exactly.
            t.command_of_word.emplace(word_key, command_key);
            auto& words = t.words_of_command[command_key];
            if (std::find(words.begin(), words.end(), word_key) == words.end()) words.push_back(std::move(word_key));
        }
        return t;
    }();
    return twins;
}

}  // namespace

// An emote word has at most one twin, its command, while a command has one twin for each word that
// gives it. If two words share a command, the command links to both, but either word links only to
// the command and not to the other word. The source key is carried over unchanged, which works
// because both kinds fold heard text with adaptive_key. Other kinds, and targets outside the
// table, give an empty list.
std::vector<MappingId> linked_mappings(std::string_view kind, std::string_view source_key, std::string_view target_key) {
    std::vector<MappingId> out;
    const EmoteTwins& twins = emote_twins();
    if (kind == "emote_action") {
        if (const auto it = twins.command_of_word.find(target_key); it != twins.command_of_word.end())
            out.emplace_back("command", std::string(source_key), it->second);
    } else if (kind == "command") {
        if (const auto it = twins.words_of_command.find(target_key); it != twins.words_of_command.end())
            for (const std::string& word_key : it->second) out.emplace_back("emote_action", std::string(source_key), word_key);
    }
    return out;
}

// ---- MappingReviewMixin ----

void MappingReviewMixin::record_correction_uses(const std::vector<correction_use>& uses) {
    if (uses.empty()) return;
    sql::WriteScope scope(*db);
    const double now = clock->wall();
    for (const correction_use& use : uses) {
        // A time of 0 counts as not given, just like an empty one, and takes the time of this
        // call.
        const double at = use.used_at && *use.used_at != 0.0 ? *use.used_at : now;
        db->run("INSERT INTO correction_uses (kind, source_key, target_key, source_text, target_text, used_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                {use.kind, use.source_key, use.target_key, use.source_text, use.target_text, at});
    }
    // Trimming once after the whole batch is enough. It goes by id and not by used_at, so the rows
    // inserted last stay even if they carry old times; a batch of 250 would leave its last 200.
    db->run("DELETE FROM correction_uses WHERE id NOT IN (SELECT id FROM correction_uses ORDER BY id DESC LIMIT ?)",
            {static_cast<long long>(CORRECTION_USES_KEPT)});
    scope.done(true);
}

// Returns the matching rows whether they are switched on or not and leaves the choice to the
// caller through the row's "on" field: pins want unlearned rows too, credits do not. An unknown
// kind gives an empty list. The name and typed queries are ordered by rowid, so front() is their
// lowest rowid.
std::vector<MappingReviewMixin::LearnedRow> MappingReviewMixin::_learned_rows(const MappingId& mapping) {
    const auto& [kind, source_key, target_key] = mapping;
    std::vector<LearnedRow> out;
    if (kind == "name") {
        // No column holds the structural key: every alias row is read.
        auto st = db->query("SELECT rowid AS rid, heard_text, canonical_name, confidence, active "
                            "FROM learned_aliases ORDER BY rowid");
        while (st.step()) {
            const std::string heard = st.get_text("heard_text");
            const std::string name = st.get_text("canonical_name");
            // Both sides are recomputed from the stored texts, so several spellings of one heard
            // name can belong to the same mapping and all come back.
            if (structural_name_key(heard) != source_key || mapping_target_key(name) != target_key) continue;
            out.push_back({st.get_int("rid"), heard, name, st.get_double("confidence"), st.get_int("active") == 1});
        }
    } else if (kind == VOCAB_KIND) {
        auto st = db->query("SELECT rowid AS rid, heard, target, confidence, status FROM vocab_fixes "
                            "WHERE heard_key = ? AND target_key = ?",
                            {source_key, target_key});
        while (st.step())
            out.push_back({st.get_int("rid"), st.get_text("heard"), st.get_text("target"), st.get_double("confidence"),
                           st.get_text("status") == "active"});
    } else if (is_typed_kind(kind)) {
        auto st = db->query("SELECT rowid AS rid, source_text, target_text, confidence, status FROM adaptive_mappings "
                            "WHERE correction_type = ? AND source_key = ? ORDER BY rowid",
                            {kind, source_key});
        while (st.step()) {
            const std::string target = st.get_text("target_text");
            // The query narrows by source key only; the target is stored as text and has to be
            // folded here before it can be compared.
            if (mapping_target_key(target) != target_key) continue;
            out.push_back({st.get_int("rid"), st.get_text("source_text"), target, st.get_double("confidence"),
                           st.get_text("status") == "active"});
        }
    }
    return out;
}

// Gives the texts of a mapping, or nothing if it is not found. Switched-off rows count as found,
// so an unlearned mapping can still be flagged.
std::optional<learned_texts> MappingReviewMixin::find_learned_mapping(std::string_view kind, std::string_view source_key,
                                                                      std::string_view target_key) {
    // This kind is answered from the shipped() table and not from vocab_fixes, so the result does
    // not depend on what _learned_rows would return for it.
    if (kind == VOCAB_KIND) {
        const ShippedFix* fix = shipped().find(std::string(source_key), std::string(target_key));
        if (!fix) return std::nullopt;
        return learned_texts{fix->heard, fix->written};
    }
    if (kind != "name" && !is_typed_kind(kind)) return std::nullopt;
    const auto rows = _learned_rows({std::string(kind), std::string(source_key), std::string(target_key)});
    if (rows.empty()) return std::nullopt;
    return learned_texts{rows.front().source_text, rows.front().target_text};
}

// Sets a flag, or removes it when none is given. The mapping named by the caller decides the
// result: if it is not found, nothing is written and its twins are not tried. Once it has been
// handled the answer is true, whatever happened to the twins.
bool MappingReviewMixin::set_mapping_flag(std::string_view kind, std::string_view source_key,
                                          std::string_view target_key, const std::optional<std::string>& flag) {
    if (!is_mapping_kind(kind)) return false;
    if (flag && std::find(MAPPING_FLAGS.begin(), MAPPING_FLAGS.end(), *flag) == MAPPING_FLAGS.end()) return false;
    if (!_set_one_mapping_flag(kind, source_key, target_key, flag)) return false;
    for (const auto& [twin_kind, twin_source, twin_target] : linked_mappings(kind, source_key, target_key))
        _set_one_mapping_flag(twin_kind, twin_source, twin_target, flag);  // a twin no learner has is passed over
    return true;
}

bool MappingReviewMixin::_set_one_mapping_flag(std::string_view kind, std::string_view source_key,
                                               std::string_view target_key, const std::optional<std::string>& flag) {
    // Removing a flag passes through this lookup as well, so it too needs a mapping that can still
    // be found.
    const auto texts = find_learned_mapping(kind, source_key, target_key);
    if (!texts) return false;
    sql::WriteScope scope(*db);
    const sql::Params key{std::string(kind), std::string(source_key), std::string(target_key)};
    if (!flag) {
        db->run("DELETE FROM mapping_flags WHERE kind = ? AND source_key = ? AND target_key = ?", key);
    } else {
        // On a conflict only the flag and its time change. The texts stay as first stored and the
        // row keeps its rowid, so a changed flag keeps its place in the order mapping_flags
        // returns.
        db->run("INSERT INTO mapping_flags (kind, source_key, target_key, flag, source_text, target_text, set_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (kind, source_key, target_key) "
                "DO UPDATE SET flag = excluded.flag, set_at = excluded.set_at",
                {std::string(kind), std::string(source_key), std::string(target_key), *flag, texts->source_text,
                 texts->target_text, clock->wall()});
    }
    scope.done(true);
    return true;
}

// Takes the target as text and folds it itself, unlike the neighbouring methods, which expect a
// finished target key.
std::optional<std::string> MappingReviewMixin::mapping_flag(std::string_view kind, std::string_view source_key,
                                                            std::string_view target_text) {
    const auto value = db->scalar("SELECT flag FROM mapping_flags WHERE kind = ? AND source_key = ? AND target_key = ?",
                                  {std::string(kind), std::string(source_key), mapping_target_key(target_text)});
    // The stored row is asked first, so a pin set by the player wins over a rejection that was
    // shipped.
    if (value && std::holds_alternative<std::string>(*value)) return std::get<std::string>(*value);
    if (shipped_rejected(kind, source_key, target_text)) return std::string("rejected");
    return std::nullopt;
}

std::vector<mapping_flag_record> MappingReviewMixin::mapping_flags() {
    std::vector<mapping_flag_record> out;
    auto st = db->query("SELECT kind, source_key, target_key, flag, source_text, target_text FROM mapping_flags "
                        "ORDER BY rowid");
    while (st.step())
        out.push_back({st.get_text("kind"), st.get_text("source_key"), st.get_text("target_key"), st.get_text("flag"),
                       st.get_text("source_text"), st.get_text("target_text")});
    return out;
}

// True for a pin as well as a rejection, but only for a stored row: a shipped rejection, which
// mapping_flag would report, does not count here.
bool MappingReviewMixin::has_flag_row(const MappingId& mapping) {
    const auto& [kind, source_key, target_key] = mapping;
    return db->scalar("SELECT 1 FROM mapping_flags WHERE kind = ? AND source_key = ? AND target_key = ?",
                      {kind, source_key, target_key})
        .has_value();
}

// Works on copies and returns them, so the caller's lookups stay as they were. Flags are applied
// in rowid order; if two pins share a kind and source key, the later one replaces the earlier.
ReviewedLookups MappingReviewMixin::apply_mapping_flags(const NameCorrections& names, const TypedIndexes& typed) {
    const auto flags = mapping_flags();
    ReviewedLookups out{names, typed};
    if (flags.empty()) return out;

    // structural key -> target keys of the known players' display names that give it
    std::map<std::string, std::set<std::string>, std::less<>> known;
    // The known players are needed only to judge name pins, so they are not read when there are
    // none.
    const bool name_pins = std::any_of(flags.begin(), flags.end(), [](const mapping_flag_record& f) {
        return f.kind == "name" && f.flag == "pinned";
    });
    if (name_pins)
        for (const auto& [player, display] : known_names()) {
            std::string key = structural_name_key(display);
            // Display names that give no structural key are left out; otherwise unrelated names
            // would be gathered under the empty key.
            if (!key.empty()) known[key].insert(mapping_target_key(display));
        }

    for (const mapping_flag_record& f : flags) {
        if (f.kind == "name") {
            if (f.flag == "rejected") {
                // Every spelling with this structural key is removed, but only where it leads to
                // the rejected target. The same heard form leading to another name stays.
                std::erase_if(out.names, [&](const auto& entry) {
                    return structural_name_key(entry.first) == f.source_key &&
                           mapping_target_key(entry.second) == f.target_key;
                });
                continue;
            }
            // The row's "on" state is not looked at, so a pin brings back a mapping that penalties
            // had switched off. If the key belongs to known players, the pin holds only when their
            // sole target key is the pinned one; with two known names under one key it is skipped
            // even if it points to one of them.
            const auto rows = _learned_rows({f.kind, f.source_key, f.target_key});
            if (rows.empty()) continue;
            // The heard form is now another known player's name: the pin must not hide them.
            if (const auto it = known.find(f.source_key);
                it != known.end() && !(it->second.size() == 1 && *it->second.begin() == f.target_key))
                continue;
            // The lookup is keyed by heard text, so other spellings of the same key could sit
            // beside the pin with a different target. They go first, then the pin is the only
            // entry for that key.
            std::erase_if(out.names, [&](const auto& entry) { return structural_name_key(entry.first) == f.source_key; });
            out.names[rows.front().source_text] = rows.front().target_text;
        } else if (is_typed_kind(f.kind)) {
            if (f.flag == "rejected") {
                const auto kind_it = out.typed.find(f.kind);
                if (kind_it == out.typed.end()) continue;
                const auto entry = kind_it->second.find(f.source_key);
                // There is one target per source key here, and it may be a different one from the
                // rejected; then it must stay.
                if (entry != kind_it->second.end() && mapping_target_key(entry->second) == f.target_key)
                    kind_it->second.erase(entry);
                continue;
            }
            const auto rows = _learned_rows({f.kind, f.source_key, f.target_key});
            if (!rows.empty()) out.typed[f.kind][f.source_key] = rows.front().target_text;
        }
        // "vocab" flags reach the word fixer through its overrides instead.
    }
    return out;
}

// Multiplies the confidence of the mapping's rows by the factor and switches a row off when the
// result falls below UNLEARN_BELOW. Returns the mapping only when a row was switched off by this
// call. It opens no WriteScope: penalize_repeated_correction holds one around all its calls.
std::optional<unlearned_mapping> MappingReviewMixin::_penalize_one(const MappingId& mapping, double factor, double when,
                                                                   const std::optional<repeat_why>& why) {
    const auto& [kind, source_key, target_key] = mapping;
    if (has_flag_row(mapping)) return std::nullopt;
    if (kind != "name" && kind != VOCAB_KIND && !is_typed_kind(kind)) return std::nullopt;
    for (const LearnedRow& row : _learned_rows(mapping)) {
        const double after = row.confidence * factor;
        // The limit itself still passes: 1.0 x 0.5 = 0.5 stays on, while 0.8 x 0.9 = 0.72 stays on
        // and a further x 0.5 = 0.36 goes off. A row already off is lowered again but keeps its
        // first unlearned_at and gives no new notice.
        const bool off = row.on && after < UNLEARN_BELOW;
        if (kind == "name") {
            db->run(off ? "UPDATE learned_aliases SET confidence = ?, penalized_at = ?, active = 0, unlearned_at = ? "
                          "WHERE rowid = ?"
                        : "UPDATE learned_aliases SET confidence = ?, penalized_at = ? WHERE rowid = ?",
                    off ? sql::Params{after, when, when, row.rowid} : sql::Params{after, when, row.rowid});
        } else if (kind == VOCAB_KIND) {
            db->run(off ? "UPDATE vocab_fixes SET confidence = ?, status = 'unlearned', unlearned_at = ? WHERE rowid = ?"
                        : "UPDATE vocab_fixes SET confidence = ? WHERE rowid = ?",
                    off ? sql::Params{after, when, row.rowid} : sql::Params{after, row.rowid});
        } else {
            // updated_at takes the time of writing, while unlearned_at takes the time of the
            // repeat that the caller passed in.
            const double now = clock->wall();
            db->run(off ? "UPDATE adaptive_mappings SET confidence = ?, updated_at = ?, revision = revision + 1, "
                          "status = 'unlearned', unlearned_at = ? WHERE rowid = ?"
                        : "UPDATE adaptive_mappings SET confidence = ?, updated_at = ?, revision = revision + 1 "
                          "WHERE rowid = ?",
                    off ? sql::Params{after, now, when, row.rowid} : sql::Params{after, now, row.rowid});
        }
        Json fields = Json::object();
        fields["factor"] = factor;
        fields["before"] = row.confidence;
        fields["after"] = after;
        fields["unlearn_below"] = UNLEARN_BELOW;
        fields["unlearned"] = off;
        add_why(fields, why);
        add_mapping(fields, kind, row.source_text, row.target_text);
        decisions::record("repeat", fields);
        log_line("Repeated correction: " + kind + " " + py_repr(row.source_text) + " -> " + py_repr(row.target_text) +
                 " x" + fixed(factor, 2) + " = " + fixed(after, 3) + (off ? " UNLEARNED" : ""));
        // The return also ends the loop, so rows after the one switched off are not changed by
        // this call.
        if (off) {
            const std::string shown = is_typed_kind(kind) ? display_target(kind, row.target_text) : row.target_text;
            return unlearned_mapping{kind, row.source_text, shown};
        }
    }
    return std::nullopt;
}

// Applies the same factor to the used mapping and to its twins, since a twin left strong would go
// on making the same correction. Each is judged on its own confidence: at x 0.5, one at 0.9 drops
// to 0.45 and goes off, while its twin at 1.0 stops at 0.5 and stays on.
std::vector<unlearned_mapping> MappingReviewMixin::penalize_repeated_correction(const correction_use& use,
                                                                                double factor, double when,
                                                                                const std::optional<repeat_why>& why) {
    std::vector<MappingId> targets{{use.kind, use.source_key, use.target_key}};
    // The used mapping must stay first in the list, because the cut to one notice below keeps the
    // front entry.
    for (auto& twin : linked_mappings(use.kind, use.source_key, use.target_key)) targets.push_back(std::move(twin));
    std::vector<unlearned_mapping> off;
    sql::WriteScope scope(*db);
    for (const MappingId& mapping : targets)
        if (auto gone = _penalize_one(mapping, factor, when, why)) off.push_back(std::move(*gone));
    scope.done(true);
    // One repeat gives at most one notice: the use's own mapping before its twin.
    if (off.size() > 1) off.resize(1);
    return off;
}

// Answers beforehand whether a penalty would switch the used mapping off, and writes nothing. Its
// flag test and limit must stay equal to those in _penalize_one. Twins are not considered, so
// false does not rule out that a twin would go off.
bool MappingReviewMixin::would_unlearn(const correction_use& use, double factor) {
    const MappingId mapping{use.kind, use.source_key, use.target_key};
    if (has_flag_row(mapping)) return false;
    for (const LearnedRow& row : _learned_rows(mapping))
        if (row.on && row.confidence * factor < UNLEARN_BELOW) return true;
    return false;
}

// Raises the confidence of the used mapping after a good use and returns the new value, or nothing
// if no row was raised. Unlike a penalty it does not reach the twins. If several rows are raised,
// the value of the last one is returned.
std::optional<double> MappingReviewMixin::strengthen_used_mapping(const correction_use& use) {
    const MappingId mapping{use.kind, use.source_key, use.target_key};
    if (has_flag_row(mapping)) return std::nullopt;
    std::optional<double> last;
    sql::WriteScope scope(*db);
    for (const LearnedRow& row : _learned_rows(mapping)) {
        // Rows that are off stay off, since credits cannot revive them. Rows at or above the cap
        // must be skipped here: the min below would otherwise lower a confidence of 1.0 to 0.98.
        if (!row.on || row.confidence >= USE_CAP) continue;
        // From 0.80 the steps run 0.88, 0.96 and then 0.98, where the cap cuts off 1.04.
        const double after = std::min(USE_CAP, row.confidence + USE_STEP);
        if (use.kind == "name")
            db->run("UPDATE learned_aliases SET confidence = ? WHERE rowid = ?", {after, row.rowid});
        else if (use.kind == VOCAB_KIND)
            db->run("UPDATE vocab_fixes SET confidence = ? WHERE rowid = ?", {after, row.rowid});
        else
            db->run("UPDATE adaptive_mappings SET confidence = ?, updated_at = ?, revision = revision + 1 "
                    "WHERE rowid = ?",
                    {after, clock->wall(), row.rowid});
        Json fields = Json::object();
        fields["before"] = row.confidence;
        fields["after"] = after;
        fields["cap"] = USE_CAP;
        add_mapping(fields, use.kind, use.source_text, use.target_text);
        decisions::record("good_use", fields);
        log_line("Good use: " + use.kind + " " + py_repr(use.source_text) + " -> " + py_repr(use.target_text) + " " +
                 fixed(row.confidence, 3) + " -> " + fixed(after, 3));
        last = after;
    }
    scope.done(last.has_value());
    return last;
}

// Writes a copy of the whole database into the folder, then thins out older copies. Failure to
// make the folder or the copy is thrown as NimError, so a returned path means that the copy was
// completed. keep must be at least 1, or the new copy would be removed with the rest.
fs::path MappingReviewMixin::snapshot_for_review(const fs::path& folder, std::size_t keep) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder))
        throw NimError("cannot make the backups folder " + folder.string() + ": " +
                       (ec ? ec.message() : std::string("not a folder")));
    // The date and time run from year to second in fixed width, so sorting these names as text
    // also sorts them by local time. The thinning below relies on that.
    const fs::path copy = folder / format_local(*clock, clock->wall(), REVIEW_SNAPSHOT_PATTERN);
    // A copy of the same second replaces the earlier one.
    fs::remove(copy, ec);
    // The copy is closed inside the try, so an error on closing counts as a failed copy too. When
    // anything throws, dest is destroyed before the handler runs, and the handler then deletes the
    // partial file.
    try {
        sql::Connection dest(copy);
        db->backup_to(dest);
        dest.close();
    } catch (const std::exception& e) {
        fs::remove(copy, ec);
        fs::remove(fs::path(copy.string() + "-journal"), ec);
        throw NimError("cannot copy the learning database to " + copy.string() + ": " + e.what());
    }

    // Older copies are touched only after the new one is complete, so a failed attempt costs none
    // of them.
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Both ends of the name are tested, so other files kept in the folder are not counted or
        // deleted. They must match REVIEW_SNAPSHOT_PATTERN if that ever changes.
        if (name.starts_with("social-before-review-") && name.ends_with(".sqlite3") && entry.is_regular_file(ec))
            copies.push_back(entry.path());
    }
    std::sort(copies.begin(), copies.end());
    // With 7 copies and keep = 5, indexes 0 and 1 go, the two earliest names. Writing i + keep <
    // size avoids a subtraction that could wrap around in unsigned arithmetic.
    if (copies.size() > keep)
        for (std::size_t i = 0; i + keep < copies.size(); ++i) fs::remove(copies[i], ec);  // one that stays, stays
    return copy;
}

}  // namespace nim
