// Complete print sessions over TCP: the print client plays the modality against a running
// DicomPrintSCP, and the temp files are read back.
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "build_dirs.h"
#include "dicom_scp/scp.h"
#include "handlers_support.h"
#include "platform/env.h"
#include "platform/run_command.h"
#include "scp_support.h"
#include "tools/print_client.h"

namespace zovik::scp::test {
namespace {

using zovik::testing::PrintImage;
using zovik::testing::SessionReport;
using zovik::testing::SessionStep;

// Gives each test a running SCP and an emptied temp folder. Clearing comes before the start, so
// whatever print_files() lists was written during the test itself.
class PrintSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_temp_folder();
        scp_ = start_scp("ZOVIK_SCP").scp;
    }
    // GoogleTest calls this even after a failed ASSERT in the test body, so the server is stopped
    // in that case too.
    void TearDown() override { scp_->stop(); }
    std::uint16_t port() const { return static_cast<std::uint16_t>(scp_->port); }

    // The print files of one image box.
    static std::vector<fs::path> files_of(const std::string& image_box) {
        std::vector<fs::path> found;
        for (const auto& path : print_files()) {
            DcmFileFormat file;
            // A file that cannot be loaded is passed over without an error. The callers compare
            // the number of files found, so a damaged file still shows up as one too few.
            if (file.loadFile(path.c_str()).good() &&
                text_of(*file.getDataset(), DCM_SOPInstanceUID) == image_box) {
                found.push_back(path);
            }
        }
        return found;
    }

    std::unique_ptr<DicomPrintSCP> scp_;
};

// The image item of a written file matches what the client sent, sample by sample.
void expect_image(const fs::path& path, const PrintImage& image) {
    // An ASSERT in this helper returns from the helper only. The failure is recorded, but the
    // calling test carries on with its next statement.
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(path.c_str()).good());
    DcmDataset& set = *file.getDataset();
    EXPECT_EQ(text_of(*file.getMetaInfo(), DCM_TransferSyntaxUID),
              UID_LittleEndianExplicitTransferSyntax);
    DcmItem* item = nullptr;
    ASSERT_TRUE(
        set.findAndGetSequenceItem(
               image.color ? DCM_BasicColorImageSequence : DCM_BasicGrayscaleImageSequence, item, 0)
            .good());
    EXPECT_EQ(text_of(*item, DCM_Rows), std::to_string(image.rows));
    EXPECT_EQ(text_of(*item, DCM_Columns), std::to_string(image.columns));
    const unsigned last_row = image.rows - 1, last_column = image.columns - 1;
    if (image.color) {
        EXPECT_EQ(text_of(*item, DCM_PlanarConfiguration), "1");
        const Uint8* pixels = nullptr;
        unsigned long count = 0;
        ASSERT_TRUE(item->findAndGetUint8Array(DCM_PixelData, pixels, &count).good());
        // The colour planes lie one after another. With 40 rows and 30 columns a plane has 1200
        // samples, the total is 3600, and the last sample of the third plane is at 2 * 1200 + 1199
        // = 3599.
        const std::size_t plane = std::size_t(image.rows) * image.columns;
        ASSERT_EQ(count, plane * 3);
        EXPECT_EQ(pixels[2 * plane + plane - 1], pattern_value(image, last_row, last_column, 2));
        // Index 1205 is the sixth sample of the second plane: row 5 / 30 = 0, column 5, channel 1.
        // In pixel-interleaved data the same index would belong to pixel 401, channel 2, so a
        // wrong layout is likely to show here.
        EXPECT_EQ(pixels[plane + 5], pattern_value(image, 5 / image.columns, 5 % image.columns, 1));
    } else {
        EXPECT_EQ(text_of(*item, DCM_PhotometricInterpretation), "MONOCHROME2");
        EXPECT_EQ(text_of(*item, DCM_BitsAllocated), "16");
        const Uint16* pixels = nullptr;
        unsigned long count = 0;
        ASSERT_TRUE(item->findAndGetUint16Array(DCM_PixelData, pixels, &count).good());
        // The count is in 16-bit samples, not bytes: 40 * 30 gives 1200. Checking the last sample,
        // row 39 and column 29, catches data that was cut or shifted.
        ASSERT_EQ(count, std::size_t(image.rows) * image.columns);
        EXPECT_EQ(pixels[count - 1], pattern_value(image, last_row, last_column, 0));
    }
}

// Adds the colour flag as a parameter to the session fixture, so one test body covers both image
// kinds against a fresh server each time.
class PrintSessionKinds : public PrintSessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PrintSessionKinds, FullSessionWritesTheImageBoxOnceWithItsPixels) {
    PrintImage image;
    image.color = GetParam();
    // Rows and columns differ on purpose: a mix-up of the two would go unnoticed with a square
    // image.
    image.rows = 40;
    image.columns = 30;
    image.patient_id = "PAT-77";
    const SessionReport report =
        zovik::testing::run_print_session("127.0.0.1", port(), image, "CT_SCANNER");
    ASSERT_TRUE(report.all_success()) << report.summary();
    EXPECT_EQ(report.image_box_class, image.color ? UID_BasicColorImageBoxSOPClass
                                                  : UID_BasicGrayscaleImageBoxSOPClass);

    const SessionStep* get = report.step("N-GET Printer");
    ASSERT_TRUE(get && get->reply.dataset);
    EXPECT_EQ(text_of(*get->reply.dataset, DCM_PrinterStatus), "NORMAL");
    const SessionStep* set = report.step("N-SET Image Box");
    ASSERT_TRUE(set && set->reply.dataset);  // the merged image box comes back, without pixels
    EXPECT_EQ(text_of(*set->reply.dataset, DCM_SOPInstanceUID), report.image_box_uid);
    // OFTrue extends the search into nested sequences. The pixel data sits inside the image
    // sequence item, so a search of the top level alone would prove nothing.
    EXPECT_FALSE(set->reply.dataset->tagExists(DCM_PixelData, OFTrue));

    // The N-SET wrote the image box; the print that followed did not write it again.
    const auto files = files_of(report.image_box_uid);
    ASSERT_EQ(files.size(), 1u);
    // The count above covers only this image box. This one covers the whole folder and so also
    // rules out an extra file under another UID.
    EXPECT_EQ(print_files().size(), 1u);
    for (const auto& path : files) {
        EXPECT_NE(path.filename().string().find("_PAT-77_"), std::string::npos) << path;
        expect_image(path, image);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PrintSessionKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Color" : "Grayscale"; });

TEST_F(PrintSessionTest, SeveralModalitiesPrintingAtOnceGetTheirOwnFiles) {
    constexpr int MODALITIES = 6;
    std::vector<SessionReport> reports(MODALITIES);
    {
        // The jthreads join when the inner block ends, so all reports are complete before they are
        // read. Each thread writes only its own element of a vector sized beforehand, which needs
        // no lock.
        std::vector<std::jthread> modalities;
        for (int i = 0; i < MODALITIES; ++i) {
            // The index is captured by value, because the loop changes its own i while the threads
            // run. Odd numbers send colour, and the rows run from 32 to 37, so the sessions differ
            // in kind and size.
            modalities.emplace_back([&, i] {
                PrintImage image;
                image.color = i % 2 == 1;
                image.rows = static_cast<std::uint16_t>(32 + i);
                image.columns = 24;
                image.patient_id = "P" + std::to_string(i);
                reports[i] = zovik::testing::run_print_session("127.0.0.1", port(), image,
                                                               "MOD" + std::to_string(i));
            });
        }
    }
    std::set<std::string> image_boxes;
    for (int i = 0; i < MODALITIES; ++i) {
        ASSERT_TRUE(reports[i].all_success()) << reports[i].summary();
        image_boxes.insert(reports[i].image_box_uid);
        const auto files = files_of(reports[i].image_box_uid);
        ASSERT_EQ(files.size(), 1u) << "modality " << i;
        for (const auto& path : files) {
            EXPECT_NE(path.filename().string().find("_P" + std::to_string(i) + "_"),
                      std::string::npos);
        }
    }
    // The set drops duplicates, so six entries mean that no two sessions were given the same image
    // box UID.
    EXPECT_EQ(image_boxes.size(), std::size_t(MODALITIES));
    EXPECT_EQ(print_files().size(), std::size_t(MODALITIES));
}

TEST_F(PrintSessionTest, SingleRequestsOverTheNetwork) {
    zovik::testing::PrintClient client("127.0.0.1", port(), "MODALITY");
    ASSERT_EQ(client.open(false), "");
    // Unsupported action type, unknown delete, event report and a stub print, as answered on the
    // wire.
    auto refused = client.n_action(UID_BasicFilmBoxSOPClass, new_uid(), 2);
    ASSERT_TRUE(refused.sent) << refused.error;
    // The request did reach the server and was answered: sent is true and the refusal is in the
    // status. It brings no dataset and leaves no file behind.
    EXPECT_EQ(refused.status, STATUS_PROCESSING_FAILURE);
    EXPECT_FALSE(refused.dataset);
    EXPECT_TRUE(print_files().empty());
    EXPECT_TRUE(client.n_delete(UID_BasicFilmBoxSOPClass, new_uid()).ok());
    EXPECT_TRUE(client.n_event_report(UID_PrinterSOPClass, UID_PrinterSOPInstance, 1).ok());
    const std::string unknown = new_uid();
    // Printing a film box that was never created succeeds and writes a stub file. The stub carries
    // the requested UID as its SOP Instance UID and UNKNOWN as the patient ID.
    EXPECT_TRUE(client.n_action(UID_BasicFilmBoxSOPClass, unknown, 1).ok());
    ASSERT_EQ(print_files().size(), 1u);
    DcmFileFormat stub;
    ASSERT_TRUE(stub.loadFile(print_files()[0].c_str()).good());
    EXPECT_EQ(text_of(*stub.getDataset(), DCM_PatientID), "UNKNOWN");
    EXPECT_EQ(text_of(*stub.getDataset(), DCM_SOPInstanceUID), unknown);
    client.close();
}

TEST_F(PrintSessionTest, CommandLineClientExitsZeroOnlyWhenEveryStatusIsSuccess) {
    const std::string tool = zovik::test::in_binary_dir("bin/zovik_print_client") +
                             (platform::is_windows() ? ".exe" : "");
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), tool);
        return platform::run_command(args, std::chrono::seconds(60));
    };
    // Two sessions are requested in one run, which is why two print files are expected below.
    auto ok = run({"--port", std::to_string(port()), "--color", "--rows", "20", "--columns", "10",
                   "--sessions", "2", "--patient-id", "CLI1"});
    ASSERT_TRUE(ok.started) << ok.error;
    EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("result=ok"), std::string::npos);
    EXPECT_NE(ok.out.find("N-ACTION Print: 0x0000"), std::string::npos);
    EXPECT_EQ(print_files().size(), 2u);

    // Nobody listening: the session cannot even start.
    const ::zovik::test::HeldPort closed;
    auto failed = run({"--port", std::to_string(closed.port())});
    // Checked apart from the exit code: a tool that could not be launched at all must not pass for
    // one that ran and reported the failed connection.
    ASSERT_TRUE(failed.started) << failed.error;
    EXPECT_NE(failed.exit_code, 0);
    EXPECT_NE(failed.out.find("result=failed"), std::string::npos);
}

}  // namespace
}  // namespace zovik::scp::test
