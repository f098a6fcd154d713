// The database side of name one-shots: the candidate players, what the stored mappings of
// one heard name allow, storing the picked pair as a weak learned alias and switching it
// off when the line is repeated. Each change commits at once: the push-to-talk turn waits
// for it and the lookups are rebuilt right after.
#include "nim_decisions.hpp"
#include "nim_json.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_db.hpp"
#include "social_name_commands.hpp"
#include "social_names.hpp"
#include "social_repeats.hpp"

#include <algorithm>

namespace nim {


// The huge argument to rankings asks for far more rows than a normal short list, so low-ranked
// players can be candidates too.
std::vector<NameCandidate> NameLearningMixin::name_one_shot_candidates(bool include_own) {
    return candidate_rows(self().rankings(1000000), include_own);
}

// Collects what the stored rows say about one heard name: blocked holds the targets ruled out,
// active tells that some usable alias exists. active is not tied to a target, so it can be true
// while other targets of the same name are blocked. A heard text without letters or digits has an
// empty key and gives the default state.
name_one_shot_state_t NameLearningMixin::name_one_shot_state(std::string_view heard) {
    name_one_shot_state_t state;
    const std::string source = structural_name_key(heard);
    if (source.empty()) return state;
    {
        auto st = db->query("SELECT target_key FROM mapping_flags WHERE kind = 'name' AND source_key = ? AND "
                            "flag = 'rejected'",
                            {source});
        while (st.step()) state.blocked.insert(st.get_text("target_key"));
    }
    // The heard key joins tokens with blanks and the structural key with nothing, so rows of
    // one structural key can sit under several heard keys: every row is read and compared.
    auto st = db->query("SELECT heard_text, canonical_key, canonical_name, active, unlearned_at FROM learned_aliases");
    while (st.step()) {
        const std::string heard_text = st.get_text("heard_text");
        if (structural_name_key(heard_text) != source) continue;
        const std::string name = st.get_text("canonical_name");
        const auto flag = self().mapping_flag("name", source, name);
        const bool pinned = flag == std::optional<std::string>("pinned");
        // A rejected pair is blocked in any case. An unlearned row is blocked too unless it is
        // pinned: with unlearned_at set and the flag pinned, this test fails and the next branch
        // reports the row as active, even if its active column is 0.
        if (flag == std::optional<std::string>("rejected") || (!st.is_null("unlearned_at") && !pinned)) {
            // The target goes in under both its mapping key and its stored canonical key, so a
            // lookup with either form finds it.
            state.blocked.insert(mapping_target_key(name));
            state.blocked.insert(st.get_text("canonical_key"));
        } else if (st.opt_int("active").value_or(0) != 0 || pinned) {
            state.active = true;
        }
    }
    return state;
}

// Writes one row per heard key and canonical key and returns the stored confidence, or nullopt
// when nothing was written. Flags and unlearned_at are not checked, so targets blocked by
// name_one_shot_state have to be ruled out before the call; an unlearned pair that gets here is
// switched on again.
std::optional<double> NameLearningMixin::store_name_one_shot(std::string_view heard, std::string_view canonical_key,
                                                             std::string_view canonical_name, double when,
                                                             const std::optional<std::string>& session_uuid) {
    const std::string heard_key = alias_key(heard);
    if (heard_key.empty() || _name_token_matches(heard).size() < 2) return std::nullopt;
    // Texts that differ just in case, spacing or hyphens need no alias: "anna-lee" and "Anna Lee"
    // both have the key "annalee".
    if (structural_name_key(heard) == structural_name_key(canonical_name)) return std::nullopt;

    sql::WriteScope scope(*db);
    auto st = db->query("SELECT confidence, reasons_json FROM learned_aliases WHERE heard_key = ? AND canonical_key = ?",
                        {heard_key, std::string(canonical_key)});
    const bool exists = st.step();
    double stored = 0.0;
    std::vector<std::string> reasons;
    if (exists) {
        stored = st.opt_double("confidence").value_or(0.0);
        reasons = stored_reasons(st.opt_text("reasons_json"));
    }
    std::vector<std::string> merged;
    // Stored order is kept and repeats are dropped, and ONE_SHOT_REASON is added just when
    // missing, so repeated one-shots do not lengthen the list.
    for (auto& r : reasons)
        if (std::find(merged.begin(), merged.end(), r) == merged.end()) merged.push_back(r);
    if (std::find(merged.begin(), merged.end(), ONE_SHOT_REASON) == merged.end()) merged.push_back(ONE_SHOT_REASON);
    Json arr = Json::array();
    for (const auto& r : merged) arr.push_back(r);
    const std::string reasons_text = dump_json(arr, JsonStyle{.ensure_ascii = false});
    // The one-shot value is a floor: a row that already has more keeps its figure, a weaker one is
    // lifted.
    const double confidence = std::max(NAME_ONE_SHOT_CONFIDENCE, stored);

    if (!exists) {
        db->run("INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, confidence, "
                "evidence_count, first_seen, last_seen, active, reasons_json, last_session_uuid) "
                "VALUES (?, ?, ?, ?, ?, 0, ?, ?, 1, ?, ?)",
                {heard_key, std::string(heard), std::string(canonical_key), std::string(canonical_name), confidence,
                 when, when, reasons_text, sql::opt(session_uuid)});
    } else {
        // last_seen moves forward only: with 200 stored, a when of 150 leaves 200. Clearing
        // unlearned_at matters as much as setting active, since name_one_shot_state blocks an
        // unpinned row on that column alone. evidence_count is left as it was.
        db->run("UPDATE learned_aliases SET heard_text = ?, canonical_name = ?, confidence = ?, reasons_json = ?, "
                "last_seen = CASE WHEN last_seen IS NULL OR ? > last_seen THEN ? ELSE last_seen END, "
                "opportunity_age = 0, active = 1, unlearned_at = NULL, "
                "last_session_uuid = COALESCE(?, last_session_uuid) WHERE heard_key = ? AND canonical_key = ?",
                {std::string(heard), std::string(canonical_name), confidence, reasons_text, when, when,
                 sql::opt(session_uuid), heard_key, std::string(canonical_key)});
    }
    scope.done(true);
    log_line("Name one-shot: " + py_repr(heard) + " -> " + py_repr(canonical_name) + " at " +
             format_fixed(confidence, 2));
    return confidence;
}

std::optional<unlearned_mapping> NameLearningMixin::unlearn_name_one_shot(std::string_view heard,
                                                                          std::string_view canonical_name, double when,
                                                                          double seconds) {
    const std::string source = structural_name_key(heard);
    const std::string target = mapping_target_key(canonical_name);
    // Any flag on the pair, pinned or rejected, ends the call before a row is touched, so a
    // repeated line cannot undo a pin.
    if (self().mapping_flag("name", source, canonical_name)) return std::nullopt;
    const double factor = repeat_factor(1, seconds);

    struct Row {
        long long rowid;
        std::string heard, name;
        double confidence;
    };
    // Rows are gathered first and changed afterwards, so no update alters the active column while
    // the SELECT filtering on it still runs. Several can match: "ana bel" and "anabel" have
    // separate heard keys but one structural key.
    std::vector<Row> rows;
    {
        auto st = db->query("SELECT rowid, heard_text, canonical_name, confidence FROM learned_aliases "
                            "WHERE active = 1 ORDER BY rowid");
        while (st.step()) {
            Row r{st.get_int("rowid"), st.get_text("heard_text"), st.get_text("canonical_name"),
                  st.opt_double("confidence").value_or(0.0)};
            if (structural_name_key(r.heard) == source && mapping_target_key(r.name) == target)
                rows.push_back(std::move(r));
        }
    }
    if (rows.empty()) return std::nullopt;
    sql::WriteScope scope(*db);
    for (const Row& r : rows) {
        const double after = r.confidence * factor;
        // A confidence of 0.60 with a factor of 0.5 is stored as 0.30. The row stays in the table,
        // and unlearned_at is what makes name_one_shot_state block the pair later.
        db->run("UPDATE learned_aliases SET confidence = ?, active = 0, penalized_at = ?, unlearned_at = ? "
                "WHERE rowid = ?",
                {after, when, when, r.rowid});
        Json fields = Json::object();
        fields["heard"] = r.heard;
        fields["target"] = r.name;
        fields["factor"] = factor;
        fields["seconds"] = seconds;
        fields["before"] = r.confidence;
        fields["after"] = after;
        decisions::record("one_shot_unlearned", fields);
        log_line("Name one-shot repeated: " + py_repr(r.heard) + " -> " + py_repr(r.name) + " x" +
                 format_fixed(factor, 2) + " = " + format_fixed(after, 3) + " UNLEARNED");
    }
    scope.done(true);
    // With several rows switched off, the one with the highest rowid is reported, because the
    // SELECT sorts by rowid.
    return unlearned_mapping{"name", rows.back().heard, rows.back().name};
}

}  // namespace nim
