// Printing through a private CUPS scheduler with two cups-pdf queues: what is printed appears as
// a PDF in the scheduler's output folder.
#include "records/printer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "private_cups.h"
#include "records_test_support.h"

using namespace zovik;
using namespace zovik::test;
namespace fs = std::filesystem;

namespace {

// One scheduler serves the whole suite through the static pointer, while each test gets its own
// dir_ for input files. A null cups_ means that the scheduler is unavailable, and SetUp then skips
// the test before its body can use the pointer.
class Printing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!PrivateCups::available()) return;
        cups_ = new PrivateCups();
    }
    static void TearDownTestSuite() {
        delete cups_;
        cups_ = nullptr;
    }
    void SetUp() override {
        if (!cups_) GTEST_SKIP() << "needs cupsd with cups-pdf, run as root";
        // PDFs left by an earlier test are removed, so a file found later comes from the current
        // test.
        for (const auto& e : fs::directory_iterator(cups_->output_folder())) fs::remove(e.path());
    }

    // A one-page PDF and a small JPG to print, named after the test.
    fs::path make_pdf(const std::string& stem) {
        const fs::path p = dir_ / (stem + ".pdf");
        const std::string body =
            "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
            "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
            "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\n"
            "trailer<</Root 1 0 R>>\n%%EOF\n";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(p, std::ios::binary) << body;
        return p;
    }
    fs::path make_jpg(const std::string& stem) {
        const fs::path p = dir_ / (stem + ".jpg");
        // Needs ImageMagick's convert. A failure is recorded below, but the path is still returned
        // and the test goes on.
        const auto r = platform::run_command({"convert", "-size", "64x64", "xc:gray", p.string()},
                                             std::chrono::seconds(30));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return p;
    }
    // The printed PDFs whose names carry `stem` (cups-pdf names its output after the job title).
    static std::vector<fs::path> printed(const std::string& stem, std::size_t expected) {
        std::vector<fs::path> out;
        // The expected number covers the whole output folder, not only the files that match the
        // stem.
        for (const auto& p : cups_->wait_for_output(expected)) {
            if (p.filename().string().find(stem) != std::string::npos) out.push_back(p);
        }
        return out;
    }

    static PrivateCups* cups_;
    TempDir dir_{"zovik_print"};
};

PrivateCups* Printing::cups_ = nullptr;

}  // namespace

TEST_F(Printing, ListsTheDefaultQueueFirstEachOnce) {
    // Comparing whole vectors checks order and count together: office before lab, or a queue
    // listed twice, fails.
    EXPECT_EQ(list_printers(), (std::vector<std::string>{"lab", "office"}));
}

TEST_F(Printing, JobFilesPrintThePdfOnlyWhenBothExist) {
    const auto pdf = make_pdf("both_pdf");
    const auto jpg = make_jpg("both_jpg");
    LogCapture log("records.printer");
    EXPECT_TRUE(print_job_files(jpg.string(), pdf.string(), "office"));
    EXPECT_EQ(printed("both_pdf", 1).size(), 1u);
    EXPECT_TRUE(log.contains("Printed via lp: " + pdf.string()));
    // The one output file belongs to the PDF, so filtering it by the JPG's stem must leave
    // nothing.
    EXPECT_TRUE(printed("both_jpg", 1).empty());
}

TEST_F(Printing, JobFilesPrintTheJpgWhenThePdfIsMissing) {
    const auto jpg = make_jpg("only_jpg");
    // The empty printer name selects no queue, and the job must still come out.
    EXPECT_TRUE(print_job_files(jpg.string(), (dir_ / "gone.pdf").string(), ""));
    EXPECT_EQ(printed("only_jpg", 1).size(), 1u);
}

TEST_F(Printing, NoExistingFileIsFalseWithoutCallingLp) {
    LogCapture log("records.printer");
    EXPECT_FALSE(print_job_files((dir_ / "a.jpg").string(), "", "office"));
    // This check comes before print_file, which does log a line for the same missing path.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(print_file((dir_ / "a.jpg").string()));
    EXPECT_TRUE(log.contains("Print skipped; file missing: " + (dir_ / "a.jpg").string()));
}

TEST_F(Printing, UnknownOrHostilePrinterNamesFailAsOneArgument) {
    const auto pdf = make_pdf("refused");
    const fs::path marker = dir_ / "touched";
    // If a shell read the name, the second would close a double quote and run touch, and the third
    // would run it by command substitution. Either way the marker file would appear.
    for (const std::string& name :
         std::vector<std::string>{"no_such_queue", "office\"; touch " + marker.string() + " #",
                                  "$(touch " + marker.string() + ")"}) {
        LogCapture log("records.printer");
        EXPECT_FALSE(print_file(pdf.string(), name)) << name;
        // The message reports an exit status, so lp itself ran and refused the name.
        EXPECT_TRUE(log.contains("Print failed for " + pdf.string() + ": lp exited with status"))
            << log.text();
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Printing, AServerThatIsDownListsNothingAndPrintsNothing) {
    const auto pdf = make_pdf("down");
    cups_->stop();
    LogCapture log("records.printer");
    EXPECT_TRUE(list_printers().empty());
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("Could not list printers through CUPS")) << log.text();
    EXPECT_FALSE(print_file(pdf.string(), "office"));
    // The rest of the suite needs a running scheduler again.
    delete cups_;
    // The pointer must not stay null, because SetUp would skip the tests that follow.
    // TearDownTestSuite deletes this new scheduler.
    cups_ = new PrivateCups();
}
