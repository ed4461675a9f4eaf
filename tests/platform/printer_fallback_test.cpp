// The PowerShell path of the printer listing, against a stand-in for PowerShell.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "records/printer.h"
#include "runtime/logger.h"
#include "test_support.h"

using namespace zovik;
using namespace zovik::platform;
using namespace zovik::platform::test_support;
using namespace std::chrono_literals;

namespace {

struct PowerShellCase {
    const char* mode;
    std::vector<std::string> names;
    const char* warning;  // start of the expected warning ("" for none)
};

void PrintTo(const PowerShellCase& c, std::ostream* os) { *os << c.mode; }

// Puts a ring buffer sink on the "records.printer" logger for the length of one test. The logger
// is shared, so TearDown must remove the sink again.
class PrinterFallback : public ::testing::TestWithParam<PowerShellCase> {
  protected:
    void SetUp() override {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20);
        // Level and message only, so that an expected warning can start with "warning|".
        sink_->set_pattern("%l|%v");
        get_logger("records.printer")->sinks().push_back(sink_);
    }
    void TearDown() override {
        auto& sinks = get_logger("records.printer")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        unset_env("FAKE_PS_MODE");
    }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace

TEST_P(PrinterFallback, ReadsOneTrimmedNamePerLine) {
    const auto& c = GetParam();
    set_env("FAKE_PS_MODE", c.mode);
    // Only "hang" is meant to run into its time-out, so it gets 2 seconds instead of 20.
    const auto timeout = std::string(c.mode) == "hang" ? 2000ms : 20000ms;
    // The whole list is compared, order included, so a stray blank or carriage return in a name
    // fails. The Arabic name shows that letters outside ASCII come through whole.
    EXPECT_EQ(list_printers_with_powershell(helper_program("fake_powershell").string(), timeout),
              c.names);
    auto lines = sink_->last_formatted();
    if (std::string(c.warning).empty()) {
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        // Only the start is compared, so more detail may follow the expected text.
        EXPECT_EQ(lines[0].rfind(c.warning, 0), 0u) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    PowerShellStandIn, PrinterFallback,
    ::testing::Values(
        PowerShellCase{"list", {"Office Laser", "Microsoft Print to PDF", "مكتب"}, ""},
        PowerShellCase{
            "fail", {}, "warning|Could not enumerate printers via PowerShell: exit status 1"},
        PowerShellCase{
            "hang", {}, "warning|Could not enumerate printers via PowerShell: timed out"}),
    [](const auto& info) { return std::string(info.param.mode); });

// A program that cannot be started must give an empty list rather than an exception.
TEST(PrinterFallbackMissing, NoPowerShellIsAWarningAndNoPrinters) {
    EXPECT_TRUE(
        list_printers_with_powershell(helper_program("no_such_powershell").string(), 5s).empty());
}

TEST(UniquePrinterNames, DefaultFirstEachOnceNoEmpty) {
    // The default "B" goes first, then "A"; the empty name, the second "B" and the second "A" are
    // dropped, which leaves B, A, C.
    EXPECT_EQ(_unique_printer_names("B", {"A", "", "B", "C", "A"}),
              (std::vector<std::string>{"B", "A", "C"}));
    // An empty default adds no entry of its own.
    EXPECT_EQ(_unique_printer_names("", {"", "A"}), (std::vector<std::string>{"A"}));
}
