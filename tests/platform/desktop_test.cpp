// The desktop calls: on Windows (Wine in the cross lane) real top-level windows are searched by
// title; elsewhere there is nothing to find.
#include "platform/desktop.h"

#include "platform/env.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace zovik::platform;

#ifdef _WIN32
namespace {

// A top-level window of this thread, destroyed with the object.
class TestWindow {
public:
    TestWindow(const wchar_t* title, bool visible) {
        static const wchar_t* cls = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = DefWindowProcW;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"ZovikDesktopTestWindow";
            RegisterClassW(&wc);
            return L"ZovikDesktopTestWindow";
        }();
        // Under Wine the first windows of a busy prefix are now and then refused while its
        // desktop process starts: creation is tried again for a few seconds.
        for (int attempt = 0; attempt < 50 && !hwnd_; ++attempt) {
            if (attempt > 0) Sleep(100);
            hwnd_ = CreateWindowExW(0, cls, title, WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0),
                                    10, 10, 200, 100, nullptr, nullptr, GetModuleHandleW(nullptr),
                                    nullptr);
        }
    }
    ~TestWindow() {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    HWND get() const { return hwnd_; }

private:
    HWND hwnd_ = nullptr;
};

}  // namespace

TEST(WindowSearch, FindsVisibleWindowsByPartOfTheTitleWithoutRegardToCase) {
    TestWindow hidden(L"Hidden copy of the QZX Viewer", false);
    TestWindow panel(L"  Settings - QZX Viewer  ", true);
    ASSERT_TRUE(hidden.get() && panel.get());
    ShowWindow(panel.get(), SW_MINIMIZE);

    EXPECT_TRUE(focus_window_with_title_containing("qzx viewer"));
    EXPECT_FALSE(IsIconic(panel.get()));  // restored
    EXPECT_FALSE(focus_window_with_title_containing("hidden copy"));  // not visible
    EXPECT_FALSE(focus_window_with_title_containing("no such window anywhere"));
    EXPECT_FALSE(focus_window_with_title_containing(""));

    // The exact-title search finds the window by its whole title only.
    EXPECT_TRUE(focus_window_titled("  Settings - QZX Viewer  "));
    EXPECT_FALSE(focus_window_titled("QZX Viewer"));
}

TEST(AppUserModelId, IsAccepted) { EXPECT_TRUE(set_app_user_model_id("ZOVIK.DICOM.Gateway")); }
#else
TEST(WindowSearch, FindsNothingOffWindows) {
    EXPECT_FALSE(focus_window_with_title_containing("anything"));
    EXPECT_FALSE(focus_window_titled("anything"));
    EXPECT_EQ(hide_own_console_window(), ConsoleWindow::none);
    EXPECT_FALSE(shell_execute_runas("/bin/true", "", "").called);
}
#endif
