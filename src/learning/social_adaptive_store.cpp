// The typed-mapping store: rows of adaptive_mappings with their evidence, the switch-on
// and switch-over rules, one-shot fixes, per-target use counts and the typed learner's
// watermark. Nothing here commits; the caller owns the transaction.
#include "nim_difflib.hpp"
#include "nim_json.hpp"
#include "nim_random.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_db.hpp"
#include "social_starters.hpp"

#include <algorithm>
#include <cmath>

namespace nim {

namespace {

// The two INSERT statements in this file bind their values by position in this order, twenty
// columns followed by origin_device_id. Adding, dropping or moving a column here means changing
// both VALUES lists and their bindings to match. The SELECT side is less strict, because read_row
// looks columns up by name.
constexpr const char* ROW_COLUMNS =
    "mapping_id, correction_type, source_key, target_key, source_text, target_text, confidence, status, "
    "evidence_count, strong_pair_count, explicit_evidence_count, recurrence_count, opportunity_age, first_seen, "
    "last_seen, last_support_at, last_session_uuid, reasons_json, updated_at, revision";

bool is_adaptive_type(std::string_view kind) {
    return std::find(ADAPTIVE_TYPES.begin(), ADAPTIVE_TYPES.end(), kind) != ADAPTIVE_TYPES.end();
}

// Needs a statement that selected ROW_COLUMNS. Null counts and a null confidence become 0, while
// null times, session and reasons stay empty so that callers can tell them from real values. The
// source and target keys are selected but not copied into the row. A caller either has them
// already or rebuilds them with adaptive_key from the texts.
adaptive_row read_row(const sql::Statement& st) {
    adaptive_row r;
    r.mapping_id = st.get_text("mapping_id");
    r.correction_type = st.get_text("correction_type");
    r.source_text = st.get_text("source_text");
    r.target_text = st.get_text("target_text");
    r.confidence = st.opt_double("confidence").value_or(0.0);
    r.status = st.get_text("status");
    r.evidence_count = st.opt_int("evidence_count").value_or(0);
    r.strong_pair_count = st.opt_int("strong_pair_count").value_or(0);
    r.explicit_evidence_count = st.opt_int("explicit_evidence_count").value_or(0);
    r.recurrence_count = st.opt_int("recurrence_count").value_or(0);
    r.opportunity_age = st.opt_int("opportunity_age").value_or(0);
    r.first_seen = st.opt_double("first_seen");
    r.last_seen = st.opt_double("last_seen");
    r.last_support_at = st.opt_double("last_support_at");
    r.last_session_uuid = st.opt_text("last_session_uuid");
    r.reasons_json = st.opt_text("reasons_json");
    r.updated_at = st.opt_double("updated_at");
    r.revision = st.opt_int("revision").value_or(0);
    return r;
}

// Writes the JSON array form that merged_reasons parses back when the same mapping gets more
// evidence.
std::string reasons_text(const std::vector<std::string>& reasons) {
    Json arr = Json::array();
    for (const auto& r : reasons) arr.push_back(r);
    return dump_json(arr);
}

// The stored reasons then the new ones, each once at its first place, the last 20 kept.
std::vector<std::string> merged_reasons(const std::optional<std::string>& stored, const std::vector<std::string>& add) {
    std::vector<std::string> all;
    if (stored) {
        // Text that does not parse, or parses to something other than an array, counts as no
        // stored reasons, so a damaged column does not stop new evidence from being recorded.
        // Items that are not strings are kept as their JSON text.
        if (auto parsed = parse_json(*stored); parsed && parsed->is_array())
            for (const auto& item : *parsed) all.push_back(item.is_string() ? item.get<std::string>() : dump_json(item));
    }
    all.insert(all.end(), add.begin(), add.end());
    std::vector<std::string> out;
    std::set<std::string> seen;
    // The set takes its own copy of the string first, which is why the original can then be moved
    // into the result.
    for (auto& r : all)
        if (seen.insert(r).second) out.push_back(std::move(r));
    // The oldest entries go first. With 18 stored reasons and 5 new ones, one of them a repeat, 22
    // remain after removing the duplicate and the first 2 are dropped. A repeated reason keeps its
    // old place, so seeing it again does not protect it from being dropped.
    if (out.size() > 20) out.erase(out.begin(), out.end() - 20);
    return out;
}

// This device's id; made without committing, since the caller owns the transaction.
std::string device_id(SocialDBState& state) {
    // An empty stored id is treated like a missing one and gets replaced.
    if (auto v = state.get_meta("device_id"); v && !v->empty()) return *v;
    const std::string id = uuid4();
    state.set_meta("device_id", id);
    return id;
}

}  // namespace

// The cast is valid only while this object is the mixin part of a SocialContextDB. The mixin needs
// it to reach the flag lookups, which it calls through self().
SocialContextDB& AdaptiveLearningMixin::self() { return static_cast<SocialContextDB&>(*this); }

// Active rows come first, then higher confidence, more evidence and the latest sighting. The limit
// is raised to at least 1, because SQLite reads a negative LIMIT as no limit at all.
std::vector<adaptive_row> AdaptiveLearningMixin::adaptive_rows(long long limit) {
    std::vector<adaptive_row> out;
    auto st = db->query(std::string("SELECT ") + ROW_COLUMNS +
                            " FROM adaptive_mappings ORDER BY CASE WHEN status = 'active' THEN 1 ELSE 0 END DESC, "
                            "confidence DESC, evidence_count DESC, last_seen DESC LIMIT ?",
                        {std::max(1LL, limit)});
    while (st.step()) out.push_back(read_row(st));
    return out;
}

// Builds the lookup from source key to target text for each type. A source is included only if
// exactly one distinct target text is left after rejected pairs are removed. If one source has two
// active targets, neither is returned, since nothing here could choose between them.
AdaptiveIndexes AdaptiveLearningMixin::active_adaptive_indexes() {
    AdaptiveIndexes out;
    // Indexing creates an empty entry for each type, so a type without mappings is still present
    // in the result.
    for (const char* kind : ADAPTIVE_TYPES) out[kind];
    std::map<std::pair<std::string, std::string>, std::set<std::string>> groups;
    // The flag table read once, as mapping_flag reads it per mapping: a stored flag, else
    // a shipped rejected pair.
    std::map<std::tuple<std::string, std::string, std::string>, std::string> flags;
    for (mapping_flag_record& f : self().mapping_flags())
        flags.emplace(std::tuple{std::move(f.kind), std::move(f.source_key), std::move(f.target_key)}, std::move(f.flag));
    // A stored flag decides alone when there is one. If its value is something other than
    // "rejected", the pair stays usable even when the shipped list rejects it, because the shipped
    // list is asked only when no flag is stored.
    auto rejected = [&](const std::string& kind, const std::string& key, const std::string& target) {
        const auto it = flags.find({kind, key, mapping_target_key(target)});
        return it != flags.end() ? it->second == "rejected" : shipped_rejected(kind, key, target);
    };
    auto st = db->query(
        "SELECT correction_type, source_key, target_text FROM adaptive_mappings WHERE status = 'active' "
        "ORDER BY confidence DESC");
    while (st.step()) {
        const std::string kind = st.get_text("correction_type");
        const std::string key = st.get_text("source_key");
        const std::string target = st.get_text("target_text");
        // Rejected pairs have to go before the targets are counted. Otherwise a rejected target
        // next to a good one would make the source look ambiguous and the good one would be lost.
        if (rejected(kind, key, target)) continue;
        auto& targets = groups[{kind, key}];
        targets.insert(target);
    }
    for (const auto& [group, targets] : groups) {
        // Rows of an unknown type are dropped here, because indexing the result with them would
        // add a type that ADAPTIVE_TYPES does not have.
        if (!is_adaptive_type(group.first) || targets.size() != 1) continue;
        out[group.first][group.second] = *targets.begin();
    }
    return out;
}

// Collects, for each type and source key, the target keys that must not be learned, from three
// places: unlearned rows, the player's rejected flags and the shipped rejected pairs. They are
// gathered in sets, so a pair found in more than one place appears once.
AdaptiveBlocked AdaptiveLearningMixin::adaptive_blocked_targets() {
    AdaptiveBlocked out;
    for (const char* kind : ADAPTIVE_TYPES) out[kind];
    // The type check keeps flags and shipped pairs of other kinds from creating entries in the
    // result.
    auto add = [&](const std::string& kind, const std::string& key, const std::string& target_key) {
        if (is_adaptive_type(kind)) out[kind][key].insert(target_key);
    };
    auto st = db->query("SELECT correction_type, source_key, target_text FROM adaptive_mappings WHERE status = 'unlearned'");
    while (st.step())
        add(st.get_text("correction_type"), st.get_text("source_key"), adaptive_key(st.get_text("target_text")));
    // Only the flag read is guarded. An error while reading adaptive_mappings above is not caught
    // here and reaches the caller.
    try {
        for (const auto& f : self().mapping_flags())
            if (f.flag == "rejected") add(f.kind, f.source_key, adaptive_key(f.target_text));
    } catch (const sql::SqliteError&) {
        // Unreadable flags only drop the player's rejects from the blocked pairs.
    }
    for (const auto& [kind, key, target_key] : rejected_pairs()) add(kind, key, target_key);
    return out;
}

// Run at the start of both add_target_uses and target_uses, so either may come first on a database
// that lacks the table. The primary key is also what the ON CONFLICT clause in add_target_uses
// relies on.
void AdaptiveLearningMixin::ensure_target_uses_table() {
    db->exec(
        "CREATE TABLE IF NOT EXISTS target_uses (correction_type TEXT NOT NULL, target_key TEXT NOT NULL, "
        "uses INTEGER NOT NULL, PRIMARY KEY (correction_type, target_key))");
}

// Adds to the stored totals instead of replacing them: a stored 5 and a passed 3 give 8. Passing
// the same batch twice therefore counts it twice. Entries with an empty target key, or a count of
// zero or less, are skipped, so a total cannot be lowered through this method.
void AdaptiveLearningMixin::add_target_uses(const std::map<std::pair<std::string, std::string>, long long>& uses) {
    ensure_target_uses_table();
    for (const auto& [key, count] : uses) {
        if (count <= 0 || key.second.empty()) continue;
        db->run("INSERT INTO target_uses (correction_type, target_key, uses) VALUES (?, ?, ?) "
                "ON CONFLICT (correction_type, target_key) DO UPDATE SET uses = uses + excluded.uses",
                {key.first, key.second, count});
    }
}

// Although it reads, the first call on a database may create the table, so it needs a connection
// that can write.
AdaptiveUses AdaptiveLearningMixin::target_uses() {
    ensure_target_uses_table();
    AdaptiveUses out;
    auto st = db->query("SELECT correction_type, target_key, uses FROM target_uses");
    while (st.step()) out[st.get_text("correction_type")][st.get_text("target_key")] = st.opt_int("uses").value_or(0);
    return out;
}

// Switches a mapping on from a single correction, without the evidence thresholds of
// _adaptive_promotion_eligible. It returns nothing, and leaves the mapping tables alone, when the
// type is unknown, a key is empty, both keys are equal, the heard text already has a meaning, the
// pair carries a flag, the source already has an active mapping, or the same pair exists with a
// status other than candidate.
std::optional<adaptive_update> AdaptiveLearningMixin::store_adaptive_one_shot(
    std::string_view kind_in, std::string_view heard, std::string_view target_in, double when,
    const std::optional<std::string>& session_uuid, double score) {
    if (!is_adaptive_type(kind_in)) return std::nullopt;
    // The merge can change the type as well as the target, so everything below has to use the
    // merged pair and not the arguments. Otherwise one correction could be looked up under one
    // type and stored under another.
    const auto [kind, target] = merged_emote_kind(kind_in, target_in);
    const std::string source_key = adaptive_key(heard);
    const std::string target_key = adaptive_key(target);
    if (source_key.empty() || target_key.empty() || source_key == target_key || already_means_something(heard))
        return std::nullopt;
    // Whatever its value, a flag means the pair has been decided already, so learning leaves it
    // alone.
    if (self().mapping_flag(kind, source_key, target)) return std::nullopt;
    struct Existing {
        std::string id, target_key, status;
        double confidence;
    };
    std::vector<Existing> rows;
    {
        // The rows are copied out and the statement is destroyed at the end of this block, before
        // the writes to the same table.
        auto st = db->query(
            "SELECT mapping_id, target_key, status, confidence FROM adaptive_mappings "
            "WHERE correction_type = ? AND source_key = ?",
            {kind, source_key});
        while (st.step())
            rows.push_back({st.get_text("mapping_id"), st.get_text("target_key"), st.get_text("status"),
                            st.opt_double("confidence").value_or(0.0)});
    }
    // All rows are checked for an active one before anything is written, so a one-shot fix cannot
    // put a second active target beside one already in use, nor displace it.
    for (const auto& r : rows)
        if (r.status == "active") return std::nullopt;
    const double now = clock->wall();
    for (const auto& r : rows) {
        if (r.target_key != target_key) continue;
        // An unlearned pair stays off: one new correction is not enough to bring it back by this
        // route.
        if (r.status != "candidate") return std::nullopt;
        // A candidate that has already earned more than the one-shot confidence keeps its higher
        // value.
        const double confidence = std::max(ONE_SHOT_CONFIDENCE, r.confidence);
        db->run("UPDATE adaptive_mappings SET status = 'active', confidence = ?, last_seen = ?, updated_at = ? "
                "WHERE mapping_id = ?",
                {confidence, when, now, r.id});
        return adaptive_update{r.id, kind, std::string(heard), target, confidence, "active", false};
    }
    const std::string id = uuid4();
    const std::vector<std::string> reasons{ONE_SHOT_REASON, "sound=" + format_fixed(score, 2)};
    const std::string reasons_json = reasons_text(reasons);
    // The fixed values after the status are one piece of evidence, no strong pairs, no explicit
    // evidence, one recurrence and an opportunity age of 0. The 1 near the end is the first
    // revision.
    db->run(std::string("INSERT INTO adaptive_mappings (") + ROW_COLUMNS +
                ", origin_device_id) VALUES (?, ?, ?, ?, ?, ?, ?, 'active', 1, 0, 0, 1, 0, ?, ?, ?, ?, ?, ?, 1, ?)",
            {id, kind, source_key, target_key, std::string(heard), target, ONE_SHOT_CONFIDENCE, when, when, when,
             sql::opt(session_uuid), reasons_json, now, device_id(*this)});
    Json details = Json::object();
    details["reasons"] = Json::array();
    for (const auto& r : reasons) details["reasons"].push_back(r);
    db->run("INSERT INTO adaptive_evidence (mapping_id, session_uuid, observed_at, weight, evidence_kind, details_json, "
            "created_at) VALUES (?, ?, ?, ?, 'one-shot', ?, ?)",
            {id, sql::opt(session_uuid), when, ONE_SHOT_CONFIDENCE, dump_json(details), now});
    return adaptive_update{id, kind, std::string(heard), target, ONE_SHOT_CONFIDENCE, "active", false};
}

// Counts the stored evidence rows of each mapping, leaving out the two kinds that do not stand for
// a separate retry. Each id passed in gets an entry, 0 when nothing matches. Since
// _adaptive_record_evidence trims old rows, this is the number still kept and not a lifetime
// total.
std::map<std::string, long long> AdaptiveLearningMixin::_adaptive_retry_counts(const std::vector<std::string>& ids) {
    std::map<std::string, long long> out;
    for (const auto& id : ids) {
        if (out.count(id)) continue;
        const auto v = db->scalar(
            "SELECT COUNT(*) FROM adaptive_evidence WHERE mapping_id = ? AND evidence_kind NOT IN (?, ?)",
            {id, std::string(_NOT_A_SEPARATE_RETRY[0]), std::string(_NOT_A_SEPARATE_RETRY[1])});
        out[id] = v && std::holds_alternative<long long>(*v) ? std::get<long long>(*v) : 0;
    }
    return out;
}

// Decides whether a row has earned activation by itself; rivals for the same source are weighed by
// the caller. An intent row has two ways in. At confidence 0.97 with enough retries it passes by
// the second, while at 0.97 with one strong pair and no retries it fails both. Other types need
// their own threshold plus either a strong pair or enough retries.
bool AdaptiveLearningMixin::_adaptive_promotion_eligible(const adaptive_row& row, long long retries) {
    const bool repeated = retries >= ADAPTIVE_MIN_RETRIES;
    const std::string& kind = row.correction_type;
    if (kind == "intent") {
        // The similarity test compares the normalised keys. A strong pair whose texts are too
        // unlike is not refused outright: it falls through to the retry rule below.
        if (row.confidence >= 0.98 && row.strong_pair_count >= 1 &&
            similarity_ratio(std::string_view(adaptive_key(row.source_text)),
                             std::string_view(adaptive_key(row.target_text))) >= 0.35)
            return true;
        return row.confidence >= 0.96 && repeated;
    }
    if (!is_adaptive_type(kind)) return false;
    return row.confidence >= adaptive_active_threshold(kind) && (row.strong_pair_count >= 1 || repeated);
}

// Settles each pair of type and source key separately, and returns the status changes it made. Run
// it after the evidence is stored, since it judges the confidence and counts found in the table.
// Rows of every status take part, so an unflagged row that is not a candidate can still be the top
// or the runner-up.
std::vector<adaptive_state_change> AdaptiveLearningMixin::_adaptive_apply_ambiguity_and_activation(
    const std::set<std::pair<std::string, std::string>>& groups) {
    std::vector<adaptive_state_change> changes;
    const double now = clock->wall();
    for (const auto& [kind, source_key] : groups) {
        std::vector<adaptive_row> rows;
        std::vector<std::string> target_keys;
        {
            auto st = db->query(std::string("SELECT ") + ROW_COLUMNS +
                                    " FROM adaptive_mappings WHERE correction_type = ? AND source_key = ? "
                                    "ORDER BY confidence DESC, last_seen DESC",
                                {kind, source_key});
            while (st.step()) {
                adaptive_row r = read_row(st);
                // Skipping the row here also keeps it from counting as a rival, so a flagged
                // target cannot hold back another target of the same source.
                if (self().mapping_flag(kind, source_key, r.target_text)) continue;  // frozen
                rows.push_back(std::move(r));
            }
        }
        if (rows.empty()) continue;
        std::vector<std::string> ids;
        for (const auto& r : rows) ids.push_back(r.mapping_id);
        auto retries = _adaptive_retry_counts(ids);
        // These references and pointers aim into rows, which must not be changed from here on. The
        // updates below go to the database only, so the statuses in rows stay as they were read.
        const adaptive_row& top = rows[0];
        const adaptive_row* runner_up = rows.size() > 1 ? &rows[1] : nullptr;
        const adaptive_row* current = nullptr;
        for (const auto& r : rows)
            if (r.status == "active") {
                // The rows are sorted by confidence, so the first active one found is the
                // strongest active one.
                current = &r;
                break;
            }
        auto switch_on = [&](const adaptive_row& r) {
            db->run("UPDATE adaptive_mappings SET status = 'active', updated_at = ?, revision = revision + 1 "
                    "WHERE mapping_id = ?",
                    {now, r.mapping_id});
            changes.push_back({r.mapping_id, "ACTIVE"});
        };
        if (!current) {
            // With nothing active yet, the top row must be eligible and clearly ahead. The
            // comparison is strict: a runner-up exactly one margin below the top still blocks it,
            // and so does a tie. The group then stays as it is until more evidence separates the
            // two.
            if (_adaptive_promotion_eligible(top, retries[top.mapping_id]) &&
                (!runner_up || runner_up->confidence < top.confidence - ADAPTIVE_AMBIGUITY_MARGIN))
                switch_on(top);
            continue;
        }
        // Both point into the same vector, so equal addresses mean the active row already leads
        // and there is nothing to replace.
        if (current == &top) continue;
        const long long top_retries = retries[top.mapping_id];
        // Replacing a working mapping takes more than a first activation: a minimum confidence, a
        // lead over the current row, and at least two retries even when a strong pair made the top
        // row eligible. This keeps two targets of similar strength from swapping back and forth.
        if (_adaptive_promotion_eligible(top, top_retries) && top.confidence >= ADAPTIVE_REPLACEMENT_MIN_CONFIDENCE &&
            top.confidence >= current->confidence + ADAPTIVE_REPLACEMENT_LEAD && top_retries >= 2) {
            // The old row is switched off before the new one goes on, and the changes are reported
            // in that order. It becomes unlearned and not a candidate, so adaptive_blocked_targets
            // lists its target from then on.
            db->run("UPDATE adaptive_mappings SET status = 'unlearned', unlearned_at = ?, updated_at = ?, "
                    "revision = revision + 1 WHERE mapping_id = ?",
                    {now, now, current->mapping_id});
            changes.push_back({current->mapping_id, "unlearned"});
            switch_on(top);
        }
    }
    return changes;
}

// Adds one piece of evidence to a mapping, creating it as a candidate if needed. It does not
// change the status of an existing row; _adaptive_apply_ambiguity_and_activation does that. The
// same checks as in store_adaptive_one_shot apply, except that an active or unlearned row does not
// stop it.
std::optional<adaptive_update> AdaptiveLearningMixin::_adaptive_record_evidence(
    std::string_view kind_in, std::string_view heard, std::string_view target_in, double weight,
    const std::optional<std::string>& session_uuid, double when, std::string_view evidence_kind,
    const std::vector<std::string>& reasons, bool strong, bool explicit_) {
    if (!is_adaptive_type(kind_in)) return std::nullopt;
    const auto [kind, target] = merged_emote_kind(kind_in, target_in);
    const std::string source_key = adaptive_key(heard);
    const std::string target_key = adaptive_key(target);
    if (source_key.empty() || target_key.empty() || source_key == target_key || already_means_something(heard))
        return std::nullopt;
    if (self().mapping_flag(kind, source_key, target)) return std::nullopt;

    std::optional<adaptive_row> row;
    {
        auto st = db->query(std::string("SELECT ") + ROW_COLUMNS +
                                " FROM adaptive_mappings WHERE correction_type = ? AND source_key = ? AND target_key = ?",
                            {kind, source_key, target_key});
        if (st.step()) row = read_row(st);
    }
    const double old_confidence = row ? row->confidence : 0.0;
    const std::string old_status = row ? row->status : "candidate";
    // A weight that is not finite becomes 0, a negative one is raised to 0, and 1.0 is cut to 0.99
    // so that a single observation cannot count as certainty. Evidence of weight 0 is still
    // counted and stored.
    const double w = std::clamp(std::isfinite(weight) ? weight : 0.0, 0.0, 0.99);
    const double confidence = _noisy_or(old_confidence, w);
    // Both the stored and the new session must be known; if either is missing, the evidence counts
    // as the same session.
    const bool other_session = row && row->last_session_uuid && session_uuid && *row->last_session_uuid != *session_uuid;
    const long long evidence_count = row ? row->evidence_count + 1 : 1;
    const long long strong_count = (row ? row->strong_pair_count : 0) + (strong ? 1 : 0);
    const long long explicit_count = (row ? row->explicit_evidence_count : 0) + (explicit_ ? 1 : 0);
    // Counts changes of session, not distinct sessions. Evidence from sessions A, B, B and A in
    // turn gives recurrence 1, 2, 2 and 3, while evidence_count reaches 4.
    const long long recurrence = row ? row->recurrence_count + (other_session ? 1 : 0) : 1;
    const std::string reasons_json = reasons_text(merged_reasons(row ? row->reasons_json : std::nullopt, reasons));
    const double now = clock->wall();
    std::string id;
    if (!row) {
        id = uuid4();
        db->run(std::string("INSERT INTO adaptive_mappings (") + ROW_COLUMNS +
                    ", origin_device_id) VALUES (?, ?, ?, ?, ?, ?, ?, 'candidate', ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, 1, ?)",
                {id, kind, source_key, target_key, std::string(heard), target, confidence, evidence_count,
                 strong_count, explicit_count, recurrence, when, when, when, sql::opt(session_uuid), reasons_json, now,
                 device_id(*this)});
    } else {
        id = row->mapping_id;
        // The texts take the latest wording while the keys, which found this row, stay the same.
        // First_seen is left alone, and opportunity_age starts again at 0 because the mapping has
        // just been supported.
        db->run("UPDATE adaptive_mappings SET source_text = ?, target_text = ?, confidence = ?, evidence_count = ?, "
                "strong_pair_count = ?, explicit_evidence_count = ?, recurrence_count = ?, reasons_json = ?, "
                "opportunity_age = 0, last_seen = ?, last_support_at = ?, last_session_uuid = ?, updated_at = ?, "
                "revision = revision + 1 WHERE mapping_id = ?",
                {std::string(heard), target, confidence, evidence_count, strong_count, explicit_count, recurrence,
                 reasons_json, when, when, sql::opt(session_uuid), now, id});
    }
    Json details = Json::object();
    details["reasons"] = Json::array();
    for (const auto& r : reasons) details["reasons"].push_back(r);
    db->run("INSERT INTO adaptive_evidence (mapping_id, session_uuid, observed_at, weight, evidence_kind, details_json, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {id, sql::opt(session_uuid), when, w, std::string(evidence_kind), dump_json(details), now});
    // Keeps only the newest evidence rows of this mapping, by id. The counters in
    // adaptive_mappings are not reduced, so evidence_count can be larger than the number of rows
    // left here.
    db->run("DELETE FROM adaptive_evidence WHERE mapping_id = ? AND id NOT IN "
            "(SELECT id FROM adaptive_evidence WHERE mapping_id = ? ORDER BY id DESC LIMIT ?)",
            {id, id, static_cast<long long>(ADAPTIVE_EVIDENCE_LIMIT)});
    // The status is the one from before this call, "candidate" for a new row. Any activation is
    // reported separately by the later step.
    return adaptive_update{id, kind, std::string(heard), std::string(target_in), confidence, old_status, false};
}

// Learns from the part of a session's journal that has not been learned yet. Without a session id
// or lines it does nothing, since the watermark is stored per session.
std::vector<adaptive_update> AdaptiveLearningMixin::learn_adaptive_new(std::vector<journal_expression> lines,
                                                                        const std::optional<std::string>& session_uuid,
                                                                        std::optional<double> default_time) {
    if (!session_uuid || session_uuid->empty() || lines.empty()) return {};
    const std::string key = "adaptive_learned_upto::" + *session_uuid;
    long long highest = -1;
    for (const auto& l : lines) highest = std::max(highest, l.index);
    long long stored = 0;
    if (auto v = get_meta(key)) {
        try {
            std::size_t used = 0;
            const long long parsed = std::stoll(*v, &used);
            // The whole text must be a number. A value such as "12x" parses as 12 but leaves the
            // watermark at 0, like text that cannot be parsed at all.
            if (used == v->size()) stored = std::max(0LL, parsed);
        } catch (const std::exception&) {
            stored = 0;  // an unreadable watermark learns the journal again from its start
        }
    }
    const long long watermark = highest + 1;
    if (watermark <= stored) return {};
    sql::WriteScope scope(*db);
    auto updates = _learn_adaptive_corrections(lines, session_uuid, default_time.value_or(clock->wall()), stored);
    // Written after the learning and within the same scope. If learning throws, this line is not
    // reached and the lines can be tried again.
    set_meta(key, std::to_string(watermark));
    scope.done(false);
    return updates;
}

// Makes the next learn_adaptive_new for this session start from index 0. The prefix must match the
// one used there. Mappings and evidence already stored are left in place, so learning the same
// lines again adds to them.
void AdaptiveLearningMixin::forget_adaptive_watermark(const std::optional<std::string>& session_uuid) {
    if (!session_uuid || session_uuid->empty()) return;
    db->run("DELETE FROM meta WHERE key = ?", {"adaptive_learned_upto::" + *session_uuid});
}

// Without a target it asks whether the source has any active mapping; with one, whether that exact
// pair is active. The type is used as passed, without the emote merge, so it has to be the type
// the row was stored under.
bool AdaptiveLearningMixin::_adaptive_source_is_active(std::string_view kind, std::string_view heard,
                                                      const std::optional<std::string>& target) {
    const std::string key = adaptive_key(heard);
    if (key.empty()) return false;
    if (!target)
        return db->scalar("SELECT 1 FROM adaptive_mappings WHERE correction_type = ? AND source_key = ? AND "
                          "status = 'active' LIMIT 1",
                          {std::string(kind), key})
            .has_value();
    return db->scalar("SELECT 1 FROM adaptive_mappings WHERE correction_type = ? AND source_key = ? AND "
                      "target_key = ? AND status = 'active' LIMIT 1",
                      {std::string(kind), key, adaptive_key(*target)})
        .has_value();
}

// Messages that differ only in their spacing give the same payload.
std::string AdaptiveLearningMixin::_adaptive_expression_payload(const journal_expression& line) {
    return collapse_whitespace(line.message);
}

}  // namespace nim
