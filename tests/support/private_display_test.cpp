// The private X display keeps serving its clients while other X servers start and stop beside
// it: a neighbour that ends on the same display number, or clears what it takes for a stale
// socket, removes the socket file in /tmp/.X11-unix that the display was reached through.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/run_command.h"
#include "private_display.h"

namespace zovik::test {
namespace {

using namespace std::chrono_literals;

// True when a real X client connects, reads the server's data and ends in time.
bool client_connects(const std::string& display) {
    const auto r = platform::run_command({"xdpyinfo", "-display", display}, 15s);
    return r.exit_code == 0 && r.out.find("name of display") != std::string::npos;
}

TEST(PrivateDisplayTest, ServesClientsAfterItsSocketFileIsRemoved) {
    PrivateDisplay display{"640x480x24"};
    ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(client_connects(display.display()));

    std::filesystem::remove("/tmp/.X11-unix/X" + display.display().substr(1));
    // Clients come and go as they do in a test (each one the last of its moment), and every
    // one of them must get through.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(client_connects(display.display())) << "client " << i;
    std::filesystem::path png = std::filesystem::temp_directory_path() / "private_display_test.png";
    EXPECT_TRUE(display.screenshot(png));
    std::filesystem::remove(png);
}

}  // namespace
}  // namespace zovik::test
