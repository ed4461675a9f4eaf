/*
 * Checks how the support page picks the manual's text, opens the manual, folders and addresses,
 * and builds file URLs. The fixture writes manuals into a temporary docs folder and passes
 * SupportActions three callbacks that record what each was asked to open, so no real program
 * starts. The tests add the files step by step, because the fallbacks depend on which manuals
 * exist at that moment.
 */
#include "ui/views/support_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/constants.h"
#include "test_support.h"

namespace zovik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class SupportModelTest : public ::testing::Test {
  protected:
    void write(const std::string& name, const std::string& text) {
        fs::create_directories(dir / "docs");
        // Binary mode keeps the bytes exactly as given, which the test with invalid UTF-8 relies
        // on.
        std::ofstream(dir / "docs" / name, std::ios::binary) << text;
    }

    views::SupportActions actions(const std::string& lang, bool system_opens) {
        return views::SupportActions(
            dir.path(), lang,
            [this, system_opens](const std::string& p) {
                opened.push_back(p);
                return system_opens;
            },
            [this](const std::string& url) {
                browsed.push_back(url);
                return true;
            },
            [this](const std::string& url) {
                mailed.push_back(url);
                return true;
            });
    }

    TempDir dir{"zovik_support"};
    std::vector<std::string> opened, browsed, mailed;
};

TEST_F(SupportModelTest, TheManualFollowsTheLanguageAndFallsBackToEnglish) {
    const std::string en = "# Manual\n\n- Step one\n";
    const std::string ar = "# الدليل\n\n- الخطوة الأولى\n";
    EXPECT_EQ(views::_manual_text(dir.path(), "en"), "");  // none at all
    write("USER_MANUAL.md", en);
    EXPECT_EQ(views::_manual_text(dir.path(), "ar"), en);  // Markdown marks kept as typed
    write("USER_MANUAL.ar.md", ar);
    struct Case {
        // A region suffix is accepted, so ar_EG gets the Arabic text, but the match is
        // case-sensitive and AR falls back to English.
        const char* lang;
        const std::string& want;
    } cases[] = {{"ar", ar}, {"ar_EG", ar}, {"AR", en}, {"en", en}, {"", en}};
    for (const auto& c : cases)
        EXPECT_EQ(views::_manual_text(dir.path(), c.lang), c.want) << c.lang;
    // \xC3 announces a two-byte character, but "(" cannot continue one. Only the bad byte becomes
    // U+FFFD, the bytes EF BF BD; the bracket stays.
    write("USER_MANUAL.md", std::string("bad \xC3( byte"));
    EXPECT_EQ(views::_manual_text(dir.path(), "en"), "bad \xEF\xBF\xBD( byte");
}

TEST_F(SupportModelTest, OpeningTheManualFallsBackToItsFileAddressInTheBrowser) {
    actions("ar", true).open_manual();  // no manual: the browser gets the English file's address
    // Plain joining matches the model's address as long as the temporary path has no characters
    // that need escaping.
    const std::string english_url = "file://" + (dir / "docs" / "USER_MANUAL.md").string();
    EXPECT_TRUE(opened.empty());
    ASSERT_EQ(browsed.size(), 1u);
    EXPECT_EQ(browsed[0], english_url);

    write("USER_MANUAL.md", "x");
    write("USER_MANUAL.ar.md", "y");
    actions("ar", true).open_manual();
    EXPECT_EQ(opened.back(), (dir / "docs" / "USER_MANUAL.ar.md").string());
    EXPECT_EQ(browsed.size(), 1u);
    // The browser gets the file's address only after the system opener has returned false.
    actions("en", false).open_manual();  // the system refuses: the browser takes it
    EXPECT_EQ(browsed.back(), english_url);

    actions("en", true).mail_support();
    EXPECT_EQ(mailed, std::vector<std::string>{std::string("mailto:") + SUPPORT_EMAIL});
    actions("en", true).open_url(SUPPORT_WEBSITE);
    EXPECT_EQ(browsed.back(), SUPPORT_WEBSITE);
    // The folder does not exist yet, so open_folder() has to create it as well.
    EXPECT_TRUE(actions("en", true).open_folder(dir / "logs"));
    EXPECT_TRUE(fs::is_directory(dir / "logs"));
}

TEST_F(SupportModelTest, FileAddressesEscapeSpacesAndNonAsciiNames) {
    EXPECT_EQ(views::file_url("/opt/my app/دليل.md"),
              "file:///opt/my%20app/%D8%AF%D9%84%D9%8A%D9%84.md");
    // Left unescaped, "#" would start a fragment and "?" a query, and the address would name
    // another file. The slashes stay, since they separate the folders.
    EXPECT_EQ(views::file_url("/a/b#c?.md"), "file:///a/b%23c%3F.md");
}

}  // namespace
}  // namespace zovik
