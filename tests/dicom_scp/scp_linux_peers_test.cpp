// The Print SCP against Linux-only peers and figures: DCMTK's echoscu from the system's packages,
// and this process's threads and memory as /proc shows them.
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "dicom_scp/scp.h"
#include "platform/run_command.h"
#include "scp_support.h"
#include "tools/raw_pdu_client.h"

namespace zovik::scp::test {
namespace {

::testing::Environment* const data_folder = ::testing::AddGlobalTestEnvironment(new ScpDataFolder);

using namespace std::chrono_literals;

TEST(DicomPrintScp, EchoscuWithAnyCallingAndCalledAeTitleSucceeds) {
    LogCapture log;
    RunningScp running;
    const std::vector<std::pair<std::string, std::string>> titles = {
        {"ECHOSCU", "ZOVIK_SCP"},
        {"CT_SCANNER_07", "ANY-PRINTER"},
        {"A", "B"},
        {"SIXTEEN_CHARS_AE", "NOT THE GATEWAY"},
    };
    for (const auto& [calling, called] : titles) {
        const auto r = platform::run_command({"echoscu", "-aet", calling, "-aec", called,
                                              "127.0.0.1", std::to_string(running.port())},
                                             30s);
        EXPECT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.exit_code, 0) << calling << " -> " << called << "\n" << r.out << r.err;
        EXPECT_TRUE(log.wait_for("info - C-ECHO received from " + calling + " (127.0.0.1)"))
            << log.dump();
        EXPECT_TRUE(log.contains("info - DICOM association accepted from 127.0.0.1:"))
            << log.dump();
        EXPECT_TRUE(log.contains("calling AE='" + calling + "'")) << log.dump();
    }
}

TEST(DicomPrintScp, TwoThousandAssociationsLeaveThreadsAndMemoryFlat) {
    RunningScp running;
    auto settle = [&] {
        for (int i = 0; i < 100 && running.server().active_associations() > 0; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(300ms);  // the accept thread joins ended threads as it polls
    };
    for (int i = 0; i < 100; ++i) ASSERT_EQ(echo_association(running.port()), "");
    settle();
    const long threads_before = proc_status("Threads");
    const long rss_before_kb = proc_status("VmRSS");
    const long vm_before_kb = proc_status("VmSize");
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(echo_association(running.port()), "") << "association " << i;
    settle();
    const long threads_after = proc_status("Threads");
    const long rss_after_kb = proc_status("VmRSS");
    const long vm_after_kb = proc_status("VmSize");
    EXPECT_LE(threads_after, threads_before + 1);
    // A thread leaked per association would cost far more (each has an 8 MB stack mapping and
    // its DCMTK buffers); allow for allocator noise.
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine (256 MB at most) before reusing it.
    constexpr long RSS_GROWTH_LIMIT_KB = 320 * 1024;
#else
    constexpr long RSS_GROWTH_LIMIT_KB = 16 * 1024;
#endif
    EXPECT_LT(rss_after_kb - rss_before_kb, RSS_GROWTH_LIMIT_KB)
        << rss_before_kb << " kB -> " << rss_after_kb << " kB";
    EXPECT_LT(vm_after_kb - vm_before_kb, 512 * 1024)
        << vm_before_kb << " kB -> " << vm_after_kb << " kB";
}

TEST(DicomPrintScp, ASecondStartLeavesOneListenerThread) {
    RunningScp running;
    EXPECT_THROW(running.scp().start(), std::runtime_error);
    // A thread the listener starts carries its parent's name until it names itself.
    EXPECT_TRUE(::zovik::test::wait_until([] {
        const auto names = thread_names();
        return std::count(names.begin(), names.end(), "DicomPrintSCP") == 1;
    }, std::chrono::seconds(5)));
}

// A large image box is written to the temp folder whole without the gateway holding copies of it:
// the process's peak memory grows by less than the data set's own size.
TEST(DicomPrintScp, ALargeDataSetIsWrittenWithoutBeingHeldInMemory) {
    RunningScp running;
    for (const fs::path& p : temp_prints()) fs::remove(p);
    constexpr std::uint32_t PIXELS = 160u << 20;
    const std::string dataset = image_box_with_pixels(PIXELS);  // the modality's own copy
    zovik::testing::RawPduClient raw("127.0.0.1", running.port());
    ASSERT_EQ(raw.associate(), "");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
    const long peak_before_kb = proc_status("VmHWM");
    const auto reply =
        raw.n_set(UID_BasicGrayscaleImageBoxSOPClass, "1.2.826.0.1.3680043.2.79.3", dataset);
    const long peak_after_kb = proc_status("VmHWM");
    ASSERT_TRUE(reply.ok()) << reply.error << " " << reply.status;
    const auto written = temp_prints();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_GT(fs::file_size(written[0]), PIXELS);
    // The pixels were copied from the spool file as they were sent: the file ends with them.
    std::ifstream file(written[0], std::ios::binary);
    file.seekg(-4096, std::ios::end);
    std::string tail(4096, '\0');
    file.read(tail.data(), 4096);
    EXPECT_EQ(tail, std::string(4096, '\x55'));
    EXPECT_LT(peak_after_kb - peak_before_kb, static_cast<long>(PIXELS / 1024))
        << peak_before_kb << " kB -> " << peak_after_kb << " kB";
    raw.release();
}

}  // namespace
}  // namespace zovik::scp::test
