#include "win_webview.hpp"

#include "win_test_support_win32.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace nim {
namespace {

// Runs the window loop with one window; the error it ends with, or "" when it ran.
std::string loop_error(std::atomic<bool>& started) {
    test::TempDir pages;
    auto view = make_webview(pages.path());
    view->create_window({.title = "Nimbrel", .url = "file:///index.html"});
    try {
        view->start([&started] { started = true; }, true, false);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

bool loader_on_this_system() {
    HMODULE loader = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (loader) FreeLibrary(loader);
    return loader != nullptr;
}

TEST(WebViewWin32, WithoutTheLoaderTheLoopEndsAtOnceAndStartsNothing) {
    if (loader_on_this_system()) GTEST_SKIP() << "this system has a WebView2 loader";
    // One in the working folder is no loader of ours: anyone could have put it there.
    const fs::path planted = test::programs_dir() / "fake-webview2";
    wchar_t before[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH, before);
    for (const bool from_planted_folder : {false, true}) {
        if (from_planted_folder) {
            ASSERT_TRUE(SetCurrentDirectoryW(planted.c_str()));
        }
        std::atomic<bool> started{false};
        EXPECT_EQ(loop_error(started), "no WebView2 runtime (WebView2Loader.dll not found)");
        EXPECT_FALSE(started.load());
        SetCurrentDirectoryW(before);
    }
}

// The loader the app ships, on a system without the runtime: it answers at once or through
// its completion handler that there is none.
TEST(WebViewWin32, WithoutTheRuntimeTheLoopEndsAndStartsNothing) {
    if (loader_on_this_system()) GTEST_SKIP() << "this system has a WebView2 loader";
    const DLL_DIRECTORY_COOKIE folder = AddDllDirectory((test::programs_dir() / "fake-webview2").c_str());
    ASSERT_NE(folder, nullptr);
    for (const wchar_t* mode : {L"now", L"late"}) {
        test::ScopedEnv answer(L"NIM_FAKE_WEBVIEW2", mode);
        std::atomic<bool> started{false};
        EXPECT_EQ(loop_error(started).rfind("the WebView2 runtime did not start: ", 0), 0u) << mode;
        EXPECT_FALSE(started.load()) << mode;
    }
    // Later tests find no loader again.
    if (HMODULE loaded = GetModuleHandleW(L"WebView2Loader.dll")) FreeLibrary(loaded);
    RemoveDllDirectory(folder);
}

}  // namespace
}  // namespace nim
