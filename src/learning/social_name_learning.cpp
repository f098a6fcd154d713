// The name learner: misheard command targets of the push-to-talk journal compared with what
// happened around them (a retry that named the player right, a line typed by hand, the
// player's chat-log events) become learned aliases. Runs inside the import's transaction on
// the learning worker and never commits.
#include "nim_difflib.hpp"
#include "nim_json.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_adaptive.hpp"
#include "social_chat_log.hpp"
#include "social_db.hpp"
#include "social_lookups.hpp"
#include "social_names.hpp"
#include "social_starters.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <variant>

namespace nim {

namespace {

using StructureIndex = std::map<std::string, std::set<std::string>, std::less<>>;

bool in_list(std::string_view word, const auto& list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::string fixed2(double v) { return format_fixed(v, 2); }
std::string whole_seconds(double v) { return format_fixed(v, 0); }

void add_reason(std::vector<std::string>& reasons, std::string tag) {
    // Keeps the first occurrence, so the reasons stay in the order they were found.
    if (std::find(reasons.begin(), reasons.end(), tag) == reasons.end()) reasons.push_back(std::move(tag));
}


std::string reasons_json(const std::vector<std::string>& reasons) {
    Json arr = Json::array();
    for (const auto& r : reasons) arr.push_back(r);
    // Non-ASCII text is written as it is and not as escapes.
    return dump_json(arr, JsonStyle{.ensure_ascii = false});
}

Json update_json(const std::string& heard, const std::string& canonical, double confidence, bool active,
                 long long evidence, const std::vector<std::string>& reasons) {
    Json u = Json::object();
    u["heard"] = heard;
    u["canonical"] = canonical;
    u["confidence"] = confidence;
    u["active"] = active;
    u["evidence_count"] = evidence;
    u["reasons"] = reasons;
    return u;
}

// The raw line's name tokens with its code points, so spans can be cut out of it.
struct Tokens {
    std::u32string text;
    std::vector<NameToken> tokens;
    explicit Tokens(std::string_view t) : text(decode_utf8(t)), tokens(_name_token_matches(t)) {}
    std::size_t size() const { return tokens.size(); }
    // Both token indexes are inclusive, and whatever stands between the tokens in the raw line
    // stays in the text. The tokens must exist, since nothing is checked here.
    std::string span(std::size_t first, std::size_t last) const {
        return encode_utf8(std::u32string_view(text).substr(tokens[first].start, tokens[last].end - tokens[first].start));
    }
    // The tokens are joined without a separator, so a name heard in two pieces gives the same key
    // as one heard in a single piece, as long as the normalized characters agree.
    std::string key(std::size_t first, std::size_t last) const {
        std::string out;
        for (std::size_t k = first; k <= last; ++k) out += _normalized_name_token(tokens[k].text);
        return out;
    }
    std::string from(std::size_t offset) const { return encode_utf8(std::u32string_view(text).substr(offset)); }
    // Needs a token after k; the callers test that before they ask.
    std::u32string_view gap_after(std::size_t k) const {
        return std::u32string_view(text).substr(tokens[k].end, tokens[k + 1].start - tokens[k].end);
    }
};

// Letter counts in 32 buckets: the shared count of two texts bounds their matched
// characters from above, so a pair that cannot reach a ratio is never scored.
using Letters = std::array<unsigned char, 32>;
Letters letters_of(std::u32string_view text) {
    Letters out{};
    for (char32_t c : text)
        if (out[c % 32] < 255) ++out[c % 32];
    return out;
}
std::size_t shared(const Letters& a, const Letters& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += std::min(a[i], b[i]);
    return n;
}
// The largest ratio two texts of these lengths and shared letters can have.
bool may_reach(std::size_t la, std::size_t lb, std::size_t common, double ratio) {
    if (la == 0 || lb == 0) return false;
    const double total = static_cast<double>(la + lb);
    // Lengths 4 and 10 allow at most 2 * 4 / 14 = 0.57, so a ratio of 0.7 is out of reach whatever
    // the letters are. The small slack keeps a pair right at the limit from being lost to
    // rounding.
    return 2.0 * static_cast<double>(std::min({la, lb, common})) / total >= ratio - 1e-9;
}

// The letters of a name's two halves: its first token, and the rest joined.
struct HalvesShape {
    bool ok = false;
    std::size_t first_length = 0, last_length = 0;
    Letters first{}, last{};
};
HalvesShape halves_shape(std::string_view name) {
    HalvesShape h;
    const std::vector<NameToken> tokens = _name_token_matches(name);
    // A name of one token has no second half. ok stays false, and may_be_similar then turns the
    // player down at once.
    if (tokens.size() < 2) return h;
    std::string last;
    for (std::size_t i = 1; i < tokens.size(); ++i) last += _normalized_name_token(tokens[i].text);
    const std::u32string f = decode_utf8(_normalized_name_token(tokens[0].text)), l = decode_utf8(last);
    h = {true, f.size(), l.size(), letters_of(f), letters_of(l)};
    return h;
}
// The letters of both sides of every split of a heard text.
struct SplitShape {
    std::size_t left_length = 0, right_length = 0;
    Letters left{}, right{};
};
// Three tokens give two splits, 1 + 2 and 2 + 1. A text of one token gives none, and
// may_be_similar refuses it for that.
std::vector<SplitShape> split_shapes(std::string_view text) {
    std::vector<SplitShape> out;
    const std::vector<NameToken> tokens = _name_token_matches(text);
    for (std::size_t split = 1; split < tokens.size(); ++split) {
        std::string left, right;
        for (std::size_t i = 0; i < split; ++i) left += _normalized_name_token(tokens[i].text);
        for (std::size_t i = split; i < tokens.size(); ++i) right += _normalized_name_token(tokens[i].text);
        const std::u32string l = decode_utf8(left), r = decode_utf8(right);
        out.push_back({l.size(), r.size(), letters_of(l), letters_of(r)});
    }
    return out;
}
// The test by length comes first because it costs almost nothing; the 32 buckets are summed only
// when it passes.
bool bound(std::size_t la, const Letters& a, std::size_t lb, const Letters& b, double ratio) {
    return may_reach(la, lb, std::min(la, lb), ratio) && may_reach(la, lb, shared(a, b), ratio);
}
// Without an exact half a similarity needs both halves at 0.6 in one split and a whole
// ratio of 0.7; with one, a whole ratio of 0.55. Passing this is needed, not enough.
bool may_be_similar(std::size_t length, const Letters& letters, const std::vector<SplitShape>& splits, bool exact_half,
                    std::size_t name_length, const Letters& name_letters, const HalvesShape& halves) {
    if (!halves.ok || splits.empty()) return false;
    // One half already matches exactly here, so the other half may be far off and the splits are
    // not looked at.
    if (exact_half) return bound(length, letters, name_length, name_letters, 0.55 - 1e-9);
    if (!bound(length, letters, name_length, name_letters, 0.7 - 1e-9)) return false;
    // Both halves must fit within the same split. A good left side from one split and a good right
    // side from another do not add up to a name.
    return std::any_of(splits.begin(), splits.end(), [&](const SplitShape& s) {
        return bound(s.left_length, s.left, halves.first_length, halves.first, 0.6 - 1e-9) &&
               bound(s.right_length, s.right, halves.last_length, halves.last, 0.6 - 1e-9);
    });
}

// length and letters describe key, the form that is compared, and not text, which is kept to be
// stored as the heard form.
struct SoundText {
    std::string text;
    std::string key;
    std::size_t length = 0;
    Letters letters{};
};

// One run of 2 to 6 tokens at a target offset, as the fuzzy spans take them.
struct SpanText {
    std::string text;
    // start and end are code point offsets into the raw line, end just after the last token; width
    // is the number of tokens.
    std::size_t start = 0, end = 0, width = 0;
    std::size_t length = 0;  // of its structural key
    Letters letters{};
    std::set<std::string> halves;  // players one of whose halves it gives exactly
    std::vector<SplitShape> splits;
};

// The players one of whose halves the leading or trailing tokens of a text give exactly:
// only they can be similar to it through an exact half.
std::set<std::string> exact_half_players(std::string_view text, const ComponentIndex& first_index,
                                         const ComponentIndex& last_index) {
    std::set<std::string> out;
    const std::vector<NameToken> tokens = _name_token_matches(text);
    for (std::size_t split = 1; split < tokens.size(); ++split) {
        std::string left, right;
        for (std::size_t i = 0; i < split; ++i) left += _normalized_name_token(tokens[i].text);
        for (std::size_t i = split; i < tokens.size(); ++i) right += _normalized_name_token(tokens[i].text);
        // The left side is looked up among first names only and the right side among last names
        // only, so a name heard the wrong way round gives no exact half.
        if (auto it = first_index.find(left); it != first_index.end()) out.insert(it->second.begin(), it->second.end());
        if (auto it = last_index.find(right); it != last_index.end()) out.insert(it->second.begin(), it->second.end());
    }
    return out;
}

struct Prepared {
    // Points into the caller's list of expressions, which has to outlive this object and must not
    // grow meanwhile.
    const journal_expression* e = nullptr;
    Tokens raw;
    std::set<std::string> mentions;
    // These are token indexes, while target_offsets below holds code point offsets. The offsets
    // keep only the targets where no known name was heard right.
    std::vector<std::size_t> all_target_starts;
    std::set<std::size_t> target_offsets;
    std::string target_verb;
    std::set<std::string> anchor_players;  // players with an exact half in a target text
    std::vector<SoundText> sound_texts;     // the target's runs of 2 to 6 tokens
    std::vector<SpanText> span_texts;       // those runs that may be fuzzy spans
    explicit Prepared(const journal_expression& x) : e(&x), raw(x.raw) {}
};

// One of the player's own lines; whether it counts and whom it names are worked out only
// for lines near some try.
struct OwnLine {
    const Event* event = nullptr;
    // ready tells that the line has been judged, counts how it was judged. mentions is filled only
    // when counts is true.
    bool ready = false, counts = false;
    std::set<std::string> mentions;
};

}  // namespace

// A stored reasons_json: its elements as text, or none when it is not a readable array.
std::vector<std::string> stored_reasons(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    // A broken text gives no reasons instead of an error, so one bad row cannot stop an import.
    const auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return out;
    // Elements that are not strings are kept as their JSON text.
    for (const Json& r : *parsed) out.push_back(r.is_string() ? r.get<std::string>() : dump_json(r));
    return out;
}

// Everything the finders read of the known players: built when the players change and kept
// between imports.
struct NameLearningTables {
    std::map<std::string, std::string> names;  // player key -> display name
    NameIndex index;
    ComponentIndex first, last;
    StructureIndex by_structure;
    std::map<std::string, std::string> sounds;  // player key -> sound key
    // The flat list is walked when a heard form is held against all players; shapes further down
    // serves the lookup of a single player by key. Both describe the same players.
    struct Entry {
        std::string key, display;
        std::u32string structure;
        Letters letters{};
        HalvesShape halves{};
    };
    std::vector<Entry> entries;
    struct Shape {
        std::string display, sound_key;
        std::size_t structure_length = 0, sound_length = 0;
        Letters structure{}, sound{};
        HalvesShape halves{};
    };
    std::map<std::string, Shape> shapes;  // player key ->
};

namespace {

using Known = NameLearningTables;

// The player's own name never counts. If a structure belongs to the player and to one more, the
// answer is true, because the heard form would then be another player's real name.
bool other_player_has(const StructureIndex& by, std::string_view structure, std::string_view player) {
    const auto it = by.find(structure);
    if (it == by.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const std::string& p) { return p != player; });
}

bool conflicts_with_known(const StructureIndex& by, std::string_view structure, std::string_view player) {
    const auto it = by.find(structure);
    if (it == by.end() || it->second.empty()) return false;
    // A set holds no duplicates, so this comes to the same answer as other_player_has: false only
    // if nobody or just this player holds the structure.
    return !(it->second.size() == 1 && *it->second.begin() == player);
}

double _name_sound_score(std::string_view a, std::string_view b) {
    // Short keys score zero, so they can never reach a threshold above zero. Lengths are in code
    // points, not bytes.
    if (utf8_length(a) < NAME_SOUND_MIN_KEY || utf8_length(b) < NAME_SOUND_MIN_KEY) return 0.0;
    return similarity_ratio(a, b);
}

// Sure only when no other known player sounds as alike; the letter bound passes over
// the players whose sound keys cannot reach the threshold.
std::optional<double> _name_sound_match(std::string_view heard, const std::string& player, const Known& k) {
    const std::string key = sound_key(heard);
    const auto own = k.sounds.find(player);
    if (own == k.sounds.end()) return std::nullopt;
    // The player's own score is tested first, as it is the cheapest way out before the walk over
    // all the others.
    const double score = _name_sound_score(key, own->second);
    if (score < NAME_SOUND_THRESHOLD) return std::nullopt;
    const std::u32string key32 = decode_utf8(key);
    const Letters letters = letters_of(key32);
    for (const auto& [other, shape] : k.shapes) {
        if (other == player ||
            !may_reach(key32.size(), shape.sound_length, std::min(key32.size(), shape.sound_length), NAME_SOUND_THRESHOLD) ||
            !may_reach(key32.size(), shape.sound_length, shared(letters, shape.sound), NAME_SOUND_THRESHOLD))
            continue;
        // One other player at or above the threshold is enough to refuse, even one who scores
        // lower than this player. sounds and shapes are filled together for each player, so the
        // lookup finds its key.
        if (_name_sound_score(key, k.sounds.at(other)) >= NAME_SOUND_THRESHOLD) return std::nullopt;
    }
    return score;
}

// The fuzzy spans of the line for one player that start at a target offset, best first
// (the order of _candidate_name_spans). A span whose whole ratio cannot reach 0.55 is
// never similar, so the letter bound passes over it unscored.
std::vector<CandidateSpan> _target_spans(const Prepared& p, const std::string& player, std::string_view display,
                                         const Known::Shape* shape) {
    std::vector<CandidateSpan> out;
    for (const SpanText& t : p.span_texts) {
        // Without a shape there is nothing to bound by, and each run gets the full comparison.
        if (shape && !may_be_similar(t.length, t.letters, t.splits, !t.halves.empty() && t.halves.count(player) > 0,
                                     shape->structure_length, shape->structure, shape->halves))
            continue;
        const auto s = name_alias_similarity(t.text, display);
        if (!s) continue;
        CandidateSpan c;
        static_cast<NameSimilarity&>(c) = *s;
        c.heard = t.text;
        c.start = t.start;
        c.end = t.end;
        c.width = t.width;
        out.push_back(std::move(c));
    }
    // Each token beyond two costs 0.015. A pair at 0.80 stays at 0.80, while four tokens at 0.82
    // fall to 0.79, so the pair comes first. Equal ranks go to fewer tokens and then to the longer
    // text.
    std::stable_sort(out.begin(), out.end(), [](const CandidateSpan& x, const CandidateSpan& y) {
        const double sx = x.confidence - 0.015 * static_cast<double>(x.width - 2);
        const double sy = y.confidence - 0.015 * static_cast<double>(y.width - 2);
        if (sx != sy) return sx > sy;
        if (x.width != y.width) return x.width < y.width;
        return x.end - x.start > y.end - y.start;
    });
    return out;
}

std::optional<NameAnchor> _target_anchor(const Prepared& p, const std::string& player, std::string_view display,
                                         const Known& k) {
    // anchor_players was built from the same verb and the same rest of the line as the texts
    // below, so a player missing there has no anchor to find and the search can be skipped.
    if (!p.anchor_players.count(player)) return std::nullopt;
    for (std::size_t offset : p.target_offsets)
        if (auto a = distinctive_anchor_span(p.target_verb + " " + p.raw.from(offset), display, k.first, k.last))
            return a;
    return std::nullopt;
}

struct SoundSpan {
    std::string heard;
    double score = 0.0;
};

// Finds the run that sounds most like the player, then asks _name_sound_match whether another
// player sounds as alike. Only the best run is put to that test: if it is refused, a weaker run is
// not tried in its place. shape must not be null.
std::optional<SoundSpan> _target_sound_span(const Prepared& p, const std::string& player, const Known& k,
                                            const Known::Shape* shape) {
    std::optional<SoundSpan> best;
    for (const SoundText& t : p.sound_texts) {
        if (!bound(t.length, t.letters, shape->sound_length, shape->sound, NAME_SOUND_THRESHOLD)) continue;
        const double score = _name_sound_score(t.key, shape->sound_key);
        // The strict comparison keeps the earlier run when two score the same.
        if (score >= NAME_SOUND_THRESHOLD && (!best || score > best->score)) best = SoundSpan{t.text, score};
    }
    if (!best) return std::nullopt;
    const auto confirmed = _name_sound_match(best->heard, player, k);
    if (!confirmed) return std::nullopt;
    best->score = *confirmed;
    return best;
}

// Every other player the heard form is similar to, with the similarity's confidence.
// A similarity needs a whole ratio of 0.55 with an exact half and 0.7 without one, and that
// ratio is at most the keys' length and letter bound, so most players are passed over
// unscored.
std::vector<std::pair<std::string, double>> similar_players(std::string_view heard,
                                                            const std::vector<Known::Entry>& known,
                                                            const ComponentIndex& first_index,
                                                            const ComponentIndex& last_index) {
    std::vector<std::pair<std::string, double>> out;
    // Without a structural key there is nothing to compare, so the answer is an empty list and not
    // a match with everybody.
    const std::u32string a = decode_utf8(structural_name_key(heard));
    if (a.empty()) return out;
    const std::set<std::string> halves = exact_half_players(heard, first_index, last_index);
    const Letters letters = letters_of(a);
    const std::vector<SplitShape> splits = split_shapes(heard);
    for (const Known::Entry& e : known) {
        const std::u32string& b = e.structure;
        if (b.empty()) continue;
        if (!may_be_similar(a.size(), letters, splits, !halves.empty() && halves.count(e.key) > 0, b.size(), e.letters,
                            e.halves))
            continue;
        // The entry of the target player may be in the result too; ambiguous_among passes over it
        // by key.
        if (const auto s = name_alias_similarity(heard, e.display)) out.emplace_back(e.key, s->confidence);
    }
    return out;
}

// A heard form is ambiguous if it is exactly another player's name, or if another player comes
// close. With a target confidence of 0.80, another player at 0.76 or more is too close to tell
// apart.
bool ambiguous_among(std::string_view heard, std::string_view canonical_key, double target_confidence,
                     const StructureIndex& by_structure, const std::vector<std::pair<std::string, double>>& similar) {
    if (other_player_has(by_structure, structural_name_key(heard), canonical_key)) return true;
    return std::any_of(similar.begin(), similar.end(), [&](const auto& p) {
        return p.first != canonical_key && p.second >= target_confidence - 0.04;
    });
}

double event_strength(std::string_view kind, bool sound_only) {
    static const std::map<std::string, double, std::less<>> strengths = {
        {"whisper_in", 0.5},  {"friend_added", 0.5}, {"party_event", 0.45}, {"party_join", 0.45},
        {"whisper_out", 0.38}, {"party", 0.38},      {"raid", 0.32},        {"say", 0.26},
        {"targeted_emote", 0.24}, {"yell", 0.22},    {"guild", 0.18},       {"guild_event", 0.1}};
    // A yell reaches many people by chance, so it is no evidence when the sound is the only thing
    // that links the name.
    if (sound_only && kind == "yell") return 0.0;
    const auto it = strengths.find(kind);
    // Kinds without an entry weigh nothing, and the caller passes over a weight of zero.
    return it == strengths.end() ? 0.0 : it->second;
}

// A whisper_in 30 seconds away weighs 0.5 * 0.75 = 0.375, less than a whisper_out at 10 seconds
// with its full 0.38. The caller passes distances without a sign, so before and after count the
// same.
double distance_weight(double seconds) { return seconds <= 20.0 ? 1.0 : seconds <= 60.0 ? 0.75 : 0.45; }

// The number of name uses in one expression per player: the name heard right at a command
// target, else fixed there before sending.
std::map<std::string, long long> _name_target_uses(const journal_expression& e, const NameIndex& index) {
    std::map<std::string, long long> uses;
    auto count = [&](std::string_view text, const std::vector<std::size_t>& starts) {
        const Tokens t(text);
        bool any = false;
        for (std::size_t s : starts) {
            // The widest run is tried first and the first hit ends the search, so each target
            // start counts one use at most, and a longer name is not mistaken for a shorter one
            // inside it.
            for (std::size_t w = 6; w >= 2; --w) {
                if (s + w > t.size()) continue;
                const auto it = index.find(t.key(s, s + w - 1));
                if (it == index.end()) continue;
                ++uses[casefold(it->second)];
                any = true;
                break;
            }
        }
        return any;
    };
    const NameTargetOptions o{e.channel, e.explicit_, e.action};
    // The processed text is counted only when the raw one gave nothing. Counting both would double
    // each name that was heard right.
    if (!count(e.raw, name_target_starts(e.raw, e.processed, o)) && e.processed != e.raw)
        count(e.processed, name_target_starts(e.processed, e.processed, o));
    return uses;
}

}  // namespace

// The mixin reaches the rest of the database class through this downcast, which holds only while
// the object really is a SocialContextDB.
SocialContextDB& NameLearningMixin::self() { return static_cast<SocialContextDB&>(*this); }

std::map<std::string, std::set<std::string>, std::less<>> NameLearningMixin::known_by_structure() {
    StructureIndex out;
    for (const auto& [player, display] : self().known_names()) {
        std::string key = structural_name_key(display);
        // Several players can share one key, hence the set. Names without a key are left out, as
        // they would all fall together under the empty one.
        if (!key.empty()) out[key].insert(player);
    }
    return out;
}

std::vector<learned_alias_row> NameLearningMixin::learned_alias_rows(long long limit) {
    std::vector<learned_alias_row> out;
    // Active aliases come first and the most certain lead within each group, so a small limit cuts
    // off the weakest rows.
    auto st = db->query(
        "SELECT heard_text, canonical_name, confidence, evidence_count, active, first_seen, last_seen, reasons_json, "
        "last_session_uuid FROM learned_aliases ORDER BY active DESC, confidence DESC, evidence_count DESC, "
        "last_seen DESC LIMIT ?",
        {std::max<long long>(1, limit)});
    while (st.step()) {
        learned_alias_row r;
        r.heard_text = st.get_text("heard_text");
        r.canonical_name = st.get_text("canonical_name");
        r.confidence = st.opt_double("confidence").value_or(0.0);
        r.evidence_count = st.opt_int("evidence_count").value_or(0);
        r.active = st.opt_int("active").value_or(0) != 0;
        r.first_seen = st.opt_double("first_seen");
        r.last_seen = st.opt_double("last_seen");
        r.reasons_json = st.opt_text("reasons_json");
        r.last_session_uuid = st.opt_text("last_session_uuid");
        out.push_back(std::move(r));
    }
    return out;
}

// Every rebuild reads these, and the players change far less often than the rest: kept
// while no write of this connection touched the players and no other connection committed.
std::shared_ptr<const KnownNameIndexes> NameLearningMixin::known_name_indexes() {
    // SQLite's data_version moves when another connection commits, but not for writes of this one.
    // That is why players_generation is compared as well.
    const auto version = db->scalar("PRAGMA data_version");
    const long long data_version =
        version && std::holds_alternative<long long>(*version) ? std::get<long long>(*version) : -1;
    if (known_indexes_ && known_indexes_generation_ == players_generation &&
        known_indexes_data_version_ == data_version)
        return known_indexes_;
    // Taken before the players are read: if they change during the build, the stored number is
    // already old and the next call builds again.
    const std::uint64_t generation = players_generation;
    auto indexes = std::make_shared<KnownNameIndexes>();
    KnownNames listable;
    for (auto& [player, display] : self().known_names()) {
        std::string key = structural_name_key(display);
        // Every name with a key goes in here, also those not fit for listing, because a conflict
        // with any known player matters. The moves come last, since the insert still needs player.
        if (!key.empty()) indexes->by_structure[key].insert(player);
        if (listable_name(display)) listable.emplace(std::move(player), std::move(display));
    }
    indexes->structural = build_structural_name_index(listable);
    indexes->one_word = build_one_word_name_index(listable);
    known_indexes_ = std::move(indexes);
    known_indexes_generation_ = generation;
    known_indexes_data_version_ = data_version;
    return known_indexes_;
}

// Gives the active aliases that may be applied, from heard text to name. Aliases that clash with a
// known player or are rejected are passed over, and a heard key that still leads to two different
// players gives no correction at all.
std::map<std::string, std::string> NameLearningMixin::active_corrections() {
    const auto known = known_name_indexes();
    const StructureIndex& by = known->by_structure;
    // the name flags in one read, not one query per alias: (structural key, target key) -> flag
    std::map<std::pair<std::string, std::string>, std::string> flags;
    {
        // The typeof tests leave out rows whose columns hold something other than text, which
        // could not be matched as keys.
        auto st = db->query(
            "SELECT source_key, target_key, flag FROM mapping_flags WHERE kind = 'name' AND typeof(source_key) = 'text' "
            "AND typeof(target_key) = 'text' AND typeof(flag) = 'text'");
        while (st.step())
            flags.emplace(std::pair{st.get_text("source_key"), st.get_text("target_key")}, st.get_text("flag"));
    }
    const auto rejected = [&](const std::string& structure, const std::string& name) {
        // A stored flag settles the question whatever it says, so a flag other than "rejected"
        // also overrules the shipped list. That list is asked only where no flag exists.
        if (const auto it = flags.find({structure, mapping_target_key(name)}); it != flags.end())
            return it->second == "rejected";
        return shipped_rejected("name", structure, name);
    };
    struct Row {
        std::string heard, canonical_key, name;
    };
    std::map<std::string, std::vector<Row>> groups;
    // Confidence order makes the first row of each group the most certain one, and its spelling is
    // the one used below.
    auto st = db->query("SELECT heard_key, heard_text, canonical_key, canonical_name FROM learned_aliases "
                        "WHERE active = 1 ORDER BY confidence DESC");
    while (st.step()) {
        Row r{st.get_text("heard_text"), st.get_text("canonical_key"), st.get_text("canonical_name")};
        const std::string structure = structural_name_key(r.heard);
        if (conflicts_with_known(by, structure, r.canonical_key)) continue;
        if (rejected(structure, r.name)) continue;
        groups[st.get_text("heard_key")].push_back(std::move(r));
    }
    std::map<std::string, std::string> out;
    for (const auto& entry : groups) {
        const auto& rows = entry.second;  // named: clang 14 cannot capture a structured binding
        // front() is valid here because a group comes into being only when a row is pushed into
        // it.
        const std::string& first = rows.front().canonical_key;
        const bool one_player =
            std::all_of(rows.begin(), rows.end(), [&](const Row& r) { return r.canonical_key == first; });
        if (one_player) out[rows.front().heard] = rows.front().name;
    }
    return out;
}

// Tells whether a chat-log line is one the journal recorded as sent, and so not typed by hand.
// Channel and normalized message must agree, and the times may differ by up to 12 seconds.
bool NameLearningMixin::_sent_matches_event(const Event& event, const std::vector<journal_record>& journal) {
    if (event.message.empty() || !event.channel || !is_social_channel(*event.channel)) return false;
    const std::string message = normalize_message(event.message);
    for (const journal_record& r : journal) {
        const Json& l = r.line;
        if (json_string(l, "event") != "sent") continue;
        if (json_string(l, "channel") != *event.channel) continue;
        const auto t = l.find("time");
        // An entry without a numeric time cannot be placed and is passed over.
        if (t == l.end() || !t->is_number() || std::fabs(t->get<double>() - event.when) > 12.0) continue;
        if (normalize_message(json_string(l, "message")) == message) return true;
    }
    return false;
}

bool NameLearningMixin::_alias_is_ambiguous(std::string_view heard, std::string_view canonical_key,
                                            double target_confidence, const std::map<std::string, std::string>& known) {
    // Builds its own entries and indexes from the names handed in, not from the kept tables, so
    // the cost grows with the number of players on each call. _learn_name_corrections goes to
    // ambiguous_among directly with the shared tables.
    std::vector<Known::Entry> entries;
    StructureIndex by;
    for (const auto& [player, display] : known) {
        std::string key = structural_name_key(display);
        if (!key.empty()) by[key].insert(player);
        std::u32string structure = decode_utf8(key);
        const Letters letters = letters_of(structure);
        entries.push_back({player, display, std::move(structure), letters, halves_shape(display)});
    }
    const auto [first, last] = build_component_name_indexes(known);
    return ambiguous_among(heard, canonical_key, target_confidence, by, similar_players(heard, entries, first, last));
}

// Merges one observation into the alias row for its heard key and player, and decides whether the
// alias is active. The result is an update worth reporting, or none; none can also mean that the
// row was written but hardly changed.
std::optional<Json> NameLearningMixin::_upsert_learned_alias(const name_observation& o,
                                                             const std::optional<std::string>& session_uuid,
                                                             const StructureIndex* known) {
    const std::string heard_key = alias_key(o.heard);
    const std::string structure = structural_name_key(o.heard);
    if (heard_key.empty() || _name_token_matches(o.heard).size() < 2) return std::nullopt;
    // The heard form already is the name apart from its writing, so there is nothing to correct.
    if (structure == structural_name_key(o.canonical_name)) return std::nullopt;
    // Any flag on the pair stops the learning, not only a rejection: automatic evidence does not
    // touch a mapping that was decided on.
    if (self().mapping_flag("name", structure, o.canonical_name)) return std::nullopt;

    auto st = db->query("SELECT confidence, active, evidence_count, last_session_uuid, last_seen, reasons_json, "
                        "penalized_at FROM learned_aliases WHERE heard_key = ? AND canonical_key = ?",
                        {heard_key, o.canonical_key});
    const bool exists = st.step();
    double old_confidence = 0.0;
    bool old_active = false;
    long long old_evidence = 0;
    std::optional<std::string> old_session;
    std::optional<double> last_seen;
    std::vector<std::string> old_reasons;
    if (exists) {
        const auto penalized = st.opt_double("penalized_at");
        // Evidence from the time of the penalty or before it must not bring the alias back. Only a
        // try made later counts.
        if (penalized && !(o.when > *penalized)) return std::nullopt;
        old_confidence = st.opt_double("confidence").value_or(0.0);
        old_active = st.opt_int("active").value_or(0) != 0;
        old_evidence = st.opt_int("evidence_count").value_or(0);
        old_session = st.opt_text("last_session_uuid");
        last_seen = st.opt_double("last_seen");
        old_reasons = stored_reasons(st.opt_text("reasons_json"));
    }

    // Kept below 1, so what was learned never counts as fully certain.
    double confidence = std::clamp(o.confidence, 0.0, 0.999);
    // Only another session adds to the stored value: a new confidence of 0.5 boosts it by 0.18 *
    // 0.5 = 0.09. Within one session, or when either session is unknown, the higher of the two
    // stands, so reading the same lines again does not build up confidence.
    if (exists && old_session && session_uuid && *old_session != *session_uuid)
        confidence = std::max(confidence, _boost_confidence(old_confidence, 0.18 * confidence));
    else
        confidence = std::max(confidence, old_confidence);

    // A try counts as evidence only when it is later than the last one seen. This keeps a repeated
    // import from raising the count, and it needs the observations to arrive oldest first.
    const bool new_try = !exists || !last_seen || o.when > *last_seen;
    const long long evidence = old_evidence + (new_try ? 1 : 0);
    bool ambiguous = o.ambiguous;
    // Once active, an alias stays so even if the new confidence is low; ambiguity is what ends it
    // here. Otherwise it takes a confidence high enough at once, or the lower limit together with
    // strong evidence or a second try.
    bool active = !ambiguous && (old_active || confidence >= CORRECTION_IMMEDIATE_CONFIDENCE ||
                                 (confidence >= CORRECTION_ACTIVE_CONFIDENCE && (o.strong_evidence || evidence >= 2)));
    // The players are read only when the caller brought no table, since doing so for each
    // observation would be slow.
    const StructureIndex read = known ? StructureIndex{} : known_by_structure();
    // Checked even if the observation was not marked ambiguous, because the heard form may be the
    // exact name of another player. This overrules an alias that was active before.
    if (other_player_has(known ? *known : read, structure, o.canonical_key)) {
        active = false;
        ambiguous = true;
    }

    std::vector<std::string> reasons;
    // The old "ambiguous" mark is dropped and set again only if it still holds, so an alias can
    // lose it. The other reasons pile up over time.
    for (const auto& r : old_reasons)
        if (r != "ambiguous") add_reason(reasons, r);
    for (const auto& r : o.reasons) add_reason(reasons, r);
    if (ambiguous) add_reason(reasons, "ambiguous");
    const std::string reasons_text = reasons_json(reasons);

    if (!exists) {
        db->run("INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, confidence, "
                "evidence_count, first_seen, last_seen, active, reasons_json, last_session_uuid) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {heard_key, o.heard, o.canonical_key, o.canonical_name, confidence, evidence, o.when, o.when,
                 static_cast<long long>(active), reasons_text, sql::opt(session_uuid)});
    } else {
        // SQL works out all the SET values from the row as it was, so both tests on last_seen see
        // the old time although the statement also changes it. Newer evidence starts the ageing
        // afresh, older evidence leaves last_seen alone, and an active alias loses its unlearned
        // mark.
        db->run("UPDATE learned_aliases SET heard_text = ?, canonical_name = ?, confidence = ?, evidence_count = ?, "
                "active = ?, reasons_json = ?, last_session_uuid = ?, "
                "opportunity_age = CASE WHEN last_seen IS NULL OR ? > last_seen THEN 0 ELSE opportunity_age END, "
                "last_seen = CASE WHEN last_seen IS NULL OR ? > last_seen THEN ? ELSE last_seen END, "
                "unlearned_at = CASE WHEN ? = 1 THEN NULL ELSE unlearned_at END "
                "WHERE heard_key = ? AND canonical_key = ?",
                {o.heard, o.canonical_name, confidence, evidence, static_cast<long long>(active), reasons_text,
                 sql::opt(session_uuid), o.when, o.when, o.when, static_cast<long long>(active), heard_key,
                 o.canonical_key});
    }
    // The row is already written at this point. A rise of 0.015 or less with the same state is
    // just not worth reporting.
    if (exists && active == old_active && !(confidence > old_confidence + 0.015)) return std::nullopt;
    return update_json(o.heard, o.canonical_name, confidence, active, evidence, reasons);
}

// The tables of the known players, kept while the players stay as they were.
std::shared_ptr<const NameLearningTables> NameLearningMixin::_name_tables() {
    if (name_tables_ && name_tables_generation_ == players_generation) return name_tables_;
    // Read before the names, so a player write that falls into the build makes the next call build
    // again.
    const std::uint64_t generation = players_generation;
    auto tables = std::make_shared<NameLearningTables>();
    NameLearningTables& k = *tables;
    k.names = self().known_names();
    k.index = build_structural_name_index(k.names);
    std::tie(k.first, k.last) = build_component_name_indexes(k.names);
    // Fills the sounds, the structure index, the entries and the shapes in one pass, so that the
    // finders see the same set of players in each of them.
    for (const auto& [player, display] : k.names) {
        k.sounds[player] = sound_key(display);
        std::string structure = structural_name_key(display);
        if (!structure.empty()) k.by_structure[structure].insert(player);
        std::u32string structure32 = decode_utf8(structure);
        const Letters letters = letters_of(structure32);
        k.entries.push_back({player, display, std::move(structure32), letters, halves_shape(display)});
        Known::Shape& shape = k.shapes[player];
        // structure32 was moved into the entry above, so the shape has to read the text from
        // there.
        shape.structure_length = k.entries.back().structure.size();
        shape.structure = letters_of(k.entries.back().structure);
        shape.halves = k.entries.back().halves;
        shape.display = display;
        shape.sound_key = k.sounds[player];
        const std::u32string sound = decode_utf8(k.sounds[player]);
        shape.sound_length = sound.size();
        shape.sound = letters_of(sound);
    }
    name_tables_ = std::move(tables);
    name_tables_generation_ = generation;
    return name_tables_;
}

// Learns aliases from one import in stages. It prepares each try with its open targets, sorts the
// chat events by player and by time, gathers candidate players for each try, weighs the evidence
// for each of them and marks rivals for one heard form. Then it stores the observations, ages the
// proposals that got no support and switches off aliases that clash with a known name. The
// returned updates hold the changed aliases followed by the conflicts.
std::vector<Json> NameLearningMixin::_learn_name_corrections(const std::vector<Event>& events,
                                                             const std::vector<journal_record>& journal,
                                                             const std::optional<std::string>& session_uuid,
                                                             double default_when) {
    // This return and the two below also skip the ageing and the sweep at the end, which then wait
    // for an import that has tries and known players.
    if (journal.empty()) return {};
    const std::vector<journal_expression> expressions = SocialContextDB::_journal_expressions(journal);
    if (expressions.empty()) return {};
    const auto tables = _name_tables();  // held: a player write below may replace the kept ones
    const Known& k = *tables;
    if (k.names.empty()) return {};
    const auto own = self().own_names();

    std::vector<Prepared> prepared;
    // Each Prepared keeps a pointer to its expression, so expressions must stay unchanged until
    // the end of the method.
    prepared.reserve(expressions.size());
    for (const journal_expression& e : expressions) {
        Prepared p(e);
        p.mentions = _canonical_mentions(e.raw, k.index);
        for (const auto& m : _canonical_mentions(e.processed, k.index)) p.mentions.insert(m);
        p.all_target_starts = name_target_starts(e.raw, e.processed, {e.channel, e.explicit_, e.action});
        for (std::size_t s : p.all_target_starts) {
            bool named = false;
            // A target whose first one to four tokens form a known name was heard right, so its
            // offset is not recorded and no alias is sought for it.
            for (std::size_t w = 1; w <= 4 && s + w <= p.raw.size() && !named; ++w)
                named = k.index.count(p.raw.key(s, s + w - 1)) > 0;
            if (!named && s < p.raw.size()) p.target_offsets.insert(p.raw.tokens[s].start);
        }
        for (std::size_t i = 0; i < p.raw.size(); ++i) {
            if (!p.target_offsets.count(p.raw.tokens[i].start)) continue;
            // A token tied to the one before it by a joiner is the tail of a word, so no fuzzy
            // span may start there. The test on last below guards the other end in the same way.
            const bool joined_before = i > 0 && is_joiner(p.raw.gap_after(i - 1));
            for (std::size_t w = 2; w <= 6 && i + w <= p.raw.size(); ++w) {
                const std::size_t last = i + w - 1;
                if (!joined_before && !(last + 1 < p.raw.size() && is_joiner(p.raw.gap_after(last)))) {
                    SpanText t;
                    t.text = p.raw.span(i, last);
                    t.start = p.raw.tokens[i].start;
                    t.end = p.raw.tokens[last].end;
                    t.width = w;
                    const std::u32string key = decode_utf8(structural_name_key(t.text));
                    t.length = key.size();
                    t.letters = letters_of(key);
                    t.halves = exact_half_players(t.text, k.first, k.last);
                    t.splits = split_shapes(t.text);
                    p.span_texts.push_back(std::move(t));
                }
                // The sound runs are taken without the joiner test, since a cut inside a joined
                // word may still sound like the name.
                SoundText t;
                t.text = p.raw.span(i, i + w - 1);
                t.key = sound_key(t.text);
                const std::u32string key = decode_utf8(t.key);
                t.length = key.size();
                t.letters = letters_of(key);
                p.sound_texts.push_back(std::move(t));
            }
        }
        std::vector<std::string> words;
        for (const NameToken& t : _name_token_matches(e.processed)) words.push_back(casefold(t.text));
        const std::size_t lead = _leading_prefix(words);
        bool invite = false, whisper = false;
        // The verb comes from the leading words of the processed line, where a misheard command
        // may already be put right. A whisper word outweighs the others, and a line without any of
        // these words counts as a whisper.
        for (std::size_t i = 0; i < lead; ++i) {
            invite = invite || in_list(words[i], std::array<std::string_view, 4>{"invite", "friend", "player", "players"});
            whisper = whisper || words[i] == "w" || words[i] == "whisper";
        }
        p.target_verb = invite && !whisper ? "invite" : "whisper";
        // Filled with the same text that _target_anchor searches later. If one of the two changes,
        // the other has to follow, or anchors are lost without notice.
        for (std::size_t offset : p.target_offsets)
            for (const auto& player : anchored_candidate_keys(p.target_verb + " " + p.raw.from(offset), k.first, k.last))
                p.anchor_players.insert(player);
        prepared.push_back(std::move(p));
    }

    // The events of each player, in log order; each name's key worked out once.
    std::map<std::string, std::vector<const Event*>> by_player;
    std::vector<const std::string*> event_keys;
    event_keys.reserve(events.size());
    {
        std::unordered_map<std::string_view, const std::string*> key_of;
        for (const Event& ev : events) {
            auto it = key_of.find(ev.name);
            // The pointer to the map key stays valid while more players are added, because
            // std::map never moves its nodes. The views used as keys of key_of point into events,
            // which does not change here.
            if (it == key_of.end()) it = key_of.emplace(ev.name, &by_player.try_emplace(player_key(ev.name)).first->first).first;
            // Runs in step with events, one entry for each, so an index from by_time can be used
            // here directly.
            event_keys.push_back(it->second);
            by_player[*it->second].push_back(&ev);
        }
    }
    const std::vector<const Event*> none;
    // The events by time, for the ones around each try.
    std::vector<std::pair<double, std::size_t>> by_time;
    by_time.reserve(events.size());
    // Removing a friend does not suggest that the player was being addressed, so such an event
    // proposes no candidate. It still stands in the player's own list in by_player.
    for (std::size_t ei = 0; ei < events.size(); ++ei)
        if (events[ei].kind != "friend_removed") by_time.emplace_back(events[ei].when, ei);
    std::sort(by_time.begin(), by_time.end());

    std::vector<OwnLine> own_lines;
    {
        std::unordered_map<std::string_view, bool> is_own;
        for (const Event& ev : events) {
            // Only social channels with a message can hold a line typed by hand.
            if (!ev.channel || !is_social_channel(*ev.channel) || ev.message.empty()) continue;
            auto it = is_own.find(ev.name);
            if (it == is_own.end()) it = is_own.emplace(ev.name, own.count(casefold(ev.name)) > 0).first;
            if (it->second) own_lines.push_back(OwnLine{&ev, false, false, {}});
        }
    }
    // Judges a line at its first use and remembers the result, because the search through the
    // journal is slow. Null means that the line was sent from the journal and so is no sign of a
    // correction by hand.
    const auto own_mentions = [&](OwnLine& l) -> const std::set<std::string>* {
        if (!l.ready) {
            l.ready = true;
            l.counts = !_sent_matches_event(*l.event, journal);
            if (l.counts) l.mentions = _canonical_mentions(l.event->message, k.index);
        }
        return l.counts ? &l.mentions : nullptr;
    };

    std::vector<name_observation> observations;
    std::map<std::string, std::vector<std::pair<std::string, double>>> similar_cache;
    // The other expressions within the retry window of each one, by its own time.
    std::vector<std::vector<std::size_t>> near(prepared.size());
    // Holds two answers for each expression and player: whether a target there is similar in
    // letters, and whether it sounds alike. An empty optional means the question was not asked
    // yet.
    std::map<std::pair<std::size_t, std::string>, std::pair<std::optional<bool>, std::optional<bool>>> fuzzy_memo;
    for (std::size_t ti = 0; ti < prepared.size(); ++ti) {
        const Prepared& tr = prepared[ti];
        // A name needs two tokens, and a try whose targets were all heard right has nothing to
        // learn from.
        if (tr.raw.size() < 2 || tr.target_offsets.empty()) continue;
        const double when = tr.e->time != 0.0 ? tr.e->time : default_when;
        std::vector<std::size_t>& others = near[ti];
        for (std::size_t oi = 0; oi < prepared.size(); ++oi)
            if (oi != ti && std::fabs(prepared[oi].e->time - when) <= VOICE_RETRY_WINDOW_SECONDS) others.push_back(oi);

        // Candidates come from exact halves in the line itself, names in the tries near it, lines
        // typed by hand soon after it, and chat events around it. Other players are not looked at,
        // which keeps the costly comparisons few.
        std::set<std::string> candidates = anchored_candidate_keys(tr.e->raw, k.first, k.last);
        for (std::size_t oi : others) candidates.insert(prepared[oi].mentions.begin(), prepared[oi].mentions.end());
        for (OwnLine& l : own_lines) {
            // Only lines after the try count, as a name typed before it cannot correct it.
            const double d = l.event->when - when;
            if (d < 0.0 || d > MANUAL_RECOVERY_WINDOW_SECONDS) continue;
            if (const auto* m = own_mentions(l)) candidates.insert(m->begin(), m->end());
        }
        // Index 0 is the lowest of its time, so the search lands on the first event that is not
        // before the window.
        for (auto it = std::lower_bound(by_time.begin(), by_time.end(),
                                        std::make_pair(when - SOCIAL_EVIDENCE_WINDOW_SECONDS, std::size_t{0}));
             it != by_time.end() && it->first <= when + SOCIAL_EVIDENCE_WINDOW_SECONDS; ++it)
            if (std::fabs(it->first - when) <= SOCIAL_EVIDENCE_WINDOW_SECONDS) candidates.insert(*event_keys[it->second]);

        for (const std::string& cand : candidates) {
            const auto shape_it = k.shapes.find(cand);
            // A player already named in the raw or the processed line was understood, so nothing
            // about that player was misheard here.
            if (shape_it == k.shapes.end() || tr.mentions.count(cand)) continue;
            const Known::Shape* shape = &shape_it->second;
            const std::string& display = shape->display;

            const auto spans = _target_spans(tr, cand, display, shape);
            const auto anchor = _target_anchor(tr, cand, display, k);
            std::optional<SoundSpan> sound_span;
            // Sound is the fallback: it is searched only when no run of tokens is similar in
            // letters.
            if (spans.empty()) sound_span = _target_sound_span(tr, cand, k, shape);
            if (spans.empty() && !anchor && !sound_span) continue;
            const auto player_events = by_player.find(cand);
            const std::vector<const Event*>& their = player_events == by_player.end() ? none : player_events->second;

            std::string heard;
            double base = 0.0, whole = 0.0;
            bool exact_first = false, exact_last = false;
            std::optional<double> sound;
            // A similar span has first say on the heard form, then a sound match, then the anchor.
            // The anchor branch leaves base at zero, so that case has to earn its confidence from
            // the evidence below.
            if (!spans.empty()) {
                const CandidateSpan& s = spans.front();
                heard = s.heard;
                base = s.confidence;
                whole = s.whole;
                exact_first = s.exact_first;
                exact_last = s.exact_last;
                sound = _name_sound_match(heard, cand, k);
            } else if (sound_span) {
                heard = sound_span->heard;
                // A sound score of 0.9 gives a base of 0.7 + 0.09 = 0.79.
                base = 0.7 + 0.1 * sound_span->score;
                sound = sound_span->score;
            } else {
                heard = anchor->heard;
                whole = anchor->whole;
                exact_first = anchor->side == "first";
                exact_last = anchor->side == "last";
            }
            double similarity = base;
            // What was heard is the exact name of somebody else, so an alias would rename a player
            // who was really meant.
            if (other_player_has(k.by_structure, structural_name_key(heard), cand)) continue;
            const bool sound_only = spans.empty() && sound_span.has_value();
            double confidence = base;
            std::vector<std::string> reasons;
            if (!sound_only) reasons.push_back("name-similarity=" + fixed2(whole));
            if (sound) {
                // A sound match can raise a weak letter similarity but never lowers a good one.
                confidence = std::max(confidence, 0.7 + 0.1 * *sound);
                reasons.push_back("sounds-alike=" + fixed2(*sound));
            }
            if (exact_first) reasons.push_back("first-name-anchor");
            if (exact_last) reasons.push_back("last-name-anchor");
            bool strong = false;

            // Another try that named the player right.
            std::optional<double> retry;
            std::optional<std::size_t> retry_at;
            // The nearest try that names the player decides, be it before or after this one, since
            // the distance carries no sign.
            for (std::size_t oi : others) {
                if (!prepared[oi].mentions.count(cand)) continue;
                const double d = std::fabs(prepared[oi].e->time - when);
                if (!retry || d < *retry) {
                    retry = d;
                    retry_at = oi;
                }
            }
            if (retry) {
                confidence = _boost_confidence(confidence, *retry <= 20.0 ? 0.55 : 0.35);
                reasons.push_back("canonical-retry=" + whole_seconds(*retry) + "s");
                strong = true;
                // The same channel makes it more likely that the second try repeats the first. A
                // try without a channel gets no such bonus.
                if (tr.e->channel && tr.e->channel == prepared[*retry_at].e->channel) {
                    confidence = _boost_confidence(confidence, 0.15);
                    reasons.push_back("same-intent");
                }
            }

            // Other tries at a similar or alike-sounding target.
            int fuzzy = 0;
            for (std::size_t oi : others) {
                const Prepared& other = prepared[oi];
                // A try whose targets were all heard right has no misheard form to compare.
                if (other.target_offsets.empty()) continue;
                // The same expression is asked about the same player by every try near it.
                auto& [similar, alike] = fuzzy_memo[{oi, cand}];
                if (!similar) similar = !_target_spans(other, cand, display, shape).empty();
                if (*similar) {
                    ++fuzzy;
                    continue;
                }
                // Tries that merely sound alike count only when this try sounds like the player
                // too.
                if (!sound) continue;
                if (!alike) alike = _target_sound_span(other, cand, k, shape).has_value();
                if (*alike) ++fuzzy;
            }
            if (fuzzy > 0) {
                // One such try boosts by 0.25 and two by 0.30; from three on it stays at 0.35, so
                // mishearing a name over and over cannot prove it alone.
                confidence = _boost_confidence(confidence, std::min(0.35, 0.2 + 0.05 * fuzzy));
                reasons.push_back("fuzzy-retries=" + std::to_string(fuzzy));
            }

            // A line the player typed by hand naming the player.
            std::optional<double> manual;
            for (OwnLine& l : own_lines) {
                const double d = l.event->when - when;
                if (d < 0.0 || d > MANUAL_RECOVERY_WINDOW_SECONDS) continue;
                const auto* m = own_mentions(l);
                // The soonest line typed by hand that names the player is the one that counts.
                if (m && m->count(cand) && (!manual || d < *manual)) manual = d;
            }
            if (manual) {
                confidence = _boost_confidence(confidence, 0.6);
                // A second boost on top of the first rewards speed: a line typed within 20 seconds
                // is a clearer correction than one a minute later.
                confidence = _boost_confidence(confidence, *manual <= 20.0 ? 0.2 : *manual <= 60.0 ? 0.14 : 0.08);
                reasons.push_back("manual-recovery=" + whole_seconds(*manual) + "s");
                strong = true;
            }

            // The player's strongest chat-log event around the try.
            const Event* nearby = nullptr;
            double nearby_weight = 0.0, nearby_distance = 0.0;
            std::optional<double> follow_up;
            for (const Event* e : their) {
                const Event& ev = *e;
                const double d = std::fabs(ev.when - when);
                if (d > SOCIAL_EVIDENCE_WINDOW_SECONDS) continue;
                // Tracked apart from the strongest event: the soonest event of these kinds matters
                // below even if another one weighs more.
                if (in_list(ev.kind, NAME_SOUND_SWITCH_KINDS) && (!follow_up || d < *follow_up)) follow_up = d;
                const double weight = event_strength(ev.kind, sound_only) * distance_weight(d);
                // The strongest event alone counts and the weights are not added up, so a busy
                // chat does not pile up into proof. Of two equal ones the earlier in the log
                // stays.
                if (weight > 0.0 && weight > nearby_weight) {
                    nearby = &ev;
                    nearby_weight = weight;
                    nearby_distance = d;
                }
            }
            if (nearby) {
                confidence = _boost_confidence(confidence, nearby_weight);
                reasons.push_back("nearby-" + nearby->kind + "=" + whole_seconds(nearby_distance) + "s");
                if (in_list(nearby->kind, DISTINCTIVE_DIRECT_EVENTS) && nearby_distance <= 60.0) strong = true;
            }

            if (sound) {
                // A retry or a line typed by hand serves as a follow-up too, and the soonest of
                // the three is used.
                if (retry && (!follow_up || *retry < *follow_up)) follow_up = retry;
                if (manual && (!follow_up || *manual < *follow_up)) follow_up = manual;
                // A quick follow-up makes the sound match strong, which lets _upsert_learned_alias
                // activate it at the first try.
                if (follow_up && *follow_up <= NAME_SOUND_QUICK_SECONDS) {
                    confidence = std::max(confidence, CORRECTION_ACTIVE_CONFIDENCE);
                    strong = true;
                    reasons.push_back("sound-alike-quick-follow-up");
                } else if (follow_up) {
                    confidence = std::max(confidence, CORRECTION_ACTIVE_CONFIDENCE);
                    reasons.push_back("sound-alike-follow-up");
                    // Sound alone with a late follow-up reaches the active limit but not as strong
                    // evidence, so unless its confidence is high enough for immediate use, a
                    // second try has to confirm it.
                    if (sound_only) strong = false;
                } else if (sound_only) {
                    strong = false;
                    // Without a follow-up or a nearby event, sound alone is no evidence. Clearing
                    // it makes the test further down pass over this player, unless an anchor found
                    // support.
                    if (!nearby) sound.reset();
                }
            }

            std::optional<std::string> anchor_reason;
            // An exact half of a distinctive name can carry an alias by itself, but only with
            // support close in time. A retry is preferred as the reason, then a line typed by
            // hand, then a chat event.
            if (anchor) {
                if (retry && *retry <= DISTINCTIVE_ANCHOR_WINDOW_SECONDS) {
                    anchor_reason = "canonical-retry";
                } else if (manual && *manual <= DISTINCTIVE_ANCHOR_WINDOW_SECONDS) {
                    anchor_reason = "manual-recovery";
                } else {
                    for (const Event* e : their) {
                        const Event& ev = *e;
                        if (std::fabs(ev.when - when) > DISTINCTIVE_ANCHOR_WINDOW_SECONDS) continue;
                        // A direct event ends the search. A presence event is only noted, and a
                        // direct one later in the list still replaces it.
                        if (in_list(ev.kind, DISTINCTIVE_DIRECT_EVENTS)) {
                            anchor_reason = ev.kind;
                            break;
                        }
                        if (in_list(ev.kind, DISTINCTIVE_PRESENCE_EVENTS)) anchor_reason = ev.kind + "+attempt";
                    }
                }
                // The alias now rests on the anchor, so its span replaces the one chosen before.
                // The similarity belongs to the old span and is worked out again, and the new form
                // gets the same check against other players' names.
                if (anchor_reason && heard != anchor->heard) {
                    heard = anchor->heard;
                    const auto s = name_alias_similarity(heard, display);
                    similarity = s ? s->confidence : 0.0;
                    if (other_player_has(k.by_structure, structural_name_key(heard), cand)) anchor_reason.reset();
                }
            }
            if (anchor_reason) {
                confidence = std::max(confidence, CORRECTION_ACTIVE_CONFIDENCE);
                strong = true;
                reasons.push_back("distinctive-" + anchor->side + "-name=" + *anchor_reason);
            } else if (spans.empty() && !sound) {
                continue;
            }
            // Weaker guesses are not stored at all, not even as inactive proposals.
            if (confidence < CORRECTION_CANDIDATE_CONFIDENCE) continue;
            auto similar = similar_cache.find(heard);
            if (similar == similar_cache.end())
                similar = similar_cache.emplace(heard, similar_players(heard, k.entries, k.first, k.last)).first;
            // Compares by similarity and not by confidence. The boosts say what happened around
            // the try, not how closely the heard form resembles this player and not another.
            const bool ambiguous = ambiguous_among(heard, cand, similarity, k.by_structure, similar->second);
            // The time is that of the try, not of the import, and the checks for new evidence and
            // for penalties rely on that.
            observations.push_back({heard, cand, display, confidence, reasons, when, strong, ambiguous});
        }
    }

    // Players competing for one heard form.
    std::map<std::string, std::vector<std::size_t>> groups;
    // Observations are grouped by alias_key, the same key the stored rows use, so forms that would
    // share a key compete with each other.
    for (std::size_t i = 0; i < observations.size(); ++i) groups[alias_key(observations[i].heard)].push_back(i);
    std::vector<Json> updates;
    std::set<std::pair<std::string, std::string>> observed;
    for (auto& [key, members] : groups) {
        std::map<std::string, double> best;
        for (std::size_t i : members) {
            auto [it, fresh] = best.emplace(observations[i].canonical_key, observations[i].confidence);
            if (!fresh) it->second = std::max(it->second, observations[i].confidence);
        }
        if (best.size() >= 2) {
            std::vector<double> top;
            for (const auto& [player, c] : best) top.push_back(c);
            // Sorting through the reverse iterators puts the highest value first.
            std::sort(top.rbegin(), top.rend());
            // Best confidences of 0.90 and 0.86 are too close, so all observations of the group
            // become ambiguous, the leader's too. With 0.90 and 0.80 none is marked here.
            if (top[1] >= top[0] - 0.05)
                for (std::size_t i : members) observations[i].ambiguous = true;
        }
        // Oldest first, because the upsert counts only tries later than the last one seen. Tries
        // at 100 and 160 seconds then give two pieces of evidence; in reverse order the one at 100
        // would be lost.
        std::stable_sort(members.begin(), members.end(),
                         [&](std::size_t a, std::size_t b) { return observations[a].when < observations[b].when; });
        for (std::size_t i : members) {
            // Noted before the upsert and whatever it returns: a pair seen in this import must not
            // be aged below, even if its row did not change.
            observed.emplace(key, observations[i].canonical_key);
            if (auto u = _upsert_learned_alias(observations[i], session_uuid, &k.by_structure)) updates.push_back(std::move(*u));
        }
    }

    // Ageing runs after the upserts so that it knows which pairs had support. The sweep comes last
    // and thus also checks the aliases that were just activated.
    _age_name_proposals(expressions, k.index, observed);
    for (Json& u : _sweep_known_name_conflicts(k.names, k.by_structure)) updates.push_back(std::move(u));
    return updates;
}

// Lowers the confidence of inactive aliases when their player's name was used at a target and the
// alias was not heard. The watermark in the meta table marks the newest expression already
// counted, so one that is imported twice ages nothing twice.
void NameLearningMixin::_age_name_proposals(const std::vector<journal_expression>& expressions,
                                            const std::map<std::string, std::string, std::less<>>& index,
                                            const std::set<std::pair<std::string, std::string>>& observed) {
    double watermark = 0.0;
    if (const auto text = get_meta(NAME_USES_COUNTED_META)) {
        if (const auto parsed = parse_json(*text); parsed && parsed->is_number()) watermark = parsed->get<double>();
        // An infinite or undefined watermark would block or upset the comparison with each later
        // time, so counting starts again from zero.
        if (!std::isfinite(watermark)) watermark = 0.0;
    }
    std::map<std::string, long long> uses;
    double newest = watermark;
    for (const journal_expression& e : expressions) {
        // Strictly later, so the expression that set the watermark is not counted again.
        if (!(e.time > watermark)) continue;
        newest = std::max(newest, e.time);
        for (const auto& [player, n] : _name_target_uses(e, index)) uses[player] += n;
    }
    for (const auto& [player, n] : uses) {
        struct Row {
            std::string heard_key, heard_text, name;
            double confidence;
            long long age;
        };
        std::vector<Row> rows;
        auto st = db->query("SELECT heard_key, heard_text, canonical_name, confidence, opportunity_age "
                            "FROM learned_aliases WHERE canonical_key = ? AND active = 0",
                            {player});
        // The rows are collected before any of them is updated, so the writes do not run while the
        // query on the same table is still stepping.
        while (st.step())
            rows.push_back({st.get_text("heard_key"), st.get_text("heard_text"), st.get_text("canonical_name"),
                            st.opt_double("confidence").value_or(0.0), st.opt_int("opportunity_age").value_or(0)});
        for (const Row& r : rows) {
            if (observed.count({r.heard_key, player})) continue;
            // A mapping that carries a flag is settled and does not fade.
            if (self().mapping_flag("name", structural_name_key(r.heard_text), r.name)) continue;
            const long long age = r.age + n;
            // The stored confidence already contains the decay up to the old age, so that factor
            // is divided out before the new one is applied. Going from age 0 to 2 and then to 5
            // ends at the same value as going to 5 at once, however the uses are spread over
            // imports.
            const double confidence =
                std::max(0.0, r.confidence * _candidate_decay_factor(static_cast<double>(age)) /
                                  _candidate_decay_factor(static_cast<double>(r.age)));
            db->run("UPDATE learned_aliases SET opportunity_age = ?, confidence = ? WHERE heard_key = ? AND "
                    "canonical_key = ?",
                    {age, confidence, r.heard_key, player});
        }
    }
    // Written only when it moves forward, so importing an old journal cannot set it back and have
    // uses counted twice.
    if (newest > watermark) set_meta(NAME_USES_COUNTED_META, format_float(newest));
}

// by: the known players by structural key, as the name tables hold them.
std::vector<Json> NameLearningMixin::_sweep_known_name_conflicts(const std::map<std::string, std::string>& known,
                                                                 const StructureIndex& by) {
    struct Row {
        long long rowid;
        std::string heard, player;
    };
    // The clashing rows are gathered first and switched off in a second loop, which keeps the
    // updates out of the running query.
    std::vector<Row> off;
    auto st = db->query("SELECT rowid, heard_text, canonical_key FROM learned_aliases WHERE active = 1 ORDER BY rowid");
    while (st.step()) {
        Row r{st.get_int("rowid"), st.get_text("heard_text"), st.get_text("canonical_key")};
        // An alias can come to clash after it was learned, when a player with exactly the heard
        // name becomes known.
        if (conflicts_with_known(by, structural_name_key(r.heard), r.player)) off.push_back(std::move(r));
    }
    std::vector<Json> updates;
    for (const Row& r : off) {
        db->run("UPDATE learned_aliases SET active = 0 WHERE rowid = ?", {r.rowid});
        const auto name = known.find(r.player);
        // The zero confidence and evidence stand in the report only; the row keeps its own values
        // and loses just its active state. If the player is no longer known, the key serves as the
        // name.
        updates.push_back(
            update_json(r.heard, name != known.end() ? name->second : r.player, 0.0, false, 0, {NAME_CONFLICT_REASON}));
    }
    return updates;
}

}  // namespace nim
