// Peak memory of one conversion, measured as the peak resident size of a child process that
// does only that conversion, above a child that does nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "converter/dicom_converter.h"
#include "converter/pixels.h"
#include "converter_test_support.h"
#include "runtime/config.h"

namespace zovik {
namespace {
namespace fs = std::filesystem;
using namespace zovik::testing;

// AddressSanitizer's shadow memory and redzones add about half again to every figure.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kSanitizerSlack = 1.5;
#else
constexpr double kSanitizerSlack = 1.0;
#endif

struct ChildRun {
    std::string status, message;
    bool permanent = false;
    long peak_kb = 0;
};

// Forks, runs `convert` (when given) in the child and reports its result and peak RSS.
ChildRun in_child(const fs::path* source) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string line = "none\n\n0";
        if (source) {
            const ConversionResult r = DicomConverter().convert(*source);
            line = r.status + "\n" + r.message + "\n" + (r.permanent_failure ? "1" : "0");
        }
        const ssize_t n = write(fds[1], line.data(), line.size());
        _exit(n == ssize_t(line.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    close(fds[0]);
    int wstatus = 0;
    rusage ru{};
    EXPECT_EQ(wait4(pid, &wstatus, 0, &ru), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "child status " << wstatus;
    ChildRun run;
    const auto first = text.find('\n'), second = text.find('\n', first + 1);
    run.status = text.substr(0, first);
    run.message = text.substr(first + 1, second - first - 1);
    run.permanent = text.substr(second + 1) == "1";
    run.peak_kb = ru.ru_maxrss;
    return run;
}

// A square 1-bit image of alternating stripes, written as a file; the data set is freed before
// the file is converted so the parent's memory stays out of the child's figure.
fs::path one_bit_file(const fs::path& dir, std::uint16_t side, const char* name) {
    const fs::path path = dir / name;
    DcmFileFormat ff;
    DcmDataset* ds = ff.getDataset();
    ds->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.1.77");
    ds->putAndInsertUint16(DCM_Rows, side);
    ds->putAndInsertUint16(DCM_Columns, side);
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16(DCM_BitsAllocated, 1);
    ds->putAndInsertUint16(DCM_BitsStored, 1);
    ds->putAndInsertUint16(DCM_HighBit, 0);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    std::vector<Uint8> bits(std::size_t(side) * side / 8, 0x0F);
    ds->putAndInsertUint8Array(DCM_PixelData, bits.data(), static_cast<unsigned long>(bits.size()));
    EXPECT_TRUE(ff.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
    return path;
}

class MemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fresh_dir("memory");
        ConfigManager cm;
        cm.update({{"images_directory", (dir_ / "image").string()},
                   {"pdfs_directory", (dir_ / "pdf").string()},
                   {"save_jpg_enabled", true},
                   {"save_pdf_enabled", true}});
    }
    fs::path dir_;
};

// 16384 x 16384 at one bit is 33.5 MB stored and 805 MB as an RGB page: refused before anything
// of that size is allocated, as a failure no later attempt can mend. The deflated file (a few
// hundred kilobytes) is inflated whole by the reader, so it costs its stored size at most.
TEST_F(MemoryTest, AFrameAboveTheLimitIsRefusedWithoutDecoding) {
    const fs::path plain = one_bit_file(dir_, 16384, "huge.dcm");
    const fs::path deflated = dir_ / "huge_deflated.dcm";
    const auto run = run_tool({"dcmconv", "+td", plain.string(), deflated.string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const long baseline = in_child(nullptr).peak_kb;
    for (const fs::path& file : {plain, deflated}) {
        SCOPED_TRACE(file.filename().string());
        const ChildRun r = in_child(&file);
        EXPECT_EQ(r.status, "error");
        EXPECT_EQ(r.message,
                  "The image is 16384 x 16384 pixels (268.4 megapixels); images larger than 100 "
                  "megapixels are refused.");
        EXPECT_TRUE(r.permanent);
        EXPECT_LT(double(r.peak_kb - baseline), 64 * 1024 * kSanitizerSlack)
            << "peak above baseline, KB";
    }
    EXPECT_FALSE(fs::exists(dir_ / "image") && !fs::is_empty(dir_ / "image"));
}

// A 1-bit image within the limit converts with a peak of a small multiple of its RGB page: the
// page itself, and the JPEG encoder's whole-image coefficient buffer (two bytes per sample, which
// optimised Huffman tables need) beside the compressed page.
TEST_F(MemoryTest, AOneBitImageConvertsWithinASmallMultipleOfItsPage) {
    constexpr std::uint16_t kSide = 4096;
    const fs::path file = one_bit_file(dir_, kSide, "large.dcm");
    const long baseline = in_child(nullptr).peak_kb;
    const ChildRun r = in_child(&file);
    ASSERT_EQ(r.status, "ok") << r.message;
    const double page_kb = double(kSide) * kSide * 3 / 1024;
    EXPECT_LT(double(r.peak_kb - baseline), 4 * page_kb * kSanitizerSlack)
        << "peak above baseline " << (r.peak_kb - baseline) / 1024 << " MB, page " << page_kb / 1024
        << " MB";
    ASSERT_TRUE(fs::exists(dir_ / "image"));
    const fs::path jpg_path = fs::directory_iterator(dir_ / "image")->path();
    const DecodedJpeg jpg = read_jpeg(jpg_path);
    ASSERT_EQ(jpg.width, kSide);
    ASSERT_EQ(jpg.height, kSide);
    // Bits 0..3 of every byte set: four white pixels, then four black ones.
    for (std::size_t x = 0; x < 8; ++x)
        EXPECT_NEAR(jpg.pixels[3 * x], x < 4 ? 255 : 0, 40) << "pixel " << x;
}

// Of a multi-frame file only the middle frame is read: 64 frames of 512 x 512 at 16 bits are 32 MB
// stored, the frame and its page 1.3 MB (the rest of the figure is code and libraries).
TEST_F(MemoryTest, OnlyTheMiddleFrameOfAMultiFrameFileIsRead) {
    ImageSpec s;
    s.rows = s.columns = 512;
    s.frames = 64;
    s.values.resize(std::size_t(64) * 512 * 512);
    for (std::size_t i = 0; i < s.values.size(); ++i) s.values[i] = std::int64_t(i % 4000);
    const fs::path file = dir_ / "frames.dcm";
    {
        auto ds = make_image_dataset(s);
        save_dicom(*ds, file);
    }
    s.values = {};
    const long baseline = in_child(nullptr).peak_kb;
    const ChildRun r = in_child(&file);
    ASSERT_EQ(r.status, "ok") << r.message;
    EXPECT_LT(double(r.peak_kb - baseline), 16 * 1024 * kSanitizerSlack)
        << "peak above baseline " << (r.peak_kb - baseline) / 1024 << " MB";
}

}  // namespace
}  // namespace zovik
