// Locators on a real page: selector lists, :has-text, xpath relative to an element, nth/last,
// visibility, trusted clicks and file inputs.
#include <gtest/gtest.h>

#include "browser_support.h"
#include "test_support.h"

namespace zovik::cdp {
namespace {

using namespace std::chrono_literals;

// The page mixes the cases the selectors must tell apart: an item hidden by visibility, an icon
// hidden by display and outside any button, and two buttons whose icons differ only in data-icon.
// The script records each click as id and isTrusted, so a click made by script would show up as
// false.
const char* PAGE = R"(<html><body>
<ul>
  <li id="a">Photos</li>
  <li id="b" aria-label="Document"><span>Document</span></li>
  <li id="c" style="visibility:hidden"><span>Document copy</span></li>
</ul>
<div role="button" id="btn1" style="width:80px;height:30px"><span class="icon" data-icon="send">s</span></div>
<div role="button" id="btn2" style="width:80px;height:30px"><span class="icon" data-icon="wds-ic-send-filled">t</span></div>
<span class="icon" data-icon="send" style="display:none">hidden</span>
<input type="file" id="f">
<script>
  window.clicks = [];
  for (const b of document.querySelectorAll('[role=button]'))
    b.addEventListener('click', (e) => clicks.push(b.id + ':' + e.isTrusted));
</script>
</body></html>)";

class PageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZOVIK_REQUIRE_BROWSER();
        BrowserLaunch launch;
        launch.executable = test::test_browser();
        launch.profile_dir = profile_.path();
        std::string error;
        browser_ = Browser::launch(launch, &error);
        ASSERT_TRUE(browser_) << error;
        page_ = Page::attach_first(browser_->connection(), 10s);
        page_->poll_interval = 20ms;
        // The page is stored in the profile folder, so it goes away with the same temporary
        // directory.
        std::ofstream(profile_.path() / "page.html") << PAGE;
        page_->navigate("file://" + (profile_.path() / "page.html").string());
        // The input stands below the list and the buttons, so once it is attached those are in the
        // document too.
        page_->locator("#f").wait_for(WaitState::attached, 10s);
    }
    // Declared first so that it is destroyed last, after the page and the browser that uses the
    // folder.
    test::TempDir profile_{"zovik_page"};
    std::unique_ptr<Browser> browser_;
    std::unique_ptr<Page> page_;
};

TEST_F(PageTest, SelectorFormsCountAndVisibility) {
    // Counts include hidden elements: "Document" matches items b and c, although c is hidden. The
    // icon list gives 3, one per button plus the hidden one. Visibility is asked of the first
    // match in document order, and no match reads as not visible. The 'document COPY' row shows
    // that :has-text ignores case.
    const struct {
        std::string selector;
        int count;
        bool first_visible;
    } cases[] = {
        {"li", 3, true},
        {"span[data-icon='send'], span[data-icon='wds-ic-send-filled']", 3, true},
        {"li:has-text(\"Document\")", 2, true},
        {"span:has-text('document COPY')", 1, false},
        {"[aria-label=\"Document\"]", 1, true},
        {"li:has-text(\"nothing\")", 0, false},
        {"#nothing", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page_->locator(c.selector).count(), c.count) << c.selector;
        EXPECT_EQ(page_->locator(c.selector).first().is_visible(), c.first_visible) << c.selector;
    }
    auto icons = page_->locator("span.icon");
    // nth counts from zero, so this is the icon inside btn2.
    EXPECT_TRUE(icons.nth(1).is_visible());
    EXPECT_FALSE(icons.last().is_visible());
    EXPECT_EQ(icons.nth(1).locator("xpath=ancestor::*[@role='button'][1]").count(), 1);
    // The last icon sits directly in the body, so climbing its ancestors meets no button.
    EXPECT_EQ(icons.last().locator("xpath=ancestor::*[@role='button'][1]").count(), 0);
    // An index past the end gives an empty locator, not an exception.
    EXPECT_EQ(page_->locator("li").nth(5).count(), 0);
}

TEST_F(PageTest, ClicksAreTrustedAndLandOnTheElement) {
    auto ancestor =
        page_->locator("span.icon").nth(1).locator("xpath=ancestor::*[@role='button'][1]").first();
    ancestor.click(2s);
    page_->locator("#btn1").click(2s, true);
    // The list keeps click order, so btn2 comes first; both entries must carry true.
    EXPECT_EQ(page_->evaluate("clicks.join(',')"), "btn2:true,btn1:true");
    // A hidden element is not clicked: an ordinary click waits and then times out naming it.
    try {
        page_->locator("#c").click(200ms);
        FAIL() << "clicked a hidden element";
    } catch (const CdpError& e) {
        EXPECT_NE(std::string(e.what()).find("not visible"), std::string::npos) << e.what();
    }
    EXPECT_THROW(page_->locator("#nothing").wait_for(WaitState::attached, 100ms), CdpError);
}

TEST_F(PageTest, BadSelectorsFailAtOnceWithTheirText) {
    // The third selector is refused because something follows :has-text(...).
    for (std::string bad : {"li[", "xpath=//*[", "li:has-text(\"x\") span"}) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            page_->locator(bad).wait_for(WaitState::visible, 5s);
            FAIL() << bad;
        } catch (const CdpError& e) {
            EXPECT_TRUE(is_selector_error(e)) << e.what();
        }
        // The wait allows 5 s, so ending within 3 s shows that the error was raised at once and
        // not after polling until the time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << bad;
    }
}

TEST_F(PageTest, FileInputTakesTheFileAndClosedPageIsSeen) {
    std::ofstream(profile_.path() / "x.pdf") << "%PDF-1.4 test";
    page_->locator("input[type='file']")
        .last()
        .set_input_files((profile_.path() / "x.pdf").string());
    // The size proves that the content arrived: "%PDF-1.4 test" is 13 bytes.
    EXPECT_EQ(page_->evaluate("document.getElementById('f').files[0].name + ':' + "
                              "document.getElementById('f').files[0].size"),
              "x.pdf:13");
    EXPECT_FALSE(page_->is_closed());
    // The empty session sends the command to the browser itself, not to the page being closed.
    browser_->connection().call("Target.closeTarget", {{"targetId", page_->target_id()}}, "", 5s);
    // The page learns of its end through the connection, so the flag may turn a moment after the
    // call returns.
    EXPECT_TRUE(test::wait_until([&] { return page_->is_closed(); }, 5s));
    // On a closed page count() throws, so a lost page can't be mistaken for one without matches.
    EXPECT_THROW(page_->locator("li").count(), CdpError);
}

// A second browser on a profile in use hands over to the first one and ends at once.
TEST_F(PageTest, SecondBrowserOnTheSameProfileFailsAtOnce) {
    BrowserLaunch launch;
    launch.executable = test::test_browser();
    launch.profile_dir = profile_.path();
    launch.start_timeout = 20s;
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Browser::launch(launch, &error));
    // The bound is below start_timeout, so a launch that merely ran out of time would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_NE(error.find("ended at once (is its profile in use by another browser?)"),
              std::string::npos)
        << error;
    EXPECT_EQ(page_->locator("li").count(), 3);  // the first one keeps working
}

}  // namespace
}  // namespace zovik::cdp
