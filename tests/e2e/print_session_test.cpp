// Modalities printing to the real gateway: every printed image box becomes a JPG and an A4 PDF,
// and the temp folder empties.
#include "print_support.h"

namespace zovik::e2e {
namespace {

// Prints from a client tool to a live gateway and judges the result by what appears on disk: JPG
// and PDF folders, the temp folder, the log and the job table. The tests build a PrintGateway in a
// private folder and require wait_started before the first print. Conversion goes on after the
// client exits, so results are polled with eventually and exact counts are compared once things
// have settled. The image box UIDs reported by the client link a print to its output files.
const std::string kToday = [] {
    std::time_t t = std::time(nullptr);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", std::localtime(&t));
    return std::string(buf);
}();

class PrintSessionE2E : public ::testing::Test {
  protected:
    // Waits for the JPG and PDF of every image box, named {patient}_{today}_{HHMMSS}_{uid part}:
    // one printed image box, one pair, and nothing else in the output folders.
    void expect_pairs(PrintGateway& gw, const std::string& patient,
                      const std::vector<std::string>& uids, int width, int height) {
        // With no UIDs the loop below would add nothing, and 0 files would match two empty
        // folders, so the check would pass without having seen a print.
        ASSERT_FALSE(uids.empty());
        // Returns stems, not full names, so that the JPG set and the PDF set can be compared
        // directly.
        const auto stems = [&](const fs::path& dir, const std::string& uid, const char* ext) {
            // The name ends in the last 12 digits of the UID without dots: 1.2.345.678901.23456
            // gives 567890123456. The patient text goes into the pattern as it is, so callers pass
            // the form used in file names.
            const std::regex re(patient + "_" + kToday + "_[0-9]{6}_" + uid_part(uid) + "\\." +
                                ext);
            std::set<std::string> out;
            for (const auto& n : PrintGateway::names_in(dir))
                if (std::regex_match(n, re)) out.insert(fs::path(n).stem().string());
            return out;
        };
        const auto complete = [&] {
            // A file still in the temp folder means work is pending, so the output is not judged
            // yet.
            if (!gw.temp_folder_empty()) return false;
            std::size_t files = 0;
            for (const auto& uid : uids) {
                const auto j = stems(gw.images(), uid, "jpg"), p = stems(gw.pdfs(), uid, "pdf");
                // Equal stems mean that the PDF carries the same time of day as its JPG, not just
                // the same UID.
                if (j.empty() || j != p) return false;
                files += j.size();
            }
            // The sum over the UIDs must account for the whole folder. Four UIDs with one pair
            // each give 4; a stray fifth JPG makes the folder 5, and the wait runs out.
            return files == PrintGateway::names_in(gw.images()).size() &&
                   files == PrintGateway::names_in(gw.pdfs()).size();
        };
        ASSERT_TRUE(eventually(complete, 60s))
            << "images: " << ::testing::PrintToString(PrintGateway::names_in(gw.images()))
            << "\npdfs: " << ::testing::PrintToString(PrintGateway::names_in(gw.pdfs()))
            << "\ntemp: " << ::testing::PrintToString(PrintGateway::names_in(gw.temp_folder()))
            << "\n"
            << gw.log();
        for (const auto& uid : uids) {
            SCOPED_TRACE(uid);
            const auto names = stems(gw.images(), uid, "jpg");
            // The wait above also accepts two pairs for one UID, as the time in the name may
            // differ, so the limit of one is checked here.
            EXPECT_EQ(names.size(), 1u);
            for (const auto& stem : names) {
                const JpegHeader jpg = jpeg_header(gw.images() / (stem + ".jpg"));
                EXPECT_TRUE(jpg.baseline);
                EXPECT_EQ(jpg.width, width);
                EXPECT_EQ(jpg.height, height);
                // Three components are expected for grayscale prints too, since the grayscale test
                // comes through here as well.
                EXPECT_EQ(jpg.components, 3);
                expect_image_page(gw.pdfs() / (stem + ".pdf"), width, height);
            }
        }
    }
    // Outlives the gateway, which is a local of the test body, so the process has been stopped
    // before this folder object is destroyed.
    TempDir dir_;
};

TEST_F(PrintSessionE2E, GrayscaleSessionBecomesJpgAndPdf) {
    PrintGateway gw(dir_.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const ClientRun client =
        print_with_client(gw.port(), {"--rows", "320", "--columns", "240", "--bits-stored", "12",
                                      "--patient-name", "DOE^JOHN", "--patient-id", "P-1"});
    ASSERT_EQ(client.result.exit_code, 0) << client.result.out << client.result.err;
    ASSERT_EQ(client.image_box_uids.size(), 1u) << client.result.out;
    // 320 rows by 240 columns must come out as width 240 and height 320; unequal sides expose a
    // swap. The caret in the name becomes an underscore.
    expect_pairs(gw, "DOE_JOHN", client.image_box_uids, 240, 320);
    const std::string log = gw.log();
    EXPECT_NE(log.find("New DICOM detected in temp: print_"), std::string::npos);
    EXPECT_NE(log.find("Removed processed temp file: "), std::string::npos);
}

TEST_F(PrintSessionE2E, ColourSessionWithPlanarRgbWorks) {
    PrintGateway gw(dir_.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const ClientRun client =
        print_with_client(gw.port(), {"--color", "--rows", "100", "--columns", "150"});
    ASSERT_EQ(client.result.exit_code, 0) << client.result.out << client.result.err;
    // No patient in the image box: the film is named after the calling AE title and the time.
    expect_pairs(gw, "PRINT_SCU_[0-9]{8}_[0-9]{6}", client.image_box_uids, 150, 100);
}

TEST_F(PrintSessionE2E, SeveralModalitiesAtOnceEachGetTheirOwnPair) {
    PrintGateway gw(dir_.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const ClientRun client = print_with_client(
        gw.port(),
        {"--sessions", "4", "--rows", "200", "--columns", "160", "--patient-name", "محمد^علي"});
    ASSERT_EQ(client.result.exit_code, 0) << client.result.out << client.result.err;
    ASSERT_EQ(client.image_box_uids.size(), 4u) << client.result.out;
    // The four sessions share one patient name and may fall in the same second, so only the UID
    // part keeps their file names apart.
    EXPECT_EQ(
        std::set<std::string>(client.image_box_uids.begin(), client.image_box_uids.end()).size(),
        4u);
    expect_pairs(gw, "محمد_علي", client.image_box_uids, 160, 200);
}

// How many jobs a way of printing makes: one per printed image box, plus one per repeated print.
struct JobCountCase {
    // Becomes the last part of the test name, so it must be unique and use only characters
    // GoogleTest allows there.
    const char* name;
    std::vector<std::string> args;
    std::size_t jobs;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in place of the raw
// bytes of the struct.
void PrintTo(const JobCountCase& c, std::ostream* os) { *os << c.name; }

class PrintJobCount : public ::testing::TestWithParam<JobCountCase> {};

TEST_P(PrintJobCount, EachPrintedImageBoxIsOneJob) {
    TempDir dir;
    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    std::vector<std::string> args = {"--rows", "48", "--columns", "32", "--patient-id", "CNT"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ClientRun client = print_with_client(gw.port(), args);
    ASSERT_EQ(client.result.exit_code, 0) << client.result.out << client.result.err;
    const auto db = gw.data_dir() / "jobs.db";
    ASSERT_TRUE(eventually(
        [&] { return job_rows(db).size() >= GetParam().jobs && gw.temp_folder_empty(); }, 90s))
        << gw.log();
    // Later scans add nothing: a file dropped in now is taken up by a scan that runs after the
    // print's files were all done, and once it is in the failed folder that scan is over.
    write_file(gw.temp_folder() / "print_zz_marker.dcm", "not a DICOM file");
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(gw.data_dir() / "failed" / "print_zz_marker.dcm"); }, 60s))
        << gw.log();
    std::vector<JobRow> rows;
    for (const JobRow& row : job_rows(db))
        if (fs::path(row.dicom_path).filename() != "print_zz_marker.dcm") rows.push_back(row);
    EXPECT_EQ(rows.size(), GetParam().jobs) << gw.log();
    for (const JobRow& row : rows) EXPECT_EQ(row.status, "converted") << row.message;
    EXPECT_EQ(PrintGateway::names_in(gw.pdfs()).size(), PrintGateway::names_in(gw.images()).size());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PrintJobCount,
    ::testing::Values(JobCountCase{"OrdinaryPrint", {}, 1},
                      JobCountCase{"PrintedTwice", {"--prints", "2"}, 2},
                      JobCountCase{"AbortAfterTheImage", {"--abort-after-set"}, 1},
                      JobCountCase{"FiftySessionsAtOnce", {"--sessions", "50"}, 50}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zovik::e2e

namespace zovik::e2e {
namespace {

// Files that cannot be converted end in the failed folder of the data folder, whole, each with one
// error line and one `error` job row; prints go on being converted meanwhile.
TEST(PrintFailedE2E, UnconvertibleTempFilesMoveToTheFailedFolderWithAnErrorRow) {
    // Declared before the gateway, so it is destroyed after the gateway has been stopped.
    TempDir dir;
    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const fs::path failed = gw.data_dir() / "failed";
    // A film whose image box never got pixels: the N-ACTION writes it, the watcher gives it up.
    const ClientRun empty = print_with_client(gw.port(), {"--no-pixels"});
    // The client must succeed even without pixels: the failure belongs to the later conversion,
    // not to the print session.
    ASSERT_EQ(empty.result.exit_code, 0) << empty.result.out << empty.result.err;
    write_file(gw.temp_folder() / "print_notes.dcm", "not a DICOM file");
    // The preamble and the DICM mark look like a DICOM file, but the data stops 8 bytes later, at
    // 140 bytes in all. The explicit length 8 is needed because the literal contains zero bytes,
    // which would otherwise end the string early.
    const std::string cut =
        std::string(128, '\0') + "DICM" + std::string("\x02\x00\x00\x00UL\x04\x00", 8);
    write_file(gw.temp_folder() / "print_cut.dcm", cut);

    ASSERT_TRUE(eventually([&] { return PrintGateway::names_in(failed).size() == 3; }, 60s))
        << gw.log();
    const ClientRun good = print_with_client(gw.port(), {"--rows", "64", "--columns", "64"});
    ASSERT_EQ(good.result.exit_code, 0) << good.result.out << good.result.err;
    ASSERT_TRUE(eventually([&] { return PrintGateway::names_in(gw.pdfs()).size() == 1; }, 30s))
        << gw.log();
    EXPECT_TRUE(eventually([&] { return gw.temp_folder_empty(); }, 10s)) << gw.log();

    const std::string log = gw.log();
    std::size_t moved = 0;
    // Searching on from one past the last hit keeps the loop from finding the same line forever.
    for (auto at = log.find(" - ERROR - Moved "); at != std::string::npos;
         at = log.find(" - ERROR - Moved ", at + 1))
        ++moved;
    EXPECT_EQ(moved, 3u) << log;
    EXPECT_NE(log.find("has no pixel data"), std::string::npos) << log;
    EXPECT_NE(log.find("print_notes.dcm is not a DICOM file"), std::string::npos) << log;
    EXPECT_NE(log.find("(after 3 attempts)"), std::string::npos) << log;
    EXPECT_EQ(log.find("compressed transfer syntax"), std::string::npos) << log;
    EXPECT_EQ(read_file(failed / "print_notes.dcm"), "not a DICOM file");
    EXPECT_EQ(read_file(failed / "print_cut.dcm"), cut);

    // The converted file's row is written before its temp file goes and says "pending" until
    // its delivery has been tried.
    std::vector<JobRow> rows;
    // Four rows are three errors and one conversion. The rows are captured by reference, so the
    // checks below use the last poll, and the size test comes first because back() needs a
    // non-empty vector.
    ASSERT_TRUE(eventually(
        [&] {
            rows = job_rows(gw.data_dir() / "jobs.db");
            return rows.size() == 4 && rows.back().status != "pending";
        },
        30s))
        << ::testing::PrintToString(rows.size());
    std::size_t errors = 0;
    for (const JobRow& row : rows) {
        if (row.status != "error") continue;
        ++errors;
        // The row must point at the file's new place in the failed folder, not at the temp path it
        // left.
        EXPECT_EQ(fs::path(row.dicom_path).parent_path(), failed) << row.dicom_path;
        EXPECT_FALSE(row.message.empty());
    }
    EXPECT_EQ(errors, 3u);
    // Rows come in id order, and the good print was sent only after all three failures had been
    // moved, so its row is the last.
    EXPECT_EQ(rows.back().status, "converted");
}

}  // namespace
}  // namespace zovik::e2e
