/*
 * Checks the building of the administrator task and the firewall rules, and the questions about
 * elevation, on a machine that need not run Windows. The text builders and readers are compared
 * with fixed strings and golden files. The calls that start schtasks, whoami or netsh are sent
 * through WinSeams to a folder of shell scripts, whose logs then show which arguments arrived and
 * in what order. Environment variables and pretended rights belong to the whole process, so they
 * are set for one test and put back before the next.
 */
#include "win_admin.hpp"

#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace nim {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Holds the characters XML must escape (ampersand, quotes, angle brackets) as well as spaces, so a
// builder that forgets one of them breaks the golden bytes or the read back.
const fs::path AMPERSAND_EXE = "/games/Tom & \"Jerry\" <1>/Nimbrel.exe";

// The three files cover both user and SID known, no SID, and no user. The comparison is made after
// task_file_bytes, so the encoding on disk is fixed as well as the XML text.
TEST(WinAdmin, TaskDocumentMatchesItsGoldenBytes) {
    struct Case {
        const char* golden;
        const char* user;
        const char* sid;
    };
    for (const Case& c : {Case{"task_full.xml", "DESK&TOP\\tom", "S-1-5-21-10-20-30-1001"},
                          Case{"task_no_identifier.xml", "DESK&TOP\\tom", ""},
                          Case{"task_no_user.xml", "", "S-1-5-21-10-20-30-1001"}}) {
        const auto golden = read_file(test::test_data() / "companion/win/data" / c.golden);
        // Must stop the test here: the next line dereferences the optional.
        ASSERT_TRUE(golden) << c.golden;
        EXPECT_EQ(task_file_bytes(task_xml(AMPERSAND_EXE, c.user, c.sid)), *golden) << c.golden;
    }
}

TEST(WinAdmin, TaskDocumentKeepsItsCommandThroughTheQueryReader) {
    const std::string xml = task_xml(AMPERSAND_EXE, "tom", "");
    EXPECT_EQ(xml.find("<Triggers"), std::string::npos) << "the task runs on demand only";
    EXPECT_EQ(xml.back(), '\n');
    // The quotes inside the path survive the round trip, because the reader strips just a pair
    // that encloses the whole command.
    EXPECT_EQ(command_in_xml(xml), AMPERSAND_EXE);
    // Full access for administrators and the system account; the user's own SID gets read and
    // delete (FR and SD) but no write, so an unelevated process of that user cannot change what
    // the task runs.
    EXPECT_EQ(task_security("S-1-5-21-1"), "D:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FRSD;;;S-1-5-21-1)");
}

TEST(WinAdmin, SidFromWhoamiTakesTheFirstPieceThatLooksLikeOne) {
    struct Case {
        std::string output;
        std::string sid;
    };
    // The first piece starting with a capital S-1- wins, even in the name column: "S-1-5-18" beats
    // the later "S-1-5-21-9". Lower case does not count, nor does S-1- in the middle of a piece.
    // The last two rows give their length explicitly because a plain literal would end at its
    // first NUL; in the final row the comma starts a new piece, and its six bytes come back
    // unchanged, NUL included.
    const Case cases[] = {
        {"\"desktop-1\\tom\",\"S-1-5-21-1-2-3-1001\"\r\n", "S-1-5-21-1-2-3-1001"},
        {"\"S-1-5-18\",\"S-1-5-21-9\"", "S-1-5-18"},
        {"tom,  S-1-5-21-7  \r\n", "S-1-5-21-7"},
        {"\"r\xE9my\",\"S-1-5-21-4\"", "S-1-5-21-4"},  // a name in another code page
        {"\"tom\",\"s-1-5-21\"", ""},
        {"ERROR: no such user", ""},
        {"", ""},
        {std::string("\0\xFF\xFES-1-\x80", 8), ""},
        {std::string("\0\xFF,S-1-\x80\0", 9), std::string("S-1-\x80\0", 6)},
    };
    for (const Case& c : cases) EXPECT_EQ(sid_from_whoami(c.output), c.sid) << c.output;
}

TEST(WinAdmin, CommandInXmlReadsOnlyAWellOrderedPair) {
    struct Case {
        std::string xml;
        std::optional<fs::path> command;
    };
    // Blanks around the command go first, then the enclosing quotes, and a command left empty
    // counts as none. Entities are decoded in one pass: &amp;amp; becomes &amp; and not a bare
    // ampersand. The closing tag has to follow the opening one, and of two pairs the first is
    // taken.
    const Case cases[] = {
        {"<Exec><Command>C:\\Nimbrel\\Nimbrel.exe</Command></Exec>", fs::path("C:\\Nimbrel\\Nimbrel.exe")},
        {"<Command>  \"C:\\Tom &amp; Jerry\\n.exe\"\r\n</Command>", fs::path("C:\\Tom & Jerry\\n.exe")},
        {"<Command>a&lt;b&gt;&amp;amp;</Command>", fs::path("a<b>&amp;")},
        {"<Command>first</Command><Command>second</Command>", fs::path("first")},
        {"</Command>x<Command>", std::nullopt},
        {"<Command>no end", std::nullopt},
        {"no start</Command>", std::nullopt},
        {"<Command>\"\"</Command>", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(command_in_xml(c.xml), c.command) << c.xml;
    // A huge answer is read without trouble.
    const std::string huge = std::string(3'000'000, 'x') + "<Command>C:\\a.exe</Command>" + std::string(1'000'000, 'y');
    EXPECT_EQ(command_in_xml(huge), fs::path("C:\\a.exe"));
}

TEST(WinAdmin, FirewallRuleOpensOnlyTheLinksPortsForTheProgram) {
    const fs::path exe = "C:\\Games\\Nimbrel\\Nimbrel.exe";
    const std::string name = "name=Nimbrel (Steam Deck link)";
    // The delete comes first because netsh adds a further rule under a name already in use instead
    // of replacing it, so repeated setups would pile up. One delete by name covers both the TCP
    // and the UDP rule.
    const std::vector<std::vector<std::string>> expected{
        {"advfirewall", "firewall", "delete", "rule", name},
        {"advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow", "program=" + exe.string(), "enable=yes",
         "profile=private", "protocol=TCP", "localport=47800"},
        {"advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow", "program=" + exe.string(), "enable=yes",
         "profile=private", "protocol=UDP", "localport=47801"},
    };
    EXPECT_EQ(firewall_commands(exe), expected);
}

// Fake schtasks, whoami and netsh: shell scripts that log each call's arguments (one per
// line, calls apart by a line "--"), keep a copy of any /XML file they are given and
// answer what the test wrote into their bodies.
class FakeTools {
public:
    // The folder starts empty, so a tool the test does not write cannot be started.
    FakeTools() { seams.tool_folder = dir_.path() / "tools"; fs::create_directories(seams.tool_folder); }

    // The body is written last, so its exit status becomes the tool's. In it, $n is the number of
    // this call, from 1, because the script logs its own "--" before counting. A /Create call has
    // /XML as $4 and the file as $5, which is copied at once, as the caller removes it afterwards;
    // a /Query also has /XML as $4 but no $5, so nothing is copied.
    void tool(const std::string& name, const std::string& body) const {
        const fs::path file = seams.tool_folder / (name + ".exe");
        // The stream is a temporary, closed at the end of this statement; the script has to be
        // complete and closed before it is run. Arguments are logged with printf, since a shell's
        // echo may turn the backslashes of a path into control characters.
        std::ofstream(file) << "#!/bin/sh\n"
                            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << log(name).string() << "'\n"
                            << "echo -- >> '" << log(name).string() << "'\n"
                            << "n=$(grep -c -- '^--$' '" << log(name).string() << "')\n"
                            << "if [ \"$4\" = /XML ] && [ -f \"$5\" ]; then cp \"$5\" '" << dir_.path().string()
                            << "'/xml-$n; dirname \"$5\" > '" << dir_.path().string() << "'/folder-$n; fi\n"
                            << body << "\n";
        ::chmod(file.c_str(), 0755);
    }
    fs::path log(const std::string& name) const { return dir_.path() / (name + ".log"); }
    // Each call's arguments.
    std::vector<std::vector<std::string>> calls(const std::string& name) const {
        // Starts with one open call, and each "--" closes the current one and opens the next. A
        // log of "/Run", "--" gives {{"/Run"}, {}}, so the last entry is dropped at the end. A
        // tool that never ran has no log and yields an empty list.
        std::vector<std::vector<std::string>> out(1);
        std::ifstream in(log(name));
        for (std::string line; std::getline(in, line);) {
            if (line == "--") {
                out.emplace_back();
            } else {
                out.back().push_back(line);
            }
        }
        out.pop_back();
        return out;
    }
    // Calls count from 1 here, as $n does in the script, while the vector from calls() starts at
    // 0.
    std::optional<std::string> xml(int call) const { return read_file(dir_.path() / ("xml-" + std::to_string(call))); }
    // The folder of the /XML file of that call.
    fs::path folder(int call) const {
        // dirname ends its output with a newline, which would otherwise become part of the path.
        std::string s = read_file(dir_.path() / ("folder-" + std::to_string(call))).value_or("");
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

    WinSeams seams;

private:
    TempDir dir_;
};

TEST(WinAdmin, CreateTaskWithTheIdentifierThenWithoutIt) {
    FakeTools tools;
    // Just the SID is taken from this answer. The user in the document comes from the environment,
    // which is why DESK is expected below and not desk.
    tools.tool("whoami", "echo '\"desk\\tom\",\"S-1-5-21-5\"'");
    // The first registration (with the security descriptor) is refused, the second taken.
    tools.tool("schtasks", "[ \"$n\" = 1 ] && { echo 'ERROR: bad descriptor' >&2; exit 1; }\necho 'SUCCESS: made'");
    ScopedEnv user("USERNAME", "tom"), domain("USERDOMAIN", "DESK");
    const ToolResult r = create_task(tools.seams, AMPERSAND_EXE);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.detail, "SUCCESS: made");
    const auto calls = tools.calls("schtasks");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(tools.calls("whoami"), (std::vector<std::vector<std::string>>{{"/user", "/fo", "csv", "/nh"}}));
    // The folder's name differs from run to run, so the expected arguments are built from what the
    // script recorded.
    const fs::path folder = tools.folder(1);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/Create", "/TN", "Nimbrel (administrator)", "/XML",
                                                  (folder / "task.xml").string(), "/F"}));
    EXPECT_EQ(folder.filename().string().rfind("nim-task-", 0), 0u) << folder;
    EXPECT_EQ(tools.xml(1), task_file_bytes(task_xml(AMPERSAND_EXE, "DESK\\tom", "S-1-5-21-5")));
    EXPECT_EQ(tools.xml(2), task_file_bytes(task_xml(AMPERSAND_EXE, "DESK\\tom", "")));
    EXPECT_FALSE(fs::exists(folder)) << "the task file and its folder go";
}

// Without a SID the first document already lacks the descriptor, so there is no simpler one to
// retry with and schtasks runs once. On failure the trimmed error stream is preferred to the
// ordinary output.
TEST(WinAdmin, CreateTaskWithoutWhoamiRunsSchtasksOnceAndReportsItsError) {
    FakeTools tools;
    tools.tool("whoami", "exit 1");
    tools.tool("schtasks", "echo 'out text'\necho '  ERROR: Access is denied.  ' >&2\nexit 1");
    ScopedEnv user("USERNAME", "tom");
    ScopedEnv domain("USERDOMAIN", nullptr);
    const ToolResult r = create_task(tools.seams, AMPERSAND_EXE);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, "ERROR: Access is denied.");
    ASSERT_EQ(tools.calls("schtasks").size(), 1u);
    EXPECT_EQ(tools.xml(1), task_file_bytes(task_xml(AMPERSAND_EXE, "tom", "")));
    EXPECT_FALSE(fs::exists(tools.folder(1)));
}

TEST(WinAdmin, TaskUserFollowsTheEnvironment) {
    struct Case {
        const char* domain;
        const char* user;
        std::string expected;
    };
    for (const Case& c : {Case{"DESK", "tom", "DESK\\tom"}, Case{nullptr, "tom", "tom"}, Case{"", "tom", "tom"},
                          Case{"DESK", nullptr, ""}, Case{nullptr, nullptr, ""}}) {
        // ScopedEnv takes a pointer, where null unsets the variable; this keeps an unset domain
        // apart from one set to the empty string.
        const std::string d = c.domain ? c.domain : "", u = c.user ? c.user : "";
        ScopedEnv domain("USERDOMAIN", c.domain ? &d : nullptr), user("USERNAME", c.user ? &u : nullptr);
        EXPECT_EQ(task_user(), c.expected);
    }
}

TEST(WinAdmin, MissingToolsAreFailuresNotSuccesses) {
    FakeTools tools;  // no tools at all
    EXPECT_FALSE(create_task(tools.seams, AMPERSAND_EXE).ok);
    EXPECT_EQ(task_command(tools.seams), std::nullopt);
    EXPECT_FALSE(run_task(tools.seams));
    // delete_task judges by a query made after the delete, and a query that failed to start must
    // not pass for one that found no task.
    EXPECT_FALSE(delete_task(tools.seams)) << "a query that could not run proves nothing";
    const ToolResult fw = allow_deck_link(tools.seams, AMPERSAND_EXE);
    EXPECT_FALSE(fw.ok);
    EXPECT_EQ(fw.detail, "could not start netsh");
    EXPECT_EQ(remove_deck_link_rule(tools.seams).detail, "could not start netsh");
}

TEST(WinAdmin, TaskQueryRunAndDelete) {
    struct Case {
        const char* name;
        std::string schtasks;
        std::optional<fs::path> command;
        bool runs;
        bool deleted;
    };
    // The delete's own exit status does not decide: with "no task" it fails, yet the query after
    // it finds nothing, so the task counts as gone. In "a task" everything succeeds but the query
    // still finds it, so the answer is false. "garbage" drops each < so that no tag can appear by
    // chance. "deleted" answers the first query and refuses the one made as call 4.
    const Case cases[] = {
        {"no task", "exit 1", std::nullopt, false, true},
        {"a task", "printf '%s\\n' '<Task><Command>\"C:\\A &amp; B\\n.exe\"</Command></Task>'", fs::path("C:\\A & B\\n.exe"), true,
         false},
        {"garbage", "head -c 3000 /dev/urandom | tr -d '<'", std::nullopt, true, false},
        {"deleted", "[ \"$1\" = /Query ] && [ $n -gt 1 ] && exit 1\necho '<Command>x</Command>'", fs::path("x"), true,
         true},
    };
    for (const Case& c : cases) {
        FakeTools tools;
        tools.tool("schtasks", c.schtasks);
        EXPECT_EQ(task_command(tools.seams), c.command) << c.name;
        EXPECT_EQ(run_task(tools.seams), c.runs) << c.name;
        EXPECT_EQ(delete_task(tools.seams), c.deleted) << c.name;
        const auto calls = tools.calls("schtasks");
        // One call each for the query and the run, then two for delete_task: the delete and its
        // check.
        ASSERT_EQ(calls.size(), 4u) << c.name;
        EXPECT_EQ(calls[1], (std::vector<std::string>{"/Run", "/TN", "Nimbrel (administrator)"}));
        EXPECT_EQ(calls[2], (std::vector<std::string>{"/Delete", "/TN", "Nimbrel (administrator)", "/F"}));
        EXPECT_EQ(calls[3], (std::vector<std::string>{"/Query", "/TN", "Nimbrel (administrator)", "/XML"}));
    }
}

TEST(WinAdmin, FirewallAnswerIsThatOfBothAdds) {
    struct Case {
        const char* name;
        std::string netsh;
        bool ok;
        std::string detail;
    };
    // In the add commands $3 is the verb and ${11} the protocol; the braces matter, as $11 would
    // mean $1 followed by a 1. A failed delete is ignored, since there may be no rule yet. When
    // both adds succeed the detail is that of the last one, hence UDP.
    const Case cases[] = {
        {"both added", "[ \"$3\" = delete ] && { echo 'No rules match'; exit 1; }\necho \"Ok ${11}.\"", true, "Ok protocol=UDP."},
        {"tcp refused", "[ \"${11}\" = protocol=TCP ] && { echo 'denied' >&2; exit 1; }\necho Ok.", false, "denied"},
        {"udp refused", "[ \"${11}\" = protocol=UDP ] && { echo 'no udp'; exit 1; }\necho Ok.", false, "no udp"},
    };
    for (const Case& c : cases) {
        FakeTools tools;
        tools.tool("netsh", c.netsh);
        const ToolResult r = allow_deck_link(tools.seams, AMPERSAND_EXE);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.detail, c.detail) << c.name;
        // Also holds when TCP is refused: the UDP add is still tried, and the refusal is kept as
        // the answer.
        EXPECT_EQ(tools.calls("netsh"), firewall_commands(AMPERSAND_EXE)) << c.name;
    }
}

TEST(WinAdmin, TheRulesRemovalIsItsDeleteAloneWithNetshsAnswer) {
    struct Case {
        const char* name;
        std::string netsh;
        bool ok;
        std::string detail;
    };
    // Unlike the delete made before an add, a failure here is reported. Blank lines at the ends
    // are trimmed, but the line break inside the answer stays.
    const Case cases[] = {
        {"deleted", "echo; echo 'Deleted 2 rule(s).'; echo Ok.", true, "Deleted 2 rule(s).\nOk."},
        {"none there", "echo 'No rules match the specified criteria.'; exit 1", false,
         "No rules match the specified criteria."},
        {"refused", "echo 'The requested operation requires elevation (Run as administrator).' >&2; exit 1", false,
         "The requested operation requires elevation (Run as administrator)."},
    };
    for (const Case& c : cases) {
        FakeTools tools;
        tools.tool("netsh", c.netsh);
        const ToolResult r = remove_deck_link_rule(tools.seams);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.detail, c.detail) << c.name;
        EXPECT_EQ(tools.calls("netsh"), std::vector<std::vector<std::string>>{firewall_delete_command()}) << c.name;
    }
    EXPECT_EQ(firewall_delete_command(), firewall_commands(AMPERSAND_EXE).front()) << "the same delete as before an add";

    // The lookup the player's run makes: found only on netsh's own yes.
    const std::pair<const char*, bool> looks[] = {
        {"echo 'Rule Name: Nimbrel (Steam Deck link)'; exit 0", true},
        {"echo 'No rules match the specified criteria.'; exit 1", false},
        {"exit 0", false},  // a netsh that says yes to everything and nothing more
    };
    for (const auto& [netsh, found] : looks) {
        FakeTools tools;
        tools.tool("netsh", netsh);
        // A zero exit status is not enough; netsh must also have printed something that bears the
        // rule out.
        EXPECT_EQ(deck_link_rule_present(tools.seams), found) << netsh;
        EXPECT_EQ(tools.calls("netsh"), std::vector<std::vector<std::string>>{firewall_show_command()}) << netsh;
    }
    FakeTools none;
    EXPECT_FALSE(deck_link_rule_present(none.seams)) << "no netsh to ask";
}

TEST(WinAdmin, StandinElevationFollowsTheEffectiveUser) {
    // Clears any pretence left in the process, so the real user decides.
    pretend_rights({});
    EXPECT_EQ(this_process_elevated(), ::geteuid() == 0);
    EXPECT_EQ(process_elevated(::getpid()), ::geteuid() == 0);
    EXPECT_EQ(process_elevated(-1), std::nullopt);
    // Lies above the highest process number Linux hands out, so no such process can exist.
    EXPECT_EQ(process_elevated(999'999'999), std::nullopt);
    WinSeams seams;
    // Gives the opposite of the real answer, so the check passes only if the seam was asked.
    seams.elevated = [] { return ::geteuid() != 0; };
    EXPECT_EQ(this_process_elevated(seams), ::geteuid() != 0) << "the seam answers when given";
    // Nobody is pretending to accept the prompt, so the restart is refused, but the request is
    // still recorded. Parts with spaces are quoted and --elevate is added at the end.
    EXPECT_FALSE(restart_elevated("/opt/nim bre l/Nimbrel", {"--minimized", "a b"}));
    EXPECT_EQ(take_prompt_requests(),
              std::vector<std::string>{"\"/opt/nim bre l/Nimbrel\" --minimized \"a b\" --elevate"});
}

TEST(WinAdmin, StandinPretendsWhatTestsAsk) {
    pretend_rights({.this_process = false,
                    .process = [](long long pid) { return pid == 42 ? std::optional<bool>(true) : std::nullopt; },
                    .prompt_answer = true});
    EXPECT_FALSE(this_process_elevated());
    EXPECT_EQ(process_elevated(42), true);
    EXPECT_EQ(process_elevated(43), std::nullopt);
    EXPECT_TRUE(restart_elevated("/opt/Nimbrel", {}));
    EXPECT_EQ(take_prompt_requests(), std::vector<std::string>{"/opt/Nimbrel --elevate"});
    // Restores the real rights for later tests in this process. The checks above are EXPECTs, so a
    // failed one does not skip this line.
    pretend_rights({});
}

}  // namespace
}  // namespace nim
