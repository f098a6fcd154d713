/*
 * Builds the fixed tables that turn spoken phrases into game slash commands, key presses, social
 * actions and channel names, along with the helper that keeps phrases in insertion order. A single
 * build step fills the tables and command_tables() hands out the one shared, constant result. The
 * order inside that step matters: later tables are derived from earlier ones, and the full emote
 * table is copied before phrases are taken out of the bare one. The sets for the learning service
 * come near the end, because they collect commands and phrases from the finished tables.
 */
#include "nim_commands.hpp"

#include <algorithm>
#include <stdexcept>

#include "nim_text.hpp"
#include "nim_utf8.hpp"

namespace nim {

// Overwrites the value when the key is already there and leaves the entry at its old position, so
// iteration follows the order in which keys were first added. index_ holds the position of a key
// in entries_, and the two must change together.
void PhraseTable::set(const std::string& key, const std::string& value) {
    const auto it = index_.find(key);
    if (it != index_.end()) {
        entries_[it->second].second = value;
        return;
    }
    // The size is read before the append, which makes it the position the new entry is about to
    // get. Swapping these two lines would store an index one too high.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, value);
}

// Returns false and changes nothing when the key is absent, so callers may erase phrases that were
// never added. Must not be called while iterating over the same table, since the entries move.
bool PhraseTable::erase(std::string_view key) {
    const auto it = index_.find(std::string(key));
    if (it == index_.end()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
    // Removing an entry shifts the later ones down by one, which makes their stored positions
    // wrong. The index is therefore rebuilt from scratch, so an erase costs time proportional to
    // the table size.
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    return true;
}

// Null means the phrase is unknown. The pointer leads into entries_, so do not keep it across a
// later set or erase, which can move or remove the entry.
const std::string* PhraseTable::find(std::string_view key) const {
    const auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// Several phrases may share one command, and the set folds those duplicates together. The result
// is in sorted order, not table order.
std::set<std::string> PhraseTable::values() const {
    std::set<std::string> out;
    for (const auto& [k, v] : entries_) out.insert(v);
    return out;
}

// This is the inside of a character class without its brackets, so it can be embedded in a larger
// class. The hyphen is escaped to stand for itself instead of forming a range; the \x{...} escapes
// are the ellipsis, the two long dashes and the curly double quotes.
const char* const WORD_SEPARATORS =
    "\\s.,:;!?\\x{2026}\\-\\x{2013}\\x{2014}\"\\x{201C}\\x{201D}";

// Matches a run of one or more separators, so the comma and space in "invite, Bob" count as a
// single gap. It never matches an empty gap.
std::string SEP() { return std::string("[") + WORD_SEPARATORS + "]+"; }

// Turns phrases into one alternation such as "add\s+friend|friend". The result carries no group of
// its own, so a caller that appends anything must wrap it in (?:...), or the last alternative
// alone would take the suffix.
std::string _social_prefix_regex(const std::vector<std::string>& phrases) {
    std::vector<std::string> sorted = phrases;
    // Regex alternation takes the first alternative that works, so longer phrases have to come
    // first. With "invite" ahead of "invite to party", the text "invite to party Bob" would yield
    // the name "to party Bob" instead of "Bob". Length is counted in characters, not bytes, and
    // ties keep their given order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return utf8_length(a) > utf8_length(b);
    });
    std::string out;
    for (const auto& phrase : sorted) {
        if (!out.empty()) out += '|';
        std::string alt;
        // Words are escaped one by one and joined with \s+, so regex characters in a phrase stay
        // literal and extra spaces between spoken words still match.
        for (const auto& word : py_split(phrase)) {
            if (!alt.empty()) alt += "\\s+";
            alt += regex_escape(word);
        }
        out += alt;
    }
    return out;
}

namespace {

using Rows = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Fills the tables from top to bottom, and many steps read what an earlier step wrote. When adding
// a phrase, put it in the source rows above the derived tables, otherwise the derived sets will
// miss it.
CommandTables build() {
    CommandTables t;

    // Utility commands: base phrases, further phrasings, then the raid-marker phrases.
    const Rows base = {
        {"/invite", {"invite"}},
        {"/requestinvite", {"request invite"}},
        {"/script C_PartyInfo.LeaveParty()", {"leave party", "disband party"}},
        {"/friend", {"friend"}},
        {"/trade", {"trade"}},
        {"/inspect", {"inspect"}},
        {"/duel", {"duel"}},
        {"/follow", {"follow"}},
        {"/readycheck", {"ready check"}},
        {"/roll", {"roll"}},
        {"/reload", {"reload"}},
        {"/dismount", {"dismount"}},
        {"/leavevehicle", {"leave vehicle"}},
        {"/raidinfo", {"raid info"}},
        {"/afk", {"afk"}},
        {"/dnd", {"dnd"}},
        {"/logout", {"logout"}},
    };
    // Marker commands appear here only in their "set ... marker" and clearing forms. The short
    // forms such as "skull marker" are generated further down from the marker names.
    const Rows further = {
        {"/invite", {"invite player", "invite target", "invite targeted player", "invite current target",
                     "invite selected player", "invite selected target", "send party invite",
                     "party invite target"}},
        {"/requestinvite", {"request party invite", "request group invite", "ask for invite"}},
        {"/script C_PartyInfo.LeaveParty()", {"leave group", "exit party", "exit group"}},
        {"/friend", {"add friend", "friend target", "add targeted player"}},
        {"/trade", {"start trade", "trade target", "trade with target"}},
        {"/inspect", {"inspect player", "inspect target", "inspect targeted player"}},
        {"/duel", {"start duel", "start a duel", "duel target", "duel player"}},
        {"/follow", {"follow target", "follow player", "follow targeted player"}},
        {"/readycheck", {"start ready check", "check readiness"}},
        {"/roll", {"roll dice", "random roll", "do a roll"}},
        {"/reload", {"reload ui", "reload interface"}},
        {"/dismount", {"leave mount", "exit mount", "get off mount"}},
        {"/leavevehicle", {"exit vehicle", "get out of vehicle"}},
        {"/raidinfo", {"show raid info", "show lockouts"}},
        {"/afk", {"go afk", "set afk"}},
        {"/dnd", {"set dnd", "do not disturb", "set do not disturb"}},
        {"/logout", {"log out", "logout character"}},
        {"/tm 8", {"set skull marker"}},
        {"/tm 7", {"set cross marker"}},
        {"/tm 6", {"set square marker"}},
        {"/tm 5", {"set moon marker"}},
        {"/tm 4", {"set triangle marker"}},
        {"/tm 3", {"set diamond marker"}},
        {"/tm 2", {"set circle marker"}},
        {"/tm 1", {"set star marker"}},
        {"/tm 0", {"clear target marker", "remove raid marker"}},
    };
    // Adds a phrase only if no earlier row claimed it, the reverse of PhraseTable::set, which
    // overwrites. This is why the base rows go in before the further phrasings: on a clash the
    // base command stays.
    auto add_new = [](PhraseTable& table, const Rows& rows) {
        for (const auto& [command, phrases] : rows)
            for (const auto& phrase : phrases)
                if (!table.contains(phrase)) table.set(phrase, command);
    };
    add_new(t.WOW_UTILITY_VOICE_ACTIONS, base);
    add_new(t.WOW_UTILITY_VOICE_ACTIONS, further);

    t.RAID_MARKER_WORDS = {"mark", "marker"};
    for (const auto& [name, command] : std::vector<std::pair<std::string, std::string>>{
             {"skull", "/tm 8"}, {"cross", "/tm 7"}, {"square", "/tm 6"}, {"moon", "/tm 5"},
             {"triangle", "/tm 4"}, {"diamond", "/tm 3"}, {"circle", "/tm 2"}, {"star", "/tm 1"},
             {"remove", "/tm 0"}, {"clear", "/tm 0"}})
        t.RAID_MARKER_NAMES.set(name, command);
    // Combines the names and the two marker words in both orders. "skull" gives "mark skull",
    // "skull mark", "marker skull" and "skull marker", all for /tm 8; ten names give 40 phrases.
    for (const auto& [name, command] : t.RAID_MARKER_NAMES)
        for (const auto& word : t.RAID_MARKER_WORDS) {
            t.RAID_MARKER_PHRASES.set(word + " " + name, command);
            t.RAID_MARKER_PHRASES.set(name + " " + word, command);
        }
    // The generated phrases join the utility table last and yield to a phrase already listed there
    // by hand.
    for (const auto& [phrase, command] : t.RAID_MARKER_PHRASES)
        if (!t.WOW_UTILITY_VOICE_ACTIONS.contains(phrase)) t.WOW_UTILITY_VOICE_ACTIONS.set(phrase, command);

    // Emotes.
    t.WOW_SIMPLE_EMOTES = {
        "go", "jk", "no", "arm", "awe", "beg", "bow", "brb", "bye", "cry", "eat", "eye", "hug",
        "map", "moo", "nod", "oom", "pat", "pet", "sad", "shy", "sit", "tap", "bark", "bite",
        "bonk", "brow", "burp", "calm", "chug", "clap", "cold", "ding", "duck", "fart", "fear",
        "flex", "flop", "gasp", "gaze", "grin", "hail", "hiss", "idea", "kiss", "lean", "lick",
        "look", "lost", "love", "luck", "meow", "mock", "moon", "oops", "peer", "pity", "poke",
        "pout", "pray", "purr", "rasp", "read", "roar", "rofl", "rude", "sexy", "shoo", "sigh",
        "sing", "slap", "snap", "snub", "spit", "talk", "veto", "wait", "warn", "wave", "wink",
        "woot", "work", "yawn", "agree", "amaze", "angry", "blame", "blank", "bleed", "blink",
        "blush", "bored", "charm", "cheer", "cough", "crack", "dance", "doubt", "drink", "drool",
        "enemy", "faint", "flirt", "frown", "glare", "gloat", "going", "greet", "groan", "growl",
        "happy", "hello", "hurry", "kneel", "laugh", "mercy", "mourn", "offer", "panic", "pinch",
        "plead", "point", "proud", "pulse", "punch", "raise", "ready", "scoff", "scold", "scowl",
        "shout", "shrug", "silly", "sleep", "smack", "smile", "smirk", "snarl", "sneak", "sniff",
        "snort", "spoon", "stand", "stare", "sweat", "talkq", "taunt", "tease", "thank", "think",
        "tired", "train", "truce", "whine", "absent", "beckon", "boggle", "bounce", "breath",
        "cackle", "charge", "cringe", "cuddle", "fidget", "giggle", "glower", "grovel", "guffaw",
        "healme", "helpme", "hiccup", "hungry", "huzzah", "insult", "lavish", "listen", "mutter",
        "object", "ponder", "pounce", "regret", "ruffle", "salute", "scared", "search", "shifty",
        "shimmy", "shiver", "signal", "sneeze", "soothe", "squeal", "talkex", "tickle", "violin",
        "applaud", "bashful", "chicken", "chuckle", "comfort", "commend", "curious", "curtsey",
        "eyebrow", "jealous", "laydown", "massage", "nervous", "promise", "puzzled", "retreat",
        "revenge", "scratch", "shudder", "silence", "snicker", "thirsty", "twiddle", "victory",
        "welcome", "whistle", "backpack", "brandish", "confused", "disagree", "facepalm",
        "followme", "golfclap", "headache", "highfive", "holdhand", "incoming", "nosepick",
        "openfire", "rolleyes", "threaten", "apologize", "challenge", "coverears", "crossarms",
        "embarrass", "encourage", "impressed", "introduce", "shakefist", "surprised", "surrender",
        "badfeeling", "suspicious", "magnificent", "mountspecial"};
    // A simple emote word is its own command, so "wave" becomes "/wave". A word whose command has
    // a different name belongs in the alias rows below.
    for (const auto& word : t.WOW_SIMPLE_EMOTES) t.WOW_EMOTE_VOICE_ACTIONS.set(word, "/" + word);
    const Rows aliases = {
        {"/angry", {"mad"}},
        {"/apologize", {"sorry"}},
        {"/applaud", {"applause", "bravo"}},
        {"/backpack", {"pack"}},
        {"/badfeeling", {"bad", "bad feeling"}},
        {"/bleed", {"blood"}},
        {"/bonk", {"doh"}},
        {"/burp", {"belch"}},
        {"/bye", {"goodbye", "farewell"}},
        {"/chicken", {"flap", "strut"}},
        {"/crack", {"knuckles"}},
        {"/cry", {"sob", "weep"}},
        {"/eat", {"chew", "feast"}},
        {"/fidget", {"impatient"}},
        {"/flex", {"strong"}},
        {"/brb", {"be right back"}},
        {"/followme", {"follow me"}},
        {"/frown", {"disappointed", "disappointment"}},
        {"/greet", {"greetings"}},
        {"/grin", {"wicked", "wickedly"}},
        {"/grovel", {"peon"}},
        {"/happy", {"glad", "yay"}},
        {"/healme", {"heal me"}},
        {"/hello", {"hi"}},
        {"/helpme", {"help me"}},
        {"/highfive", {"high five"}},
        {"/holdhand", {"hold hand", "hold hands"}},
        {"/hungry", {"food", "pizza"}},
        {"/incoming", {"inc"}},
        {"/kiss", {"blow"}},
        {"/laugh", {"lol"}},
        {"/lavish", {"praise"}},
        {"/laydown", {"lay", "lie", "lie down", "lay down"}},
        {"/nod", {"yes"}},
        {"/nosepick", {"pick"}},
        {"/object", {"objection", "hold it"}},
        {"/oom", {"out of mana"}},
        {"/openfire", {"open fire"}},
        {"/raise", {"volunteer"}},
        {"/ready", {"rdy"}},
        {"/retreat", {"flee"}},
        {"/roar", {"rawr"}},
        {"/rolleyes", {"eye roll", "roll eyes", "roll my eyes"}},
        {"/scratch", {"cat", "catty"}},
        {"/shakefist", {"fist", "shake fist"}},
        {"/shoo", {"pest"}},
        {"/shout", {"holler"}},
        {"/silence", {"shush"}},
        {"/talkex", {"excited"}},
        {"/talkq", {"question"}},
        {"/thank", {"thanks", "thank you", "ty"}},
        {"/threaten", {"doom", "threat", "wrath"}},
        {"/congrats", {"congrats", "congratulate", "congratulations"}},
        {"/luck", {"good luck"}}};
    // These go in with set, so an alias spelled like a simple emote word would replace that word's
    // command. /congrats is reached through its aliases alone, as it is not among the simple
    // words.
    for (const auto& [command, phrases] : aliases)
        for (const auto& phrase : phrases) t.WOW_EMOTE_VOICE_ACTIONS.set(phrase, command);
    // The copy must be taken before the erasures below. It keeps the full emote vocabulary, which
    // the explicit phrases and the learning sets need even for words that lose their bare form.
    t.WOW_EMOTE_ALL_ACTIONS = t.WOW_EMOTE_VOICE_ACTIONS;
    // Both orders are stored, so "hello emote" and "emote hello" give /hello. Reading from the
    // full copy keeps these forms working after "hello" alone has been erased.
    for (const auto& [phrase, command] : t.WOW_EMOTE_ALL_ACTIONS) {
        t.WOW_EMOTE_EXPLICIT_ACTIONS.set(phrase + " emote", command);
        t.WOW_EMOTE_EXPLICIT_ACTIONS.set("emote " + phrase, command);
    }
    // Rows hold a key, a label and the words. A word listed here stops being a bare emote, and it
    // must be spelled exactly as in the emote table for the erasure to find it.
    t.EMOTE_WORD_CATEGORIES = {
        {"greetings", "Greetings", {"hello", "hi", "greetings", "welcome", "bye", "goodbye", "farewell"}},
        {"politeness", "Politeness",
         {"thank", "thanks", "thank you", "ty", "congrats", "congratulations", "sorry", "good luck", "luck",
          "bravo"}},
        {"feelings", "Feelings",
         {"happy", "glad", "yay", "mad", "love", "confused", "curious", "disappointed", "disappointment",
          "excited", "impatient", "cold", "hungry", "food", "pizza", "lol", "oops", "doh", "sob", "wicked",
          "strong", "bad", "bad feeling", "shudder"}},
        {"everyday", "Everyday words",
         {"yes", "no", "agree", "disagree", "go", "going", "wait", "look", "listen", "lost", "ready", "rdy",
          "hurry", "question", "mercy", "object", "objection", "hold it", "offer", "warn", "calm", "shush",
          "volunteer", "pick", "blow", "lie", "lay", "lie down", "lay down", "cat", "pest", "peon", "praise",
          "rawr", "blood", "flee", "high five", "hold hand", "hold hands", "beckon", "moo"}},
        {"callouts", "Group callouts",
         {"incoming", "inc", "enemy", "oom", "out of mana", "retreat", "heal me", "help me", "follow me",
          "open fire", "be right back", "brb"}},
    };
    for (const auto& category : t.EMOTE_WORD_CATEGORIES)
        for (const auto& word : category.words) t.WOW_EXPLICIT_ONLY_EMOTE_TRIGGERS.insert(word);
    // Ordinary speech words such as "yes" or "wait" leave the bare table here and trigger an emote
    // only together with the word "emote". The loop runs over the trigger set, not the table being
    // changed.
    for (const auto& phrase : t.WOW_EXPLICIT_ONLY_EMOTE_TRIGGERS) t.WOW_EMOTE_VOICE_ACTIONS.erase(phrase);
    // "moon" is both a simple emote and a marker name, so the bare emote gives way; "emote moon"
    // still reaches /moon. The other marker names are not emote phrases, and erasing them does
    // nothing.
    for (const auto& [name, command] : t.RAID_MARKER_NAMES) t.WOW_EMOTE_VOICE_ACTIONS.erase(name);
    t.EMOTE_MARKER_ALIASES = {"emote"};

    // Keys and clipboard.
    for (const char* word : {"control", "controls", "ctrl"})
        for (const char* letter : {"c", "v", "x", "z", "y", "a"})
            t.VOICE_KEY_ACTIONS.set(std::string(word) + " " + letter, "CTRL+" + ascii_upper(letter));
    // These three paste phrases are kept in a set of their own and then taken out of the key
    // table, so a phrase is never in both. Of the 18 generated key phrases, 15 remain.
    t.VOICE_CLIPBOARD_ACTIONS = {"ctrl v", "control v", "controls v"};
    for (const auto& phrase : t.VOICE_CLIPBOARD_ACTIONS) t.VOICE_KEY_ACTIONS.erase(phrase);
    // CTRL+V is listed although no phrase in the key table leads to it any more, because the paste
    // phrases were moved to the clipboard set. The list is written out by hand and does not follow
    // changes to the key table.
    t.LEARNABLE_KEY_ACTIONS = {"CTRL+C", "CTRL+V", "CTRL+X", "CTRL+Z", "CTRL+Y", "CTRL+A"};

    // Pairing the Steam Deck link.
    t.COMPANION_PAIR_ACTIONS = {"pair pc", "pair my pc", "pair with pc", "pair computer", "companion pair",
                                "pair companion", "pair the computer", "pair companion app",
                                "pair the companion", "pair with computer", "pair with companion",
                                "pair with my computer", "pair with the companion", "pair with my pc",
                                "pair my computer"};
    // The spellings "un pair companion" and "un-pair companion" cover the verb being transcribed
    // as two words or with a hyphen.
    t.COMPANION_UNPAIR_ACTIONS = {"unpair pc", "unpair my pc", "unpair computer", "forget companion",
                                  "unpair companion", "un pair companion", "un-pair companion",
                                  "unpair my computer", "unpair the computer", "forget the companion",
                                  "unpair companion app", "unpair the companion"};

    // Friend and invite.
    t.FRIEND_PREFIXES = {"friend", "add friend", "add a friend", "add as friend", "add as a friend",
                         "add to friends", "add to friend list", "add to friends list", "add to my friends",
                         "add to my friend list", "add to my friends list"};
    t.INVITE_PREFIXES = {"invite", "party invite", "group invite", "send invite", "send an invite",
                         "send party invite", "send a party invite", "send group invite", "send a group invite",
                         "invite to party", "invite to the party", "invite to group", "invite to the group"};
    // The same prefixes serve twice: alone they map straight to the command here, and followed by
    // a name they feed the last two patterns below. A new prefix added to the list gets both uses.
    for (const auto& p : t.FRIEND_PREFIXES) t.SOCIAL_ACTION_BARE_PHRASES.set(p, "/friend");
    for (const auto& p : t.INVITE_PREFIXES) t.SOCIAL_ACTION_BARE_PHRASES.set(p, "/invite");
    // Accepts an optional article and an optional "party" or "group", as in "send invite to" or
    // "send a party invite to". It is plain pattern text, so it can be extended with a name group.
    t.SEND_INVITE_TO = R"(send\s+(?:(?:a|an)\s+)?(?:(?:party|group)\s+)?invite\s+to)";
    // The patterns carry no anchors, so whether the whole text has to match is decided where they
    // are applied. The name is always in the group called "name".
    const auto named = [](const std::string& p, const char* command) {
        return NamedSocialPattern{Regex(p, Regex::IGNORECASE), command};
    };
    // The patterns are listed from specific to general, and trying them in this order matters.
    // "send invite to Bob" gives "Bob" through the send pattern, while the last one would accept
    // the prefix "send invite" and return "to Bob".
    t.SOCIAL_ACTION_NAMED_PATTERNS.push_back(
        named(R"(add\s+(?P<name>.+?)\s+(?:as\s+)?(?:(?:a|an|my)\s+)?friend)", "/friend"));
    t.SOCIAL_ACTION_NAMED_PATTERNS.push_back(
        named(R"(add\s+(?P<name>.+?)\s+to\s+(?:my\s+)?friends?(?:\s+list)?)", "/friend"));
    // The lazy name stops at the first "to" that leads into the party or group words, so "invite
    // Bob to the party" gives "Bob". The general invite pattern would capture "Bob to the party".
    t.SOCIAL_ACTION_NAMED_PATTERNS.push_back(
        named(R"(invite\s+(?P<name>.+?)\s+to\s+(?:(?:the|my|our)\s+)?(?:party|group))", "/invite"));
    t.SOCIAL_ACTION_NAMED_PATTERNS.push_back(named(t.SEND_INVITE_TO + R"(\s+(?P<name>.+))", "/invite"));
    // The group around the alternation is required; without it the name part would belong to the
    // last prefix only. The greedy name takes the rest of the text, including any trailing words.
    t.SOCIAL_ACTION_NAMED_PATTERNS.push_back(
        named("(?:" + _social_prefix_regex(t.FRIEND_PREFIXES) + R"()\s+(?P<name>.+))", "/friend"));
    t.SOCIAL_ACTION_NAMED_PATTERNS.push_back(
        named("(?:" + _social_prefix_regex(t.INVITE_PREFIXES) + R"()\s+(?P<name>.+))", "/invite"));
    // Entries are lower case, while the patterns above ignore case and capture the name as it was
    // written, so the two can differ in case.
    t.SOCIAL_ACTION_NON_NAME_WORDS = {
        "a", "an", "the", "and", "or", "but", "of", "to", "in", "on", "at", "for", "with", "from", "by", "as",
        "is", "are", "was", "be", "me", "you", "him", "her", "them", "us", "it", "we", "they", "i", "my",
        "your", "his", "their", "our", "its", "mine", "yours", "this", "that", "these", "those", "here",
        "there", "everyone", "everybody", "anyone", "someone", "all", "both", "please", "pls", "plz", "now",
        "back", "again", "later", "too", "also", "so", "just", "then", "when", "if", "not", "yes", "no", "ok",
        "okay", "thanks", "thank", "sure", "maybe", "guys", "team", "party", "group", "guild", "raid",
        "friend", "friends", "invite", "invites", "request", "requests", "list", "player", "target",
        "targeted", "selected", "current"};
    // Apart from "currently", these words are also in the non-name set above, so a change to one
    // list usually calls for a look at the other.
    t.SOCIAL_ACTION_TARGET_WORDS = {"my", "the", "this", "that", "current", "currently", "selected",
                                    "targeted", "target", "player"};

    // Channels.
    t.VOICE_CHANNEL_ALIAS_GROUPS = {
        {{"say"}, {"say", "say chat", "local chat", "chat say", "slash s", "slash say"}},
        {{"party"}, {"party", "party chat", "group chat", "chat party", "slash p", "slash party"}},
        {{"raid"}, {"raid", "raid chat", "chat raid", "slash raid"}},
        {{"guild"}, {"guild", "guild chat", "chat guild", "slash g", "slash guild"}},
        {{"officer"}, {"officer", "officer chat", "chat officer", "slash o", "slash officer"}},
        {{"yell"}, {"yell", "yell chat", "shout chat", "chat yell", "slash y", "slash yell"}},
        {{"instance"}, {"instance", "instance chat", "chat instance", "slash i", "slash instance"}},
        {{"whisper"}, {"whisper", "whisper chat", "chat whisper", "slash w", "slash whisper"}},
        {{"type"}, {"type", "type text", "chat type"}},
        {{"reply"}, {"reply", "reply chat", "chat reply", "whisper reply", "slash r", "slash reply"}},
        {{"general"}, {"general", "general chat", "zone chat", "chat general", "slash general"}},
        {{"trade"}, {"trade", "trade chat", "trade channel", "chat trade", "slash trade"}},
        {{"defense", "local_defense", "local defense"},
         {"defense", "defense chat", "local defense", "chat defense", "slash defense"}},
        {{"alert", "raid_warning", "raid warning", "rw"},
         {"warning", "raid warning", "raid alert", "slash rw", "slash warning"}},
        {{"emote"}, {"emote", "emote text", "custom emote", "slash e", "slash emote"}},
    };
    // Both words still have an alias group and a row in the channel choices below; this set only
    // marks them.
    t.RETIRED_CHANNEL_WORDS = {"alert", "trade"};
    t.REMEMBER_CHANNEL_CHOICES = {{"say", "Say"},         {"whisper", "Whisper"},  {"reply", "Reply"},
                                  {"yell", "Yell"},       {"general", "General"},  {"trade", "Trade"},
                                  {"defense", "Local defense"}, {"party", "Party"}, {"guild", "Guild"},
                                  {"raid", "Raid"},       {"alert", "Raid warning"}, {"instance", "Instance"},
                                  {"officer", "Officer"}};
    // The defaults use the keys of the choices above, not their labels. A default that is not a
    // key there would fall outside the rememberable channels.
    t.DEFAULT_REMEMBERED_CHANNELS = {"say", "raid", "guild", "party", "reply", "officer", "whisper", "instance"};
    for (const auto& [key, label] : t.REMEMBER_CHANNEL_CHOICES) t.REMEMBERABLE_CHANNELS.insert(key);
    // "warning" is accepted as well, without a choice row of its own. It is an alias in the same
    // group as "alert".
    t.REMEMBERABLE_CHANNELS.insert("warning");

    // What the learning service must know of the routing.
    t.COMBAT_COMMANDS = {"/use", "/cast", "/focus", "/assist", "/target", "/petstay", "/petassist",
                         "/petattack", "/petfollow", "/petmoveto", "/castrandom", "/clearfocus", "/petpassive",
                         "/stopattack", "/targetraid", "/cleartarget", "/startattack", "/stopcasting",
                         "/targetenemy", "/targetparty", "/attacktarget", "/castsequence", "/petdefensive",
                         "/targetfriend", "/petaggressive", "/targetlastenemy", "/targetlastfriend",
                         "/targetlasttarget", "/targetenemyplayer", "/targetfriendplayer"};
    // Collects the commands, not the phrases, and uses the full emote table so that /hello stays
    // learnable though bare "hello" was erased. None of the commands listed above is a combat
    // command at present; the check keeps one out should a table gain it.
    for (const PhraseTable* table : {&t.WOW_UTILITY_VOICE_ACTIONS, &t.WOW_EMOTE_ALL_ACTIONS,
                                     &t.SOCIAL_ACTION_BARE_PHRASES})
        for (const auto& [phrase, command] : *table)
            if (!t.COMBAT_COMMANDS.count(command)) t.LEARNABLE_COMMAND_ACTIONS.insert(command);
    // Here the phrases are collected. Words that work only as explicit emotes count as known
    // because the full table is read, but combined forms such as "hello emote" are not added.
    for (const PhraseTable* table : {&t.WOW_UTILITY_VOICE_ACTIONS, &t.WOW_EMOTE_ALL_ACTIONS,
                                     &t.SOCIAL_ACTION_BARE_PHRASES, &t.VOICE_KEY_ACTIONS})
        for (const auto& [phrase, command] : *table) t.KNOWN_COMMAND_PHRASES.insert(phrase);
    // The paste phrases were erased from the key table, so this loop is what makes them known.
    for (const WordSet* set : {&t.VOICE_CLIPBOARD_ACTIONS, &t.COMPANION_PAIR_ACTIONS, &t.COMPANION_UNPAIR_ACTIONS})
        t.KNOWN_COMMAND_PHRASES.insert(set->begin(), set->end());
    for (const auto& group : t.VOICE_CHANNEL_ALIAS_GROUPS)
        t.KNOWN_COMMAND_PHRASES.insert(group.aliases.begin(), group.aliases.end());

    // Rows hold a kind, the misheard text and the intended text. A "command_word" row may replace
    // a whole phrase, as with "hair with my pc", and not just one word.
    t.STARTER_MAPPINGS = {
        {"command_word", "dual", "duel"},
        {"command_word", "dool", "duel"},
        {"command_word", "pear", "pair"},
        {"command_word", "paired", "pair"},
        {"command_word", "unpaired", "unpair"},
        {"command_word", "here are my computer", "pair my computer"},
        {"command_word", "hair with my pc", "pair with my pc"},
        {"emote_action", "shit", "sit"},
        {"emote_marker", "email", "emote"},
        {"emote_marker", "emailed", "emote"},
        {"emote_marker", "emode", "emote"},
        {"intent", "whisker", "whisper"},
        {"intent", "pipe", "type"},
        {"intent", "hype", "type"},
    };
    // Only the intended side of the command_word rows is kept. Seven rows give five targets, since
    // "dual" and "dool" share "duel" and "pear" and "paired" share "pair".
    for (const auto& row : t.STARTER_MAPPINGS)
        if (row.kind == "command_word") t.STARTER_COMMAND_WORD_TARGETS.insert(row.target);

    t.REJECT_CORRECTION_VERBS = {"delete", "undo", "reject"};
    t.REJECT_CORRECTION_NOUNS = {"correction", "mapping", "corrections", "mappings"};
    // The articles carry their own trailing space, so the empty one gives "delete correction"
    // without a double space. Three verbs, three articles and four nouns make 36 phrases,
    // including harmless odd ones such as "undo a mappings".
    for (const auto& verb : t.REJECT_CORRECTION_VERBS)
        for (const char* article : {"", "a ", "the "})
            for (const auto& noun : t.REJECT_CORRECTION_NOUNS)
                t.REJECT_CORRECTION_PHRASES.insert(verb + " " + article + noun);
    // One action name stands for all those phrases, and it is itself one of them.
    t.REJECT_CORRECTION_ACTION = "reject correction";
    t.LEADING_FILLER_WORDS = {"a", "no", "uh", "um", "the"};
    return t;
}

}  // namespace

// The tables are built on the first call, and the language guarantees that concurrent first
// callers wait for a single build. If building throws, for instance on a bad pattern, the next
// call tries again. The reference stays valid until static objects are destroyed at program exit.
const CommandTables& command_tables() {
    static const CommandTables tables = build();
    return tables;
}

}  // namespace nim
