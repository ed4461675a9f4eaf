#include "runtime/network.h"

#include "runtime/logger.h"
#include "test_support.h"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace zovik;
using namespace zovik::platform;
using namespace zovik::platform::test_support;
using namespace std::chrono_literals;

TEST(ListLanIpv4, AddressesAreDistinctNonLoopbackIpv4) {
    auto list = list_lan_ipv4();
    // An empty list passes, since a machine may have no network.
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& a = list[i];
        EXPECT_NE(a.rfind("127.", 0), 0u) << a;
        int dots = 0;
        for (char c : a) {
            if (c == '.') ++dots;
            else EXPECT_TRUE(c >= '0' && c <= '9') << a;
        }
        EXPECT_EQ(dots, 3) << a;
        // Comparing with the earlier entries only is enough to cover every pair once.
        for (size_t j = 0; j < i; ++j) EXPECT_NE(a, list[j]);
    }
}

TEST(EnsureInboundTcpFirewall, TrueAtOnceOffWindows) {
    if (is_windows()) GTEST_SKIP() << "runs netsh on Windows";
    EXPECT_TRUE(ensure_inbound_tcp_firewall(5104));
}

namespace {

struct FirewallCase {
    const char* mode;      // behaviour of the netsh stand-in
    int existing_port;     // port of the listed rule in "exists" mode
    bool result;
    int commands;          // how many netsh calls were made
    const char* log_line;  // the expected log line ("" for none)
    // Last and defaulted, so that just the cases without administrator rights have to name it.
    bool elevated = true;
};

// GoogleTest finds this by argument lookup and shows a case as "exists/5104" instead of the raw
// bytes of the struct.
void PrintTo(const FirewallCase& c, std::ostream* os) { *os << c.mode << "/" << c.existing_port; }

class Firewall : public TempDirTest, public ::testing::WithParamInterface<FirewallCase> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50);
        // Level and text only, without a time, so that a whole line can be compared, as in
        // "info|...".
        sink_->set_pattern("%l|%v");
        get_logger("network")->sinks().push_back(sink_);
    }
    void TearDown() override {
        // The logger outlives the test; a sink left on it would go on collecting messages of later
        // tests.
        auto& sinks = get_logger("network")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        unset_env("FAKE_NETSH_MODE");
        unset_env("FAKE_NETSH_LOG");
        unset_env("FAKE_NETSH_PORT");
        TempDirTest::TearDown();
    }
    // One entry per netsh call, in the order made. Without a log file the result is empty.
    std::vector<std::string> calls() {
        std::ifstream in(dir_ / "netsh.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace

TEST_P(Firewall, TakesThePathOfTheNetshAnswer) {
    const auto& c = GetParam();
    set_env("FAKE_NETSH_MODE", c.mode);
    set_env("FAKE_NETSH_LOG", path_utf8(dir_ / "netsh.log"));
    set_env("FAKE_NETSH_PORT", std::to_string(c.existing_port));
    const auto timeout = std::string(c.mode) == "hang" ? 2500ms : 20000ms;
    bool ok = ensure_inbound_tcp_firewall_with(helper_program("fake_netsh").string(), 11112,
                                               "ZOVIK DICOM Gateway", timeout, c.elevated);
    EXPECT_EQ(ok, c.result);
    auto made = calls();
    ASSERT_EQ(made.size(), static_cast<size_t>(c.commands));
    EXPECT_EQ(made[0], "advfirewall|firewall|show|rule|name=ZOVIK DICOM Gateway");
    if (c.commands > 1) {
        EXPECT_EQ(made[1], "advfirewall|firewall|add|rule|name=ZOVIK DICOM Gateway|dir=in|"
                           "action=allow|protocol=TCP|localport=11112|profile=any|enable=yes");
    }
    auto lines = sink_->last_formatted();
    if (std::string(c.log_line).empty()) {
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        // The sink keeps the line ending of each formatted message, which the expected texts do
        // not have.
        std::string line = lines[0];
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // For a hang only the start is fixed; the rest of the message is left open.
        if (std::string(c.mode) == "hang") EXPECT_EQ(line.rfind(c.log_line, 0), 0u) << line;
        else EXPECT_EQ(line, c.log_line);
    }
}

INSTANTIATE_TEST_SUITE_P(
    NetshStandIn, Firewall,
    ::testing::Values(
        FirewallCase{"exists", 11112, true, 1, ""},
        FirewallCase{"exists", 5104, true, 2,
                     "info|Windows firewall inbound rule added for TCP 11112"},
        // A port that only contains the digits is another port: the rule is added.
        FirewallCase{"exists", 111120, true, 2,
                     "info|Windows firewall inbound rule added for TCP 11112"},
        FirewallCase{"exists", 1111, true, 2,
                     "info|Windows firewall inbound rule added for TCP 11112"},
        FirewallCase{"absent", 0, true, 2,
                     "info|Windows firewall inbound rule added for TCP 11112"},
        FirewallCase{
            "refused", 0, false, 2,
            "warning|Could not add firewall rule for TCP 11112 (run as Administrator). The "
            "requested operation requires elevation (Run as administrator)."},
        FirewallCase{
            "refused_stdout", 0, false, 2,
            "warning|Could not add firewall rule for TCP 11112 (run as Administrator). The "
            "requested operation requires elevation (Run as administrator)."},
        FirewallCase{"hang", 0, false, 1, "warning|Firewall rule helper failed: "},
        // Without administrator rights an existing rule is enough, a missing one is not tried:
        // the operator is given the exact command instead.
        FirewallCase{"exists", 11112, true, 1, "", false},
        FirewallCase{"absent", 0, false, 1,
                     "warning|The Windows firewall has no inbound rule for TCP 11112: other "
                     "computers may not reach the gateway. To add it, run in a Command Prompt "
                     "opened as administrator: netsh advfirewall firewall add rule "
                     "name=\"ZOVIK DICOM Gateway\" dir=in action=allow protocol=TCP "
                     "localport=11112 profile=any enable=yes",
                     false}),
    [](const auto& info) {
        // Names within a suite must be unique: exists with 11112 occurs twice, and the suffix
        // separates exists_11112 from exists_11112_not_elevated.
        return std::string(info.param.mode) + "_" + std::to_string(info.param.existing_port) +
               (info.param.elevated ? "" : "_not_elevated");
    });

TEST(EnsureInboundTcpFirewallWith, MissingNetshIsAHelperFailure) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
    sink->set_pattern("%l|%v");
    get_logger("network")->sinks().push_back(sink);
    // The program cannot be started at all, which must give the same kind of warning as a hang.
    EXPECT_FALSE(ensure_inbound_tcp_firewall_with(helper_program("no_such_netsh").string(), 104,
                                                  "ZOVIK DICOM Gateway", 5s));
    auto lines = sink->last_formatted();
    auto& sinks = get_logger("network")->sinks();
    // The sink is removed before the ASSERT, which returns from the test on failure and would
    // otherwise leave it on the shared logger. The lines were copied out above.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), spdlog::sink_ptr(sink)), sinks.end());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("warning|Firewall rule helper failed: ", 0), 0u) << lines[0];
}
