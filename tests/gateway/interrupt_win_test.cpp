// The ends Windows gives a program no say in (console closed, logoff, shutdown) wait for the
// ordered stop before they let the process go.
#include "gateway/interrupt.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zovik::gateway {
namespace {

using namespace std::chrono_literals;

TEST(WindowsEnds, ConsoleCloseAndSessionEndWaitForTheOrderedStop) {
    install_interrupt_handlers();
    HWND session = nullptr;
    for (int i = 0; i < 250 && session == nullptr; ++i) {
        session = FindWindowW(L"ZovikGatewaySessionWindow", nullptr);
        if (session == nullptr) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(session, nullptr) << "no hidden window receives the session messages";
    EXPECT_EQ(IsWindowVisible(session), FALSE);
    EXPECT_EQ(SendMessageW(session, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);

    std::atomic<bool> close_returned{false};
    std::atomic<bool> logoff_returned{false};
    std::thread console_close([&] {
        EXPECT_TRUE(_console_event(CTRL_CLOSE_EVENT));
        close_returned = true;
    });
    std::thread session_end([&] {
        SendMessageW(session, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        logoff_returned = true;
    });
    ASSERT_TRUE(wait_for_interrupt(10s));
    // The run loop sees the stop request while both ends still wait for it.
    EXPECT_FALSE(close_returned.load());
    EXPECT_FALSE(logoff_returned.load());
    confirm_stopped();
    console_close.join();
    session_end.join();
    EXPECT_TRUE(close_returned.load());
    EXPECT_TRUE(logoff_returned.load());
    EXPECT_TRUE(_console_event(CTRL_C_EVENT));  // Ctrl+C stays an ordinary interrupt
}

}  // namespace
}  // namespace zovik::gateway
