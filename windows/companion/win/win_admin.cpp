/*
 * Manages a scheduled task that starts the program at the highest run level its user has, and the
 * firewall rules for the deck link ports. All of this is done by running the system's schtasks,
 * whoami and netsh with time limits and judging their exit codes and output. create_task looks up
 * the user and SID, builds the XML, writes it as UTF-16 into a fresh temporary folder and hands
 * the file to schtasks. query_task parses the XML that schtasks prints, and delete_task relies on
 * it to confirm the removal.
 */
#include "win_admin.hpp"

#include "nim_utf8.hpp"
#include "win_env.hpp"
#include "win_tools.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

namespace nim {
namespace {

// u8string gives UTF-8 whatever the system's code page is; the bytes are then copied unchanged
// into a plain string.
std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

fs::path from_utf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

// Quotes are left alone, so the result suits element text but not attribute values; task_xml uses
// it for element text only.
std::string escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Decodes in a single pass, so what one entity yields is never decoded again: "&amp;lt;" becomes
// "&lt;" and not "<". Other entities are copied as they stand.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool done = false;
        for (const auto& [entity, c] : {std::pair{"&amp;", '&'}, std::pair{"&lt;", '<'}, std::pair{"&gt;", '>'}}) {
            const std::string_view e(entity);
            if (text.substr(i, e.size()) == e) {
                out += c;
                i += e.size();
                done = true;
                break;
            }
        }
        if (!done) out += text[i++];
    }
    return out;
}

// Standard error, or standard output when that is empty (or the other way round).
std::string detail_of(const ToolRun& run, bool error_first) {
    const std::string first = trim(error_first ? run.error : run.output);
    return first.empty() ? trim(error_first ? run.output : run.error) : first;
}

std::optional<ToolRun> schtasks(const WinSeams& seams, std::vector<std::string> args) {
    return run_tool(system_tool(seams, "schtasks"), args, SCHTASKS_TIMEOUT_SECONDS);
}

// A fresh folder of the temporary folder, never one that already existed.
std::optional<fs::path> make_task_folder(std::string& error) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        error = "no temporary folder: " + ec.message();
        return std::nullopt;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char part[17];
        // Two numbers of eight hex digits and the terminator fill the 17 characters exactly.
        std::snprintf(part, sizeof part, "%08x%08x", random(), random());
        const fs::path folder = base / ("nim-task-" + std::string(part));
        // For a folder that already exists this returns false without an error, and the loop tries
        // another name. A real error ends the attempts at once.
        if (fs::create_directory(folder, ec)) return folder;
        if (ec) {
            error = "could not make the task folder: " + ec.message();
            return std::nullopt;
        }
    }
    error = "could not make the task folder";
    return std::nullopt;
}

bool write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then still shows in the stream state
    // returned below.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

// Full access goes to the administrators (BA) and the system account (SY), while the user's own
// SID gets read (FR) and delete (SD) only. That lets the user remove the task later without
// elevation.
std::string task_security(std::string_view sid) {
    return "D:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FRSD;;;" + std::string(sid) + ")";
}

// Returns UTF-8 text although the header names UTF-16; task_file_bytes does the conversion that
// makes the header true. An empty user or SID leaves its element out. No trigger is written, so
// the task starts only on demand.
std::string task_xml(const fs::path& exe, std::string_view user, std::string_view sid) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
    x += "<Task version=\"1.2\" xmlns=\"" + std::string(TASK_SCHEMA) + "\">\n";
    x += "  <RegistrationInfo>\n";
    x += "    <Description>" + std::string(TASK_DESCRIPTION) + "</Description>\n";
    if (!sid.empty()) x += "    <SecurityDescriptor>" + escape(task_security(sid)) + "</SecurityDescriptor>\n";
    x += "  </RegistrationInfo>\n";
    x += "  <Principals>\n";
    x += "    <Principal id=\"Author\">\n";
    if (!user.empty()) x += "      <UserId>" + escape(user) + "</UserId>\n";
    x += "      <LogonType>InteractiveToken</LogonType>\n";
    x += "      <RunLevel>HighestAvailable</RunLevel>\n";
    x += "    </Principal>\n";
    x += "  </Principals>\n";
    x += "  <Settings>\n";
    // run_task depends on AllowStartOnDemand. PT0S means no time limit, where the scheduler would
    // otherwise end the task after its default limit, and IgnoreNew drops a start request while an
    // instance is running.
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"MultipleInstancesPolicy", "IgnoreNew"},
             {"DisallowStartIfOnBatteries", "false"},
             {"StopIfGoingOnBatteries", "false"},
             {"AllowHardTerminate", "true"},
             {"StartWhenAvailable", "false"},
             {"AllowStartOnDemand", "true"},
             {"Enabled", "true"},
             {"Hidden", "false"},
             {"ExecutionTimeLimit", "PT0S"},
             {"Priority", "4"}})
        x += "    <" + std::string(name) + ">" + value + "</" + name + ">\n";
    x += "  </Settings>\n";
    x += "  <Actions Context=\"Author\">\n";
    x += "    <Exec>\n";
    x += "      <Command>" + escape(utf8(exe)) + "</Command>\n";
    x += "      <Arguments>" + std::string(FROM_TASK_ARG) + "</Arguments>\n";
    x += "      <WorkingDirectory>" + escape(utf8(exe.parent_path())) + "</WorkingDirectory>\n";
    x += "    </Exec>\n";
    x += "  </Actions>\n";
    x += "</Task>\n";
    return x;
}

std::string task_file_bytes(std::string_view xml) {
    std::string crlf;
    // Expects bare line feeds, as task_xml writes them; an existing "\r\n" would become "\r\r\n".
    for (const char c : xml) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // The byte order mark for little-endian UTF-16. Each unit follows with its low byte first, so
    // "A" becomes 41 00.
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : to_utf16(crlf)) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// Quotes become commas so that one split handles both: "pc\ann","S-1-5-21-7" turns into
// ,pc\ann,,,S-1-5-21-7, and the first piece starting with "S-1-" is returned. Without such a piece
// the result is empty.
std::string sid_from_whoami(std::string_view output) {
    std::string text(output);
    for (char& c : text)
        if (c == '"') c = ',';
    std::size_t start = 0;
    // start may equal the size, which gives one last empty piece after a trailing comma; the next
    // step moves it past the end and stops the loop.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string piece = trim(std::string_view(text).substr(start, comma - start));
        if (piece.rfind("S-1-", 0) == 0) return piece;
        start = comma + 1;
    }
    return {};
}

std::optional<fs::path> command_in_xml(std::string_view xml) {
    constexpr std::string_view open = "<Command>", close = "</Command>";
    // Takes the first Command element only. The test on end below keeps the length from wrapping
    // around when the closing tag comes before the opening one.
    const auto begin = xml.find(open), end = xml.find(close);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin + open.size())
        return std::nullopt;
    std::string command = trim(unescape(xml.substr(begin + open.size(), end - begin - open.size())));
    // Strips quotes around the path. A command that is empty or made of quotes alone gives none.
    const auto b = command.find_first_not_of('"');
    if (b == std::string::npos) return std::nullopt;
    command = command.substr(b, command.find_last_not_of('"') - b + 1);
    return from_utf8(command);
}

std::vector<std::string> firewall_delete_command() {
    return {"advfirewall", "firewall", "delete", "rule", std::string("name=") + FIREWALL_RULE_NAME};
}

std::vector<std::string> firewall_show_command() {
    return {"advfirewall", "firewall", "show", "rule", std::string("name=") + FIREWALL_RULE_NAME};
}

// The delete has to stay first: allow_deck_link ignores the outcome of command 0 and judges only
// the ones after it.
std::vector<std::vector<std::string>> firewall_commands(const fs::path& exe) {
    const std::string name = std::string("name=") + FIREWALL_RULE_NAME;
    std::vector<std::vector<std::string>> commands{firewall_delete_command()};
    // One rule name for both: the delete above removes either, and each opens one port only.
    for (const auto& [protocol, port] : {std::pair{"TCP", DECK_LINK_TCP_PORT}, std::pair{"UDP", DECK_LINK_UDP_PORT}})
        commands.push_back({"advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow",
                            "program=" + utf8(exe), "enable=yes", "profile=private", std::string("protocol=") + protocol,
                            "localport=" + std::to_string(port)});
    return commands;
}

// Gives "PC\ann" with a domain, "ann" without one, and an empty text without a user name, in which
// case task_xml writes no UserId.
std::string task_user() {
    const auto user = env_text("USERNAME");
    if (!user) return {};
    const auto domain = env_text("USERDOMAIN");
    return domain ? *domain + "\\" + *user : *user;
}

std::string current_user_sid(const WinSeams& seams) {
    const auto run =
        run_tool(system_tool(seams, "whoami"), {"/user", "/fo", "csv", "/nh"}, WHOAMI_TIMEOUT_SECONDS);
    // Any failure gives an empty SID, and create_task then makes the task without a security
    // descriptor.
    if (!run || run->timed_out || run->exit_code != 0) return {};
    return sid_from_whoami(run->output);
}

ToolResult create_task(const WinSeams& seams, const fs::path& exe) {
    const std::string user = task_user();
    const std::string sid = current_user_sid(seams);
    std::string error;
    const auto folder = make_task_folder(error);
    if (!folder) return {false, error};
    const fs::path file = *folder / "task.xml";

    ToolResult result{false, "schtasks was not run"};
    // Without the security descriptor the task is still made; only deleting it later then
    // needs the prompt.
    std::vector<std::string> attempts{sid};
    // The empty second attempt is added only when there is a SID, since otherwise the first
    // attempt is already the one without a descriptor.
    if (!sid.empty()) attempts.emplace_back();
    for (const std::string& attempt_sid : attempts) {
        if (!write_bytes(file, task_file_bytes(task_xml(exe, user, attempt_sid)))) {
            result = {false, "could not write " + utf8(file)};
            break;
        }
        // /F replaces an existing task of the same name without asking.
        const auto run = schtasks(seams, {"/Create", "/TN", ADMIN_TASK_NAME, "/XML", utf8(file), "/F"});
        if (!run) {
            result = {false, "could not start schtasks"};
            break;
        }
        // A timeout or a failed start ends the attempts; only a schtasks that ran and reported
        // failure leads to the next one.
        if (run->timed_out) {
            result = {false, "schtasks timed out"};
            break;
        }
        result = {run->exit_code == 0, detail_of(*run, true)};
        if (result.ok) break;
    }
    std::error_code ec;
    // The file goes first because remove deletes a folder only when it is empty. Errors here do
    // not change the result.
    fs::remove(file, ec);
    fs::remove(*folder, ec);  // stays when the file could not go
    return result;
}

TaskQuery query_task(const WinSeams& seams) {
    const auto run = schtasks(seams, {"/Query", "/TN", ADMIN_TASK_NAME, "/XML"});
    TaskQuery q;
    // ran stays false when schtasks gave no answer, which callers must tell apart from an answer
    // that the task is missing.
    if (!run || run->timed_out) return q;
    q.ran = true;
    q.found = run->exit_code == 0;
    if (q.found) q.command = command_in_xml(run->output);
    return q;
}

// None can mean no answer, no task, or a task whose XML held no usable command.
std::optional<fs::path> task_command(const WinSeams& seams) { return query_task(seams).command; }

// True means that schtasks accepted the request, not that the program is already up.
bool run_task(const WinSeams& seams) {
    const auto run = schtasks(seams, {"/Run", "/TN", ADMIN_TASK_NAME});
    return run && !run->timed_out && run->exit_code == 0;
}

// The exit code of the delete is ignored, so a task that was not there to begin with also gives
// true.
bool delete_task(const WinSeams& seams) {
    (void)schtasks(seams, {"/Delete", "/TN", ADMIN_TASK_NAME, "/F"});
    // Gone only when a query that ran says so: one that could not run proves nothing.
    const TaskQuery q = query_task(seams);
    return q.ran && !q.found;
}

ToolResult allow_deck_link(const WinSeams& seams, const fs::path& exe) {
    const fs::path netsh = system_tool(seams, "netsh");
    const auto commands = firewall_commands(exe);
    ToolResult result{false, "netsh was not run"};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto run = run_tool(netsh, commands[i], NETSH_TIMEOUT_SECONDS);
        // Returning early undoes nothing: the older rules may already be deleted, or the first
        // port opened.
        if (!run) return {false, "could not start netsh"};
        if (run->timed_out) return {false, "netsh timed out"};
        if (i == 0) continue;  // the delete fails when there is no older rule
        const ToolResult step{run->exit_code == 0, detail_of(*run, false)};
        // Keeps the first failure while still running the rest: if the TCP rule (1) fails and the
        // UDP rule (2) succeeds, the TCP failure is reported. At 1 the starting "was not run"
        // result is always replaced.
        if (i == 1 || result.ok) result = step;
    }
    return result;
}

// Also reports failure when there was no rule to delete; deck_link_rule_present tells whether one
// is left.
ToolResult remove_deck_link_rule(const WinSeams& seams) {
    const auto run = run_tool(system_tool(seams, "netsh"), firewall_delete_command(), NETSH_TIMEOUT_SECONDS);
    if (!run) return {false, "could not start netsh"};
    if (run->timed_out) return {false, "netsh timed out"};
    return {run->exit_code == 0, detail_of(*run, false)};
}

bool deck_link_rule_present(const WinSeams& seams) {
    const auto run = run_tool(system_tool(seams, "netsh"), firewall_show_command(), NETSH_TIMEOUT_SECONDS);
    // The rule's own name in the answer, whatever the system's language: a netsh that answers
    // 0 to everything and says nothing (as Wine's) finds no rule.
    return run && !run->timed_out && run->exit_code == 0 &&
           run->output.find(FIREWALL_RULE_NAME) != std::string::npos;
}

}  // namespace nim
