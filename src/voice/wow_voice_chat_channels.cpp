// Routing: the channel words of a line and the remembered channel.
#include "wow_voice_chat.hpp"

#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_regex.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace nim {

namespace {

const char* const BUILT_IN_PREFIXES[][2] = {{"say", "/s "},      {"party", "/p "}, {"raid", "/raid "},
                                            {"guild", "/g "},    {"officer", "/o "}, {"yell", "/y "},
                                            {"instance", "/i "}, {"whisper", "/w "}, {"type", ""}};

struct ChannelPatterns {
    // A hyphen only separates when whitespace or the end of the line follows it, so "party -
    // hello" is cut after the dash while "party-time" is not taken as the channel "party".
    Regex separator{"[.,:;!?…]+\\s*(?:[.,:;!?…\\-–—]+\\s+)?|\\s*[-–—]+(?=\\s|$)\\s*|\\s+(?:[.,:;!?…\\-–—]+\\s+)?"};
    Regex end{"[\\s.,:;!?…\\-–—]+$"};
    Regex marks{"[.,:;!?…\\-–—\"“”]+"};
    // Speech that came out as "flash" or "clash" is treated as "slash". The lookahead demands a
    // space or mark next, so "flashlight" is left alone.
    Regex slash_lead{"^(?:flash|clash)(?=[\\s,.:;!?-])"};
    // Runs on the line with its capitals kept, hence the ignore-case flag. A leading "trade" or
    // "trade chat" is optional, exactly one of the groups verb and short takes part, and rest
    // needs at least one visible character, so "want to sell" alone does not match.
    Regex trade{
        "^(?:trade(?:[\\s.,:;!?…\\-–—]+chat)?(?:[.,:;!?…]+\\s*|\\s*[-–—]+\\s*|\\s+))?"
        "(?:(?:want|wants|wanna)[\\s.,:;!?…\\-–—]+(?:to[\\s.,:;!?…\\-–—]+)?(?P<verb>sell|buy|trade)|(?P<short>wts|wtb|wtt))"
        "(?:[.,:;!?…]+\\s*|\\s*[-–—]+\\s*|\\s+)(?P<rest>\\S.*)$",
        Regex::IGNORECASE | Regex::DOTALL};
    Regex word_gap{"[\\s.,:;!?…\\-–—]+"};
};

// The patterns are compiled once, on the first call, and shared read-only from then on.
const ChannelPatterns& channel_patterns() {
    static const ChannelPatterns p;
    return p;
}

// Both "alert" and "warning" read as "Raid warning". Other keys are spaced and lowered, then a
// first ASCII letter is raised, so "battle_group" gives "Battle group".
std::string label_of(const std::string& key) {
    if (key == "alert" || key == "warning") return "Raid warning";
    if (key == "trade") return "Trade chat";
    std::string s = key;
    std::replace(s.begin(), s.end(), '_', ' ');
    s = py_lower(s);
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

}  // namespace

std::string channel_label(const std::string& key) { return label_of(key); }

// A copy in the plugin folder itself wins over the one under defaults. An unset or empty
// environment variable gives no file at all.
std::optional<std::filesystem::path> RoutingMixin::_language_file() const {
    std::filesystem::path folder;
    if (const char* dir = std::getenv("DECKY_PLUGIN_DIR"); dir && *dir) folder = dir;
    if (folder.empty()) return std::nullopt;
    for (const auto& candidate : {folder / "channel_languages.json", folder / "defaults" / "channel_languages.json"}) {
        // With an error code passed in, a failed lookup does not throw and simply moves on to the
        // next candidate.
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

void RoutingMixin::_load_language_config() {
    default_channel_commands = PhraseTable();
    for (const auto& [key, prefix] : BUILT_IN_PREFIXES) default_channel_commands.set(key, prefix);
    channel_triggers = PhraseTable();
    // Builds spoken triggers from channel keys when no phrase list can be read: "battle_group" is
    // then spoken as "battle group". The preset's channels are used if it has some, otherwise the
    // default commands.
    auto fallback = [this] {
        PhraseTable source;
        if (auto it = preset.find("channels"); it != preset.end() && it->is_object() && !it->empty()) {
            // Only the keys are read below, so the prefix can stay empty.
            for (auto c = it->begin(); c != it->end(); ++c) source.set(c.key(), "");
        } else {
            source = default_channel_commands;
        }
        for (const auto& [key, prefix] : source) {
            std::string trigger = key;
            std::replace(trigger.begin(), trigger.end(), '_', ' ');
            channel_triggers.set(trigger, key);
        }
    };
    const auto file = _language_file();
    if (!file) {
        fallback();
        return;
    }
    try {
        auto text = read_file(*file);
        if (!text) throw std::runtime_error("could not read " + file->string());
        auto doc = parse_json(*text);
        if (!doc || !doc->is_object()) throw std::runtime_error("not a JSON object");
        if (auto it = doc->find("channel_commands"); it != doc->end() && it->is_object()) {
            // The file's commands replace the built-in ones rather than adding to them; a channel
            // the file leaves out has no default prefix.
            default_channel_commands = PhraseTable();
            for (auto c = it->begin(); c != it->end(); ++c)
                if (c.value().is_string()) default_channel_commands.set(c.key(), c.value().get<std::string>());
        }
        std::size_t triggers = 0, languages = 0;
        // only English is used
        if (auto langs = doc->find("languages"); langs != doc->end() && langs->is_object()) {
            if (auto en = langs->find("en"); en != langs->end() && en->is_object()) {
                ++languages;
                if (auto ch = en->find("channels"); ch != en->end() && ch->is_object())
                    for (auto c = ch->begin(); c != ch->end(); ++c)
                        if (c.value().is_array())
                            for (const auto& t : c.value())
                                if (t.is_string()) {
                                    // Triggers are stored in lower case because parsing compares
                                    // them with a lowered line.
                                    channel_triggers.set(py_lower(t.get<std::string>()), c.key());
                                    ++triggers;
                                }
            }
        }
        log_line("Loaded " + std::to_string(languages) + " languages with " + std::to_string(triggers) +
                 " channel triggers");
    } catch (const std::exception& e) {
        log_line(std::string("Warning: Could not load language config: ") + e.what());
        fallback();
    }
}

bool RoutingMixin::_remembers(const std::string& channel) const { return remembered_channels.count(channel) > 0; }

// Tries the trade shorthand, then the spoken triggers, then the remembered channel and last the
// default. The third field is true only when the line itself named the channel. "Party, hello
// there" matches "party" up to 5, the separator ends at 7, and the result is party with "hello
// there".
ChannelParse RoutingMixin::_parse_channel_and_text(const std::string& text_in) {
    // This lock is still held when _remembered_channel takes it again below, so the mutex must let
    // one thread lock it repeatedly.
    std::lock_guard lock(routing_mutex);
    const ChannelPatterns& p = channel_patterns();
    const std::string text = py_strip(text_in);
    std::string match_text = py_lower(text);
    // The swapped words have five letters each, so character positions still line up with the
    // original line when the message is cut out.
    if (auto m = p.slash_lead.match(match_text)) match_text = "slash" + match_text.substr(m->end());
    // Used for lines that hold nothing but a channel name: "Raid, warning!" becomes "raid
    // warning".
    const std::string bare = collapse_whitespace(p.marks.sub_literal(p.end.sub_literal(match_text, ""), " "));

    if (channel_commands.contains("trade")) {
        // Checked before the triggers so that "want to sell two potions" becomes "WTS two potions"
        // on the trade channel.
        if (auto m = p.trade.match(text)) {
            std::string shorthand;
            const std::string verb = py_lower(m->group("verb"));
            if (!verb.empty())
                shorthand = verb == "sell" ? "WTS" : verb == "buy" ? "WTB" : "WTT";
            else
                shorthand = py_upper(m->group("short"));
            return {"trade", shorthand + " " + py_strip(m->group("rest")), true};
        }
    }

    std::vector<std::pair<std::string, std::string>> triggers(channel_triggers.begin(), channel_triggers.end());
    // Longer triggers go first, so "raid warning" is tried before "raid" can claim the line.
    // Length is counted in characters, and equal lengths keep their table order.
    std::stable_sort(triggers.begin(), triggers.end(), [](const auto& a, const auto& b) {
        return utf8_length(a.first) > utf8_length(b.first);
    });
    for (const auto& [trigger, channel] : triggers) {
        if (!channel_commands.contains(channel)) continue;
        if (bare == trigger) return {channel, "", true};
        std::size_t end = std::string::npos;
        const std::vector<std::string> words = py_split(trigger);
        // Words of a longer trigger may be split by punctuation, so "raid. warning pull now" still
        // matches "raid warning". Escaping keeps symbols inside a trigger literal.
        if (words.size() > 1) {
            std::string pattern = "^";
            for (std::size_t i = 0; i < words.size(); ++i) {
                if (i) pattern += "[\\s.,:;!?…\\-–—]+";
                pattern += regex_escape(words[i]);
            }
            if (auto m = Regex(pattern).match(match_text)) end = m->end();
        } else if (match_text.compare(0, trigger.size(), trigger) == 0) {
            end = trigger.size();
        }
        if (end == std::string::npos) continue;
        // A separator must follow the trigger, which keeps "partying tonight" from being sent to
        // "party". Without one, the shorter triggers still get their turn.
        auto sep = p.separator.match(match_text, end);
        if (!sep || (sep->end() == end && end < match_text.size())) continue;
        // the message keeps the line's own capitals: cut the line where the match text was cut
        const std::size_t chars = utf8_length(std::string_view(match_text).substr(0, sep->end()));
        // The cut is made by characters, since lowering a letter can change how many bytes it
        // takes.
        const std::string rest = text.substr(utf8_prefix_chars(text, chars).size());
        return {channel, py_strip(rest), true};
    }
    if (remember_last_channel) {
        // This call may forget an expired channel and set whisper_forgotten, so the flag has to be
        // tested after it.
        if (auto remembered = _remembered_channel()) return {*remembered, text, false};
        if (whisper_forgotten) return {UNROUTED_CHANNEL, text, false};
    }
    return {default_channel, text, false};
}

std::pair<std::string, std::string> RoutingMixin::parse_channel_and_text(const std::string& text) {
    auto p = _parse_channel_and_text(text);
    return {p.channel, p.message};
}

// Answers where a line without channel words would go, without forgetting anything or calling the
// rememberer, unlike _remembered_channel.
std::string RoutingMixin::_unprefixed_channel() {
    std::lock_guard lock(routing_mutex);
    if (remember_last_channel) {
        const double now = clock().monotonic();
        if (last_channel && channel_commands.contains(*last_channel) && _remembers(*last_channel) &&
            last_channel_used_at && now - *last_channel_used_at <= static_cast<double>(remember_channel_seconds))
            return *last_channel;
        // A whisper or reply that is no longer usable must not fall through to the default
        // channel, where others could read it.
        if (whisper_forgotten || last_channel == "whisper" || last_channel == "reply") return UNROUTED_CHANNEL;
    }
    return default_channel;
}

void RoutingMixin::set_remembered_channels(const Json& channels) {
    std::lock_guard lock(routing_mutex);
    remembered_channels = normalize_remembered_channels(&channels);
    // A channel dropped from the list is forgotten at once, together with its time of use.
    if (last_channel && !_remembers(*last_channel)) {
        last_channel.reset();
        last_channel_used_at.reset();
    }
    std::string joined;
    for (const auto& c : remembered_channels) joined += (joined.empty() ? "" : ", ") + c;
    log_line("Channels to remember: " + (joined.empty() ? std::string("none") : joined));
}

// A restored channel has no time of use yet, so _touch_remembered_channel must run before the next
// unprefixed line is parsed, or the channel is forgotten as expired.
void RoutingMixin::set_remember_last_channel(bool on, std::optional<std::string> channel,
                                             std::optional<long long> minutes) {
    std::lock_guard lock(routing_mutex);
    remember_last_channel = on;
    // Missing or zero minutes keep the current duration; 5 minutes are stored as 300 seconds.
    if (minutes && *minutes != 0) remember_channel_seconds = *minutes * 60;
    last_channel_used_at.reset();
    whisper_forgotten = false;
    if (!on) {
        last_channel.reset();
        last_whisper_target.reset();
        return;
    }
    last_channel.reset();
    // A reply is not restored, and a whisper only while its target is still known.
    if (channel && channel_commands.contains(*channel) && _remembers(*channel) && *channel != "reply" &&
        !(*channel == "whisper" && !last_whisper_target))
        last_channel = channel;
}

// A channel that is merely unavailable or unlisted gives nothing but stays stored; only one that
// is out of time is cleared.
std::optional<std::string> RoutingMixin::_remembered_channel() {
    std::lock_guard lock(routing_mutex);
    if (!last_channel || !channel_commands.contains(*last_channel) || !_remembers(*last_channel)) return std::nullopt;
    const double now = clock().monotonic();
    if (last_channel_used_at && now - *last_channel_used_at <= static_cast<double>(remember_channel_seconds))
        return last_channel;
    // Copied first, because the reset below destroys the value that the flag and the log still
    // need.
    const std::string key = *last_channel;
    last_channel.reset();
    last_whisper_target.reset();
    last_channel_used_at.reset();
    // Keeps later unprefixed lines unrouted after a private channel runs out, until a channel is
    // spoken or touched again or the setting is applied anew.
    whisper_forgotten = key == "whisper" || key == "reply";
    log_line("Remembered channel forgotten: " + key);
    if (channel_rememberer) {
        try {
            // An empty value reports that nothing is remembered. The callback runs with
            // routing_mutex held, so it must not wait on another thread that needs this lock.
            channel_rememberer(std::nullopt);
        } catch (const std::exception& e) {
            log_line(std::string("Channel rememberer failed: ") + e.what());
        }
    }
    return std::nullopt;
}

// Restarts the time limit for the current channel without changing it or calling the rememberer.
void RoutingMixin::_touch_remembered_channel() {
    std::lock_guard lock(routing_mutex);
    if (remember_last_channel && last_channel) {
        last_channel_used_at = clock().monotonic();
        whisper_forgotten = false;
    }
}

// Stores the channel without checking it against remembered_channels; that test is made when it is
// read back.
void RoutingMixin::_remember_spoken(const std::string& channel) {
    std::lock_guard lock(routing_mutex);
    if (!remember_last_channel) return;
    last_channel = channel;
    last_channel_used_at = clock().monotonic();
    whisper_forgotten = false;
    if (channel_rememberer) {
        try {
            channel_rememberer(channel);
        } catch (const std::exception& e) {
            log_line(std::string("Channel rememberer failed: ") + e.what());
        }
    }
}

std::string RoutingMixin::auto_detect_channel() const {
    auto it = context.find("party");
    const std::size_t n = it != context.end() && it->is_array() ? it->size() : 0;
    // Six or more entries give raid, two to five give party. One, none or a missing list gives
    // say.
    return n > 5 ? "raid" : n > 1 ? "party" : "say";
}

}  // namespace nim
