#pragma once
// Administrator rights: whether this process or another runs elevated, the restart through
// the elevation prompt, the scheduled task that starts the app elevated without a prompt,
// and the firewall rule of the Deck link. The text functions run anywhere; the token
// calls and the prompt have a Win32 body and this machine's stand-in.
#include "win_seams.hpp"
#include "win_system.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

inline constexpr const char* TASK_DESCRIPTION = "Starts Nimbrel with the same rights as WoW, without asking each time.";
inline constexpr const char* TASK_SCHEMA = "http://schemas.microsoft.com/windows/2004/02/mit/task";
inline constexpr double SCHTASKS_TIMEOUT_SECONDS = 20.0;
inline constexpr double NETSH_TIMEOUT_SECONDS = 20.0;
inline constexpr double WHOAMI_TIMEOUT_SECONDS = 10.0;
inline constexpr int DECK_LINK_TCP_PORT = 47800;
inline constexpr int DECK_LINK_UDP_PORT = 47801;

// ---- Text --------------------------------------------------------------------------------

// Full access for Administrators and Local System, reading and deleting for the user.
std::string task_security(std::string_view sid);
// The task definition, as UTF-8 with "\n" line ends. user or sid may be empty: their
// elements are then left out.
std::string task_xml(const fs::path& exe, std::string_view user, std::string_view sid);
// What schtasks reads: UTF-16 LE with a byte-order mark and CRLF line ends.
std::string task_file_bytes(std::string_view xml);
// The first piece of whoami's CSV line that begins "S-1-", or empty.
std::string sid_from_whoami(std::string_view output);
// The path between the first <Command> and </Command>, entities undone, trimmed, quotes
// at either end dropped; nullopt when a tag is missing or they come in the wrong order.
std::optional<fs::path> command_in_xml(std::string_view xml);
// netsh argument lists: the delete of the rule by name, then its two adds (TCP and UDP,
// each for the Deck link's port alone).
std::vector<std::vector<std::string>> firewall_commands(const fs::path& exe);
// The first of them alone: the delete of the rule by name.
std::vector<std::string> firewall_delete_command();
// The rule's lookup by name (netsh answers 0 only when a rule of that name exists).
std::vector<std::string> firewall_show_command();

// ---- The tools (schtasks, whoami, netsh from the system folder) --------------------------

// Where the task's user comes from: USERDOMAIN\USERNAME, USERNAME alone, or empty.
std::string task_user();
std::string current_user_sid(const WinSeams& seams);
ToolResult create_task(const WinSeams& seams, const fs::path& exe);
// What schtasks "/Query" told.
struct TaskQuery {
    bool ran = false;    // schtasks started and ended within its time
    bool found = false;  // and said the task exists
    std::optional<fs::path> command;  // the path the task starts, when its answer names one
};
TaskQuery query_task(const WinSeams& seams);
std::optional<fs::path> task_command(const WinSeams& seams);
bool run_task(const WinSeams& seams);
// True only when the query ran afterwards and found no task.
bool delete_task(const WinSeams& seams);
ToolResult allow_deck_link(const WinSeams& seams, const fs::path& exe);
// The rule's delete alone, as the uninstaller's elevated run does it (netsh refuses it
// without the rights). Not ok when netsh did not run or said no, the rule already gone too.
ToolResult remove_deck_link_rule(const WinSeams& seams);
// True only when netsh ran, answered 0 and named the rule (looking needs no rights).
bool deck_link_rule_present(const WinSeams& seams);

// ---- Elevation ---------------------------------------------------------------------------

// The seams' answer when given; else the token's, false when it can't be told.
bool this_process_elevated(const WinSeams& seams = {});
// nullopt when it can't be told.
std::optional<bool> process_elevated(long long pid);
// Through the elevation prompt, with "--elevate" added. True when the copy was started.
// A development build's Win32 body writes the request to the file TEST_ELEVATE_RECORD_VAR
// names, when it names one, in place of the prompt.
inline constexpr const char* TEST_ELEVATE_RECORD_VAR = "NIMBREL_TEST_ELEVATE_RECORD";
bool restart_elevated(const fs::path& exe, const std::vector<std::string>& args);

// This machine's stand-in only: what tests make the calls above answer. Each empty member
// leaves the stand-in's own answer (the effective user id, /proc, a refused prompt).
struct PretendRights {
    std::optional<bool> this_process;
    std::function<std::optional<bool>(long long pid)> process;
    std::optional<bool> prompt_answer;
};
void pretend_rights(PretendRights pretend);
// The command lines restart_elevated showed the prompt for since the last call.
std::vector<std::string> take_prompt_requests();

}  // namespace nim
