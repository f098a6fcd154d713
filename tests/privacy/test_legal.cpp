#include "nim_company.hpp"
#include "nim_legal.hpp"
#include "nim_files.hpp"
#include "nim_utf8.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace nim {
namespace {

using legal::RULE;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A folder holding the two resource files, made the only place they are looked for.
class LegalFiles : public ::testing::Test {
protected:
    void SetUp() override { legal::set_search_folders(std::vector<fs::path>{dir.path()}); }
    void TearDown() override { legal::set_search_folders(std::nullopt); }
    void write(const std::string& name, const std::string& text) { write_file_atomic(dir / name, text); }

    test::TempDir dir;
};

TEST(Company, StateAndTradeRegisterText) {
    // This build registers no number: the text is empty and section 1 has no empty part.
    EXPECT_EQ(company::state(), "no_kvk");
    EXPECT_EQ(company::kvk_text(), "");
    EXPECT_EQ(company::NAME, "Nimbrel B.V.");
    const std::string who = company::licence_who_we_are();
    EXPECT_TRUE(who.starts_with(legal::WHO_WE_ARE));
    EXPECT_NE(who.find(company::NAME + ", " + company::ADDRESS + "."), std::string::npos) << who;
    EXPECT_EQ(who.find(", ,"), std::string::npos);
    EXPECT_EQ(who.find('\n'), std::string::npos);
    EXPECT_EQ(company::copyright_line(), "\u00a9 " + company::COPYRIGHT_YEAR + " Nimbrel B.V.");
}

TEST(Company, ReleaseCheck) {
    struct Row {
        bool in_formation;
        std::string number;
        std::size_t problems;
    };
    const Row rows[] = {
        {false, "", 0}, {false, "12345678", 0}, {false, " 12345678 ", 0}, {false, "1234567", 1},
        {false, "1234567a", 1}, {true, "", 0}, {true, "12345678", 1}, {true, "123", 2},
    };
    for (const auto& r : rows)
        EXPECT_EQ(company::release_problems(r.in_formation, r.number).size(), r.problems) << r.number;
    EXPECT_TRUE(company::release_problems().empty());
}

TEST(Pieces, LimitsAreInclusiveOfTheirBoundary) {
    // 19 sentence ends, 24 line feeds, 1,200 characters: still one piece.
    std::string base = repeat("a. ", 19) + "b" + repeat("\nb", 24);
    base += std::string(1200 - base.size(), 'c');
    ASSERT_EQ(base.size(), 1200u);
    EXPECT_TRUE(legal::fits(base));
    EXPECT_EQ(legal::pieces(base, false), std::vector<std::string>{base});

    std::string longer = base + "c";
    std::string more_lines = base.substr(0, 1198) + "\nb";
    std::string more_sentences = base.substr(0, 1197) + ". c";
    for (const auto& t : {longer, more_lines, more_sentences}) {
        EXPECT_FALSE(legal::fits(t));
        const auto parts = legal::pieces(t, false);
        EXPECT_GT(parts.size(), 1u);
        for (const auto& p : parts) EXPECT_TRUE(legal::fits(p));
    }
}

TEST(Pieces, CharactersNotBytes) {
    const std::string word = repeat("\u00e9", 1200);  // 2,400 bytes
    EXPECT_TRUE(legal::fits(word));
    EXPECT_EQ(legal::pieces(word, false).size(), 1u);
}

TEST(Pieces, LongWordIsSlicedAndPacked) {
    const std::string word(1500, 'w');
    const auto parts = legal::pieces(word, false);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], std::string(600, 'w'));
    EXPECT_EQ(parts[1], std::string(600, 'w') + " " + std::string(300, 'w'));
}

TEST(Pieces, SentencesThenLinesThenWords) {
    // Sentences pack greedily and join back to the paragraph.
    std::string sentence = std::string(99, 's') + ". ";
    std::string para;
    for (int i = 0; i < 30; ++i) para += sentence;
    auto parts = legal::pieces(para, false);
    ASSERT_EQ(parts.size(), 3u);
    std::string joined;
    for (const auto& p : parts) {
        EXPECT_TRUE(legal::fits(p));
        joined += p + " ";
    }
    EXPECT_EQ(joined, para);

    // One sentence of many short lines is cut at line feeds.
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += "line " + std::to_string(i) + "\n";
    parts = legal::pieces(lines, false);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(parts[0].starts_with("line 0\n"));
    EXPECT_TRUE(parts[1].starts_with("line 25\n"));
}

TEST(Pieces, PackingJoinsShortPieces) {
    const std::string a(150, 'a'), b(150, 'b'), c(150, 'c');
    const auto parts = legal::pieces(a + "\n\n" + b + "\n \n\n" + c + "\n", true);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], a + "\n\n" + b);
    EXPECT_EQ(parts[1], c);
    EXPECT_EQ(legal::pieces(a + "\n\n" + b, false).size(), 2u);
    EXPECT_TRUE(legal::pieces(" \n\t\n", true).empty());
}

TEST(Pieces, ParagraphLinesLoseTrailingBlanks) {
    EXPECT_EQ(legal::pieces("one  \r\ntwo\t\n\nthree", false), (std::vector<std::string>{"one\ntwo", "three"}));
}

TEST(Render, FillsTheCompanyAndTheInstallerWording) {
    const std::string text = "Nimbrel licence, version 1.0, 4 November 2026\n\n1. Who we are. [KvK number]\n\n" +
                             legal::AGREEING + " " + legal::ZIP_SENTENCES[0] + " " + legal::ZIP_SENTENCES[1] +
                             "\n\n3. Rest.\n";
    const std::string rendered = legal::render(text);
    EXPECT_NE(rendered.find(company::licence_who_we_are() + "\n"), std::string::npos);
    EXPECT_EQ(rendered.find("[KvK number]"), std::string::npos);
    EXPECT_NE(rendered.find(legal::AGREEING + " " + legal::INSTALLER_SENTENCES[0] + " " +
                            legal::INSTALLER_SENTENCES[1]),
              std::string::npos);
    EXPECT_EQ(rendered.find(legal::ZIP_SENTENCES[0]), std::string::npos);
    EXPECT_EQ(legal::render(rendered), rendered);
    EXPECT_EQ(rendered.back(), '\n');

    const std::string no_end = "first\n3. Rest.";
    EXPECT_EQ(legal::render(no_end), no_end);
    EXPECT_EQ(legal::render("a\r\nb\r\n"), "a\nb\n");
    // The zip sentences outside section 2 are left alone.
    EXPECT_EQ(legal::render(legal::ZIP_SENTENCES[0]), legal::ZIP_SENTENCES[0]);
}

TEST(NoticeSections, SectionsSortedWithTheIntroductionFirst) {
    const std::string text = "Intro line.\n\n" + RULE + "\nc\n" + RULE + "\ntext c\n" + RULE + "\nA\n" + RULE +
                             "\n\n  text A  \n\n" + RULE + "\nb\n" + RULE + "\n";
    const auto sections = legal::notices_sections(text);
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].title, legal::ABOUT_NOTICES);
    EXPECT_EQ(sections[0].text, "Intro line.");
    EXPECT_EQ(sections[1].title, "A");
    EXPECT_EQ(sections[1].text, "text A");
    EXPECT_EQ(sections[2].title, "b");
    EXPECT_EQ(sections[2].text, "");
    EXPECT_EQ(sections[3].title, "c");
    EXPECT_EQ(sections[3].text, "text c");
}

TEST(NoticeSections, RulesWithoutTheirPairAreText) {
    EXPECT_TRUE(legal::notices_sections("").empty());
    EXPECT_TRUE(legal::notices_sections(" \n\n").empty());
    auto s = legal::notices_sections("only text\nmore\n");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].title, legal::ABOUT_NOTICES);
    EXPECT_EQ(s[0].text, "only text\nmore");

    s = legal::notices_sections(RULE + "\nnot a title\nbody\n" + RULE + "\n");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].title, legal::ABOUT_NOTICES);

    // Equal titles keep their file order; CR LF files read the same.
    s = legal::notices_sections(RULE + "\r\nX\r\n" + RULE + "\r\none\r\n" + RULE + "\r\nx\r\n" + RULE + "\r\ntwo\r\n");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].text, "one");
    EXPECT_EQ(s[1].text, "two");
}

TEST_F(LegalFiles, MissingFilesAnswerWithTheirSentences) {
    const Json list = legal::page("list");
    EXPECT_EQ(list, (Json{{"success", true}, {"licence_version", "1.0"}, {"licence_date", "4 November 2026"},
                          {"has_licence", false}, {"parts", Json::array()}, {"has_notices", false}}));
    EXPECT_EQ(legal::page("licence"),
              (Json{{"success", false}, {"error", "The licence isn't included in this build."}}));
    EXPECT_EQ(legal::page("notices"),
              (Json{{"success", false}, {"error", "The third-party licences aren't included in this build."}}));
    EXPECT_EQ(legal::page("notice", 0)["error"], "That part isn't in this build.");
    EXPECT_EQ(legal::page("other"), (Json{{"success", false}, {"error", "Unknown page"}}));
    EXPECT_FALSE(legal::licence_text());

    // A folder of that name is not the file, and text that is not UTF-8 counts as unreadable.
    fs::create_directory(dir / legal::LICENCE_FILE);
    write(legal::NOTICES_FILE, "\xff\xfe broken");
    EXPECT_FALSE(legal::page("list")["has_licence"].get<bool>());
    EXPECT_FALSE(legal::page("list")["has_notices"].get<bool>());
}

TEST_F(LegalFiles, PagesFromTheFiles) {
    write(legal::LICENCE_FILE, "Nimbrel licence 1.0\n\n1. Who we are. x\n\n2. Agreeing to this licence. " +
                                   legal::ZIP_SENTENCES[0] + "\n");
    write(legal::NOTICES_FILE, "Intro.\n" + RULE + "\nzeta\n" + RULE + "\nZ text\n" + RULE + "\nAlpha\n" + RULE +
                                   "\n" + std::string(150, 'p') + "\n\n" + std::string(150, 'q') + "\n" + RULE +
                                   "\nEmpty\n" + RULE + "\n");
    const Json list = legal::page("list");
    EXPECT_TRUE(list["has_licence"].get<bool>());
    EXPECT_EQ(list["parts"], (Json{"About these notices", "Alpha", "Empty", "zeta"}));

    const Json licence = legal::page("licence");
    ASSERT_TRUE(licence["success"].get<bool>());
    EXPECT_EQ(licence["title"], "Nimbrel licence");
    ASSERT_EQ(licence["chunks"].size(), 3u);
    EXPECT_EQ(licence["chunks"][1], company::licence_who_we_are());
    EXPECT_EQ(licence["chunks"][2], legal::AGREEING + " " + legal::INSTALLER_SENTENCES[0]);
    EXPECT_TRUE(licence["pieces"][0]["heading"].is_null());

    const Json notices = legal::page("notices");
    EXPECT_EQ(notices["title"], "Third-party licences");
    ASSERT_EQ(notices["pieces"].size(), 4u);
    EXPECT_EQ(notices["pieces"][1], (Json{{"heading", "Alpha"},
                                          {"text", std::string(150, 'p') + "\n\n" + std::string(150, 'q')}}));
    EXPECT_EQ(notices["pieces"][2], (Json{{"heading", "Empty"}, {"text", ""}}));
    EXPECT_EQ(notices["chunks"][0], "About these notices\n\nIntro.");
    EXPECT_EQ(notices["chunks"][2], "Empty");

    struct Row {
        Json index;
        std::string title;
    };
    const Row rows[] = {{1, "Alpha"}, {"1", "Alpha"}, {" 2 ", "Empty"}, {1.9, "Alpha"}, {-1, "zeta"}, {"-4", legal::ABOUT_NOTICES}};
    for (const auto& r : rows) {
        const Json p = legal::page("notice", r.index);
        ASSERT_TRUE(p["success"].get<bool>()) << r.index.dump();
        EXPECT_EQ(p["title"], r.title);
        EXPECT_TRUE(p["pieces"].empty() || p["pieces"][0]["heading"].is_null());
    }
    for (const Json& bad : {Json(4), Json(-5), Json("x"), Json(nullptr), Json("1.5"), Json(true), Json::array()})
        EXPECT_EQ(legal::page("notice", bad)["error"], "That part isn't in this build.") << bad.dump();
}

TEST(ShippedFiles, LicenceAndNoticesAreComplete) {
    // the files the build puts beside its programs, found as the app finds them
    legal::set_resource_folder(test::build_dir());
    struct Reset {
        ~Reset() { legal::set_resource_folder(std::nullopt); }
    } reset;
    const auto licence = legal::find_file(legal::LICENCE_FILE);
    ASSERT_TRUE(licence);
    EXPECT_TRUE(legal::release_problems(licence).empty());

    const Json page = legal::page("licence");
    ASSERT_TRUE(page["success"].get<bool>());
    for (const auto& chunk : page["chunks"]) EXPECT_TRUE(legal::fits(chunk.get<std::string>()));
    const std::string text = *legal::licence_text();
    EXPECT_NE(text.find(legal::INSTALLER_SENTENCES[1]), std::string::npos);

    const auto titles = legal::page("list")["parts"];
    for (const char* lib : {"JSON for Modern C++", "OpenSSL", "curl", "SQLite", "PCRE2", "ICU", "zlib", "libarchive"}) {
        EXPECT_TRUE(std::any_of(titles.begin(), titles.end(),
                                [&](const Json& t) { return t.get<std::string>().starts_with(lib); }))
            << lib;
    }
    const Json notices = legal::page("notices");
    ASSERT_TRUE(notices["success"].get<bool>());
    for (const auto& chunk : notices["chunks"]) EXPECT_LE(utf8_length(chunk.get<std::string>()), 1200u + 100u);
}

TEST(ReleaseCheck, UnfinishedLicenceFiles) {
    test::TempDir dir;
    const auto check = [&](const std::string& text) {
        write_file_atomic(dir / "l.txt", text);
        return legal::release_problems(dir / "l.txt").size();
    };
    EXPECT_EQ(legal::release_problems(std::nullopt).size(), 1u);
    EXPECT_EQ(check("v 1.0, 4 November 2026\n1. Who we are. x\n"), 0u);
    EXPECT_EQ(check("LICENCE TEXT TO FOLLOW 1.0 4 November 2026\n1. Who we are.\n"), 1u);
    EXPECT_EQ(check("v 1.0, 4 November 2026\n1. Who we are. [KvK number]\n"), 1u);
    EXPECT_EQ(check("v 1.0, 4 November 2026\n2. x\n"), 1u);
    EXPECT_EQ(check("v 0.9\n1. Who we are.\n"), 1u);
}

}  // namespace
}  // namespace nim
