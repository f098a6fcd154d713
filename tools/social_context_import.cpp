// Nimbrel passive WoW social-context importer: opens a learning database directly (no
// worker), marks or unmarks the player's own characters, imports what is new in a chat
// log and prints the ranked players and, on request, the learned candidates.
//   social_context_import [--db PATH] [--log PATH] [--mark-own NAME]... [--unmark-own NAME]...
//                         [--top N] [--no-import] [--corrections]
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_context.hpp"
#include "social_db.hpp"
#include "social_wow_client.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const PROG = "social_context_import";
const char* const USAGE =
    "usage: social_context_import [-h] [--db DB] [--log LOG] [--mark-own NAME] [--unmark-own NAME] [--top TOP]\n"
    "                             [--no-import] [--corrections]\n";
const char* const HELP =
    "\nNimbrel passive WoW social-context importer\n\n"
    "options:\n"
    "  -h, --help         show this help message and exit\n"
    "  --db DB            the learning database (created when missing)\n"
    "  --log LOG          the chat log to import (default: the newest WoWChatLog.txt found)\n"
    "  --mark-own NAME    mark NAME as one of your own characters (repeatable)\n"
    "  --unmark-own NAME  mark NAME as not your own (repeatable)\n"
    "  --top TOP          how many ranked players to print (default 25)\n"
    "  --no-import        skip the import\n"
    "  --corrections      show learned name and adaptive correction candidates\n";

struct Options {
    std::optional<fs::path> db;
    std::optional<fs::path> log;
    std::vector<std::string> mark_own, unmark_own;
    long long top = 25;
    bool no_import = false;
    bool corrections = false;
};

// Not derived from std::exception, so it stays apart from run-time failures: main turns this one
// into the usage text and exit code 2, the others into exit code 1.
struct UsageError {
    std::string message;
};

long long parse_top(const std::string& text) {
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // ERANGE would otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // "25x" leaves end on the x and is refused. An empty text leaves end on the terminator just as
    // a whole number does, so it needs its own test.
    if (text.empty() || *end != '\0' || errno == ERANGE)
        throw UsageError{"argument --top: invalid int value: " + nim::py_repr(text)};
    if (v < 0) throw UsageError{"argument --top: must be 0 or more: " + text};
    return v;
}

// Reads the words from left to right. A repeated --db, --log or --top replaces the earlier value,
// while --mark-own and --unmark-own collect theirs.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inline_value;
        if (arg.rfind("--", 0) == 0)
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                // Splits at the first equals sign, so "--top=10" becomes "--top" and "10", and
                // "--db=/a=b" keeps "/a=b" as its path.
                inline_value = arg.substr(eq + 1);
                arg.resize(eq);
            }
        // An inline value wins, even an empty one; otherwise the next word is taken and i moves
        // past it. Arg has lost its "=value" part by now, so the error names the bare option.
        auto value = [&](const char* meta) -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= argc) throw UsageError{"argument " + arg + ": expected one argument (" + meta + ")"};
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::cout << USAGE << HELP;
            // Leaves at once, so words after the help option are not checked.
            std::exit(0);
        } else if (arg == "--db") {
            o.db = fs::path(value("DB"));
        } else if (arg == "--log") {
            o.log = fs::path(value("LOG"));
        } else if (arg == "--mark-own") {
            o.mark_own.push_back(value("NAME"));
        } else if (arg == "--unmark-own") {
            o.unmark_own.push_back(value("NAME"));
        } else if (arg == "--top") {
            o.top = parse_top(value("TOP"));
        } else if ((arg == "--no-import" || arg == "--corrections") && !inline_value) {
            (arg == "--no-import" ? o.no_import : o.corrections) = true;
        } else {
            // Prints argv[i] because arg may have been cut: "--corrections=1" lands here, as a
            // flag takes no value, and is shown whole.
            throw UsageError{"unrecognized arguments: " + std::string(argv[i])};
        }
    }
    return o;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Pads by utf8_length rather than by bytes, so names with accented letters still line up. A text
// at or over the width comes back uncut, which also keeps width - n from wrapping below zero.
std::string pad_right(const std::string& s, std::size_t width) {
    const std::size_t n = nim::utf8_length(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

std::string pad_left(const std::string& s, std::size_t width) {
    const std::size_t n = nim::utf8_length(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

// Builds one row: rank, padded name, score, marks, then the details. Counts of zero are left out,
// so a player with two joins and one say ends in "joins=2, say=1".
std::string ranking_line(std::size_t number, const nim::ranking_row& r) {
    std::string line = pad_left(std::to_string(number), 2) + ". " + pad_right(r.name, 28) + " " +
                       pad_left(fixed(r.score, 2), 7);
    if (r.is_own) line += " OWN";
    if (r.is_friend) line += " FRIEND";
    std::vector<std::string> details;
    auto count = [&](const char* label, long long v) {
        if (v) details.push_back(std::string(label) + std::to_string(v));
    };
    if (r.is_friend && r.friend_bonus) details.push_back("friend-bonus=" + fixed(r.friend_bonus, 2));
    count("joins=", r.party_join);
    count("w-out=", r.whisper_out);
    count("w-in=", r.whisper_in);
    count("w\u2194=", r.reciprocal);
    count("party=", r.party);
    count("raid=", r.raid);
    count("guild=", r.guild);
    count("say=", r.say);
    count("yell=", r.yell);
    count("direct=", r.direct_name_entry);
    count("own-ref=", r.own_name_reference);
    if (r.adjacency) details.push_back("adj=" + fixed(r.adjacency, 2));
    line += "  ";
    for (std::size_t i = 0; i < details.size(); ++i) line += (i ? ", " : "") + details[i];
    return line;
}

int run(const Options& o) {
    const fs::path db_path = o.db ? *o.db : nim::DEFAULT_DB();
    nim::SocialContextDB db(db_path);
    // Closes the database on every way out of run, the early returns and exceptions included. It
    // is declared after db and so destroyed before it.
    struct Closer {
        nim::SocialContextDB& db;
        ~Closer() { db.close(); }
    } closer{db};

    // The marks go in before the import and the ranking, so both work with them. Unmarking comes
    // second: a name given to both options ends up unmarked.
    for (const std::string& name : o.mark_own) {
        db.mark_own(name, true);
        std::cout << "Marked own character: " << name << "\n";
    }
    for (const std::string& name : o.unmark_own) {
        db.mark_own(name, false);
        std::cout << "Unmarked own character: " << name << "\n";
    }

    if (!o.no_import) {
        std::optional<fs::path> log = o.log;
        // The search for a log runs only without --log; a wrong path given by the user is
        // reported, not replaced by a found one.
        if (!log)
            if (auto found = nim::autodetect_log()) log = fs::path(*found);
        // With an error code, a path that cannot be examined counts as missing instead of
        // throwing.
        std::error_code ec;
        // Ends before the rankings are printed, though the marks above have already been handed to
        // the database. With --no-import the rankings need no log at all.
        if (!log || !fs::exists(*log, ec)) {
            std::cerr << "WoWChatLog.txt not found; pass --log PATH\n";
            return 1;
        }
        // A folder passes the test for existence, so it is caught here, before the import tries to
        // read it.
        if (!fs::is_regular_file(*log, ec)) {
            std::cerr << PROG << ": error: not a chat-log file: " << log->string() << "\n";
            return 1;
        }
        const nim::import_result r = db.import_new(*log);
        std::cout << "Log: " << log->string() << "\n";
        std::cout << "Imported bytes: " << r.bytes << "\n";
        std::cout << "Parsed social events: " << r.events << "\n";
        if (r.session_id) std::cout << "Import batch/session: " << *r.session_id << "\n";
    }

    std::cout << "\nTop social-context names:\n";
    // The cast relies on parse_top refusing negative numbers: -1 would turn into the largest
    // size_t.
    const auto rows = db.rankings(static_cast<std::size_t>(o.top));
    for (std::size_t i = 0; i < rows.size(); ++i) std::cout << ranking_line(i + 1, rows[i]) << "\n";

    // These lists have their own limits, 100 and 200 rows; --top governs the ranking alone.
    if (o.corrections) {
        std::cout << "\nLearned name-correction candidates:\n";
        const auto aliases = db.learned_alias_rows(100);
        if (aliases.empty()) std::cout << "  (none)\n";
        for (const auto& a : aliases)
            std::cout << "  " << fixed(a.confidence, 3) << " " << pad_right(a.active ? "ACTIVE" : "candidate", 9) << " "
                      << nim::py_repr(a.heard_text) << " -> " << nim::py_repr(a.canonical_name)
                      << " evidence=" << a.evidence_count << "\n";
        std::cout << "\nAdaptive correction candidates:\n";
        const auto typed = db.adaptive_rows(200);
        if (typed.empty()) std::cout << "  (none)\n";
        for (const auto& m : typed)
            std::cout << "  " << fixed(m.confidence, 3) << " "
                      << pad_right(m.status == "active" ? "ACTIVE" : "candidate", 9) << " [" << m.correction_type << "] "
                      << nim::py_repr(m.source_text) << " -> " << nim::py_repr(m.target_text)
                      << " evidence=" << m.evidence_count << " sessions=" << m.recurrence_count
                      << " opp-age=" << m.opportunity_age << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << USAGE << PROG << ": error: " << e.message << "\n";
        return 2;
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        // Pushes out the buffered lines first, so the error follows the output that came before it
        // when both streams go to the same place.
        std::cout.flush();
        std::cerr << PROG << ": error: " << e.what() << "\n";
        return 1;
    }
}
