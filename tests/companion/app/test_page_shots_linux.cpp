// The real shell in real WebKitGTK windows under Xvfb, as a player would see each of them:
// the first-run page, a settings page, the side panel in both looks, a pop-up and the ask
// pop-up, left as pictures in $NIM_SCREENSHOT_DIR for a person to look at.
#include "pc_ui.hpp"

#include "nim_decisions.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "live_shell_rig.hpp"
#include "pc_engine_rig.hpp"
#include "test_support.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace nim::test {
namespace {

// A first start: nothing answered yet, no speech model, no Deck.
class ShotRig : public LiveShell {
public:
    ShotRig() : LiveShell({.settings = std::nullopt, .privacy_answered = false}) {}

    // The page's answer to a script expression; null when it gave none.
    Json page(const std::shared_ptr<WebWindow>& window, const std::string& expression) {
        const auto answer = window->evaluate_js_result(expression, 5);
        return answer ? *answer : Json();
    }
    // Clicks the element the page moves to by this name, once it is there.
    bool click(const std::shared_ptr<WebWindow>& window, const std::string& nav) {
        const std::string find = "document.querySelector('[data-nav=" + dump_json(Json(nav)) + "]')";
        if (!eventually([&] { return page(window, find + " !== null") == Json(true); }, 10)) return false;
        window->evaluate_js(find + ".click()");
        ::usleep(200000);
        return true;
    }
    bool shot(const std::shared_ptr<WebWindow>& window, const std::string& name) {
        ::usleep(400000);  // the next poll drawn, the fonts in
        return window->save_snapshot(screenshot_dir() / name, 10);
    }

    std::function<void()> while_toast;

protected:
    void while_toast_shows(double) override {
        if (while_toast) while_toast();
    }
};

TEST(PageShots, EveryWindowAsAPlayerSeesIt) {
    if (process_display().empty()) GTEST_SKIP() << "no Xvfb";
    ShotRig rig;
    rig.run([&] {
        const auto main = rig.app->main;
        ASSERT_TRUE(eventually([&] { return rig.page(main, "document.querySelector('[data-nav=\"privacy-read\"]') !== null") == Json(true); }, 20))
            << "the first-run page";
        EXPECT_TRUE(rig.shot(main, "app_first_run.png"));
        // the full notice inside the screen, and the under-16 note
        ASSERT_TRUE(rig.click(main, "privacy-notice"));
        EXPECT_TRUE(rig.shot(main, "app_privacy_notice_100.png"));
        ASSERT_TRUE(rig.click(main, "notice-back"));
        ASSERT_TRUE(rig.click(main, "age:under_16"));
        EXPECT_TRUE(eventually([&] { return rig.page(main, "document.getElementById('under-16-note') !== null") == Json(true); }, 10));
        EXPECT_TRUE(rig.shot(main, "app_privacy_under_16_100.png"));
        // Continue with the boxes untouched: the chat-log choice stays unmade
        ASSERT_TRUE(rig.click(main, "age:16_or_older"));
        ASSERT_TRUE(rig.click(main, "setup-next"));
        ASSERT_TRUE(eventually([&] { return !privacy::blocks_talk(); }, 10));
        EXPECT_EQ(privacy::chat_log_choice(), std::nullopt);
        EXPECT_FALSE(privacy::load_answers().read);

        // setup done without a speech model: the last step says what is missing
        rig.app->set_setup_step("done");
        main->evaluate_js("window.nim && nim.refresh()");
        EXPECT_TRUE(eventually([&] { return rig.page(main, "document.getElementById('setup-missing') !== null") == Json(true); }, 10));
        EXPECT_TRUE(rig.shot(main, "app_setup_not_all_set_100.png"));
        ASSERT_TRUE(rig.click(main, "setup-done"));
        ASSERT_TRUE(rig.click(main, "gear"));
        ASSERT_TRUE(rig.click(main, "row:thispc"));
        EXPECT_TRUE(rig.shot(main, "app_settings.png"));

        // Settings, Privacy at 200 %: Delete my data's two questions
        while (rig.app->size("window") < 2.0) (void)rig.app->change_size("window", 1);
        main->evaluate_js("window.nim && nim.refresh()");
        ASSERT_TRUE(rig.click(main, "back"));
        ASSERT_TRUE(rig.click(main, "more:privacy"));
        EXPECT_TRUE(rig.shot(main, "app_privacy_settings_200.png"));
        ASSERT_TRUE(rig.click(main, "delete:names"));
        ASSERT_TRUE(rig.click(main, "delete-go"));
        main->evaluate_js("document.getElementById('delete-question').scrollIntoView({block: 'center'})");
        EXPECT_TRUE(rig.shot(main, "app_delete_first_question_200.png"));
        ASSERT_TRUE(rig.click(main, "delete-yes"));
        EXPECT_TRUE(rig.shot(main, "app_delete_second_question_200.png"));
        ASSERT_TRUE(rig.click(main, "privacy-notice"));
        EXPECT_TRUE(rig.shot(main, "app_privacy_notice_200.png"));
        while (rig.app->size("window") > 1.0) (void)rig.app->change_size("window", -1);

        // the side panel as its button opens it, in each look
        for (const char* mode : {"keyboard", "controller"}) {
            rig.app->open_panel(mode);
            EXPECT_TRUE(rig.shot(rig.app->panel, std::string("app_panel_") + mode + ".png")) << mode;
            rig.app->close_panel(false);
        }

        // a pop-up while it shows
        std::atomic<bool> toast_shot{false};
        rig.while_toast = [&] { toast_shot = rig.shot(rig.app->toast, "app_popup.png"); };
        rig.app->notify("Nimbrel", "Updated to version 1.4.0.");
        EXPECT_TRUE(eventually([&] { return toast_shot.load(); }, 20));
        rig.while_toast = nullptr;

        // the ask pop-up with a pairing question
        std::thread asker([&] { (void)rig.app->ask_allow("Steam Deck (127.0.0.1)", "482 913"); });
        ASSERT_TRUE(eventually([&] { return rig.app->pair_window.get() != nullptr; }, 20));
        const auto ask = rig.app->pair_window.get();
        EXPECT_TRUE(eventually([&] { return rig.page(ask, "(document.getElementById('pair-code') || {}).textContent") == Json("482 913"); }, 20));
        EXPECT_TRUE(eventually([&] { return rig.question_drawn(); }, 30));
        EXPECT_TRUE(rig.shot(ask, "app_ask.png"));
        rig.app->pair_answer(false);
        asker.join();
    });
}

}  // namespace
}  // namespace nim::test
