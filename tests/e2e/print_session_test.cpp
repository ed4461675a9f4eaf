// Modalities printing to the real gateway: every printed image box becomes a JPG and an A4 PDF,
// and the temp folder empties.
#include "print_support.h"

namespace zovik::e2e {
namespace {

const std::string kToday = [] {
    std::time_t t = std::time(nullptr);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", std::localtime(&t));
    return std::string(buf);
}();

class PrintSessionE2E : public ::testing::Test {
  protected:
    // Waits for the JPG and PDF of every image box, named {patient}_{today}_{HHMMSS}_{uid part}.
    // An image box is written twice (N-SET and N-ACTION); both files convert, and when the two
    // conversions fall into different seconds their names differ, so a box has one or two pairs.
    void expect_pairs(PrintGateway& gw, const std::string& patient,
                      const std::vector<std::string>& uids, int width, int height) {
        ASSERT_FALSE(uids.empty());
        const auto stems = [&](const fs::path& dir, const std::string& uid, const char* ext) {
            const std::regex re(patient + "_" + kToday + "_[0-9]{6}_" + uid_part(uid) + "\\." +
                                ext);
            std::set<std::string> out;
            for (const auto& n : PrintGateway::names_in(dir))
                if (std::regex_match(n, re)) out.insert(fs::path(n).stem().string());
            return out;
        };
        const auto complete = [&] {
            if (!gw.temp_folder_empty()) return false;
            std::size_t files = 0;
            for (const auto& uid : uids) {
                const auto j = stems(gw.images(), uid, "jpg"), p = stems(gw.pdfs(), uid, "pdf");
                if (j.empty() || j != p) return false;
                files += j.size();
            }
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
            EXPECT_LE(names.size(), 2u);
            for (const auto& stem : names) {
                const JpegHeader jpg = jpeg_header(gw.images() / (stem + ".jpg"));
                EXPECT_TRUE(jpg.baseline);
                EXPECT_EQ(jpg.width, width);
                EXPECT_EQ(jpg.height, height);
                EXPECT_EQ(jpg.components, 3);
                expect_image_page(gw.pdfs() / (stem + ".pdf"), width, height);
            }
        }
    }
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
    expect_pairs(gw, "UNKNOWN", client.image_box_uids, 150, 100);
}

TEST_F(PrintSessionE2E, SeveralModalitiesAtOnceEachGetTheirOwnPair) {
    PrintGateway gw(dir_.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const ClientRun client = print_with_client(
        gw.port(),
        {"--sessions", "4", "--rows", "200", "--columns", "160", "--patient-name", "محمد^علي"});
    ASSERT_EQ(client.result.exit_code, 0) << client.result.out << client.result.err;
    ASSERT_EQ(client.image_box_uids.size(), 4u) << client.result.out;
    EXPECT_EQ(
        std::set<std::string>(client.image_box_uids.begin(), client.image_box_uids.end()).size(),
        4u);
    expect_pairs(gw, "محمد_علي", client.image_box_uids, 160, 200);
}

}  // namespace
}  // namespace zovik::e2e

namespace zovik::e2e {
namespace {

// Nothing is lost: a file that cannot be converted stays in the temp folder and is tried again on
// every scan, while prints go on being converted.
TEST(PrintRetryE2E, UnconvertibleTempFileStaysAndIsRetried) {
    TempDir dir;
    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const fs::path broken = gw.temp_folder() / "print_broken.dcm";
    write_file(broken, "not a DICOM file");
    const auto failures = [&] {
        const std::string log = gw.log();
        std::size_t n = 0;
        for (auto at = log.find("Failed to convert " + broken.string()); at != std::string::npos;
             at = log.find("Failed to convert " + broken.string(), at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return failures() >= 2; }, 30s)) << gw.log();
    const ClientRun client = print_with_client(gw.port(), {"--rows", "64", "--columns", "64"});
    ASSERT_EQ(client.result.exit_code, 0) << client.result.out << client.result.err;
    ASSERT_TRUE(
        eventually([&] { return PrintGateway::names_in(gw.temp_folder()).size() == 1; }, 30s))
        << gw.log();
    EXPECT_TRUE(fs::exists(broken));
    EXPECT_FALSE(PrintGateway::names_in(gw.pdfs()).empty());
    EXPECT_GE(failures(), 2u);
}

}  // namespace
}  // namespace zovik::e2e
