#pragma once
// Two checks of the built executable that need no microphone, no WoW and no player. The
// speech self-test downloads a speech model, loads it as push-to-talk does and transcribes
// a WAV file; the window self-test opens the app's three kinds of window with their pages
// and checks that they load, draw and reach the app. Each writes a result document and
// answers the exit code: 0 passed, 1 failed (also when the document can't be written).
#include "nim_json.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace nim::pc_selftest {

namespace fs = std::filesystem;

inline constexpr const char* MODELS_FOLDER = "self-test-models";
inline constexpr double PAGE_LOAD_SECONDS = 60.0;
inline constexpr double SCRIPT_ANSWER_SECONDS = 20.0;
inline constexpr double SETTLE_SECONDS = 1.0;
// Replaces the page load wait in a development build (a test's page that never loads).
inline constexpr const char* PAGE_WAIT_OVERRIDE = "NIMBREL_TEST_PAGE_WAIT_SECONDS";

// The resource files the window self-test looks for: (resource folder, file name).
extern const std::vector<std::pair<std::string, std::string>> RESOURCE_FILES;

int run(const fs::path& wav, const fs::path& result, const std::string& model_id = "base.en");
int run_ui(const fs::path& result);

// The error's kind name (without namespaces), ": " and its message.
std::string error_line(const std::exception_ptr& error);
// The failed step, the error line, and one "caused by: " line per nested cause.
std::string trace(const std::string& step, const std::exception_ptr& error);

}  // namespace nim::pc_selftest
