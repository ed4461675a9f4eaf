// Whole conversions: files on disk in, JPG and PDF files out: settings, failures and file names.
#include "converter/dicom_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "converter/naming.h"
#include "converter_fixture.h"
#include "converter_test_support.h"
#include "runtime/clock.h"
#include "runtime/config.h"
#include "runtime/constants.h"
#include "runtime/text.h"
#include "test_support.h"

namespace zovik {
namespace {
namespace fs = std::filesystem;
using namespace zovik::testing;

// The two switches are independent: each case must give exactly the outputs switched on, both in
// the result and on disk.
TEST_F(ConverterTest, OutputSwitches) {
    struct Case {
        bool jpg, pdf;
    };
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.jpg) + std::to_string(c.pdf));
        // Both folders are emptied before each case, so the counts below include only what this
        // conversion wrote.
        fs::remove_all(images_);
        fs::remove_all(pdfs_);
        write_settings(c.jpg, c.pdf);
        auto ds = make_image_dataset(ramp_image(4, 4));
        const ConversionResult r = DicomConverter().convert(write(*ds, "sw.dcm"));
        ASSERT_EQ(r.status, "ok") << r.message;
        EXPECT_EQ(r.jpg.has_value(), c.jpg);
        EXPECT_EQ(r.pdf.has_value(), c.pdf);
        EXPECT_EQ(files_in(images_), c.jpg ? 1u : 0u);
        EXPECT_EQ(files_in(pdfs_), c.pdf ? 1u : 0u);
    }
}

// The source file does not exist, so "skipped" instead of "error" shows that the switches are
// checked before the file is opened. No unique_id is expected either, as no data set was read.
TEST_F(ConverterTest, BothOutputsOffSkipsWithoutReading) {
    write_settings(false, false);
    const ConversionResult r = DicomConverter().convert(dir_ / "does_not_exist.dcm");
    EXPECT_EQ(r.status, "skipped");
    EXPECT_EQ(r.message,
              "JPG and PDF saving are both disabled; skipping conversion for does_not_exist.dcm");
    EXPECT_FALSE(r.unique_id);
    EXPECT_FALSE(r.jpg || r.pdf);
}

// The luminance table a baseline JPEG of `quality` carries: the example table of the JPEG
// standard (Annex K.1), scaled the way the IJG encoder scales it.
std::vector<int> luminance_table(int quality) {
    // clang-format off
    static const int annex_k1[64] = {
        16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    // clang-format on
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    // Integer arithmetic throughout, where adding 50 rounds to the nearest value. Quality 95 gives
    // scale 10, so 16 becomes 210 / 100 = 2. Quality 100 gives scale 0 and every entry is raised
    // to 1; quality 10 gives scale 500, where 61 would be 305 and is cut to 255. The quality must
    // be above 0, because the low branch divides by it.
    std::vector<int> out;
    for (int base : annex_k1) out.push_back(std::clamp((base * scale + 50) / 100, 1, 255));
    return out;
}

// One converter lives through both conversions, so the second result can only follow the new
// settings if convert itself picks them up.
TEST_F(ConverterTest, SettingsFileChangesApplyToTheNextConversion) {
    DicomConverter conv;
    auto ds = make_image_dataset(ramp_image(4, 4));
    const fs::path src = write(*ds, "s.dcm");
    ASSERT_EQ(conv.convert(src).status, "ok");
    EXPECT_EQ(conv.jpg_quality(), 95);
    // Set before write_settings, so that the new folder goes into the settings file; the JPG is
    // expected there below.
    images_ = dir_ / "other_images";
    write_settings(true, false, 250);
    const ConversionResult r = conv.convert(src);
    ASSERT_EQ(r.status, "ok");
    EXPECT_EQ(text::to_path(*r.jpg).parent_path(), images_);
    EXPECT_FALSE(r.pdf);
    // The 250 written above is out of range and is held to 100.
    EXPECT_EQ(conv.jpg_quality(), 100);
}

// The quality setting reaches the written file, not only the converter's field.
TEST_F(ConverterTest, TheWrittenJpgCarriesTheQualitySetting) {
    auto ds = make_image_dataset(ramp_image(16, 16));
    const fs::path src = write(*ds, "q.dcm");
    // The last pair covers the upper limit: a setting of 250 must be written as quality 100. The
    // others must arrive unchanged.
    const struct { int setting, written; } cases[] = {{95, 95}, {60, 60}, {10, 10}, {250, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        write_settings(true, false, c.setting);
        const ConversionResult r = DicomConverter().convert(src);
        ASSERT_EQ(r.status, "ok") << r.message;
        // Both tables are in natural order, row by row, so they can be compared entry by entry.
        EXPECT_EQ(read_jpeg(text::to_path(*r.jpg)).luminance_table, luminance_table(c.written));
    }
}

// Four kinds of bad input, each failing at a different point. Beyond the message, the result must
// tell whether the fields were read and whether the failure is permanent.
TEST_F(ConverterTest, BadFilesFailWithTheirTextAndWriteNothing) {
    auto good = make_image_dataset(ramp_image(64, 64));
    good->putAndInsertString(DCM_PatientID, "P1");
    const fs::path full = write(*good, "full.dcm");

    std::ifstream in(full, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const fs::path truncated = dir_ / "truncated.dcm";
    // The 64 x 64 image holds 8192 bytes of pixel data, more than half of the file, so the cut
    // falls inside the pixels and not in the header. The temporary stream closes at the end of the
    // statement, so the file is complete on disk before it is converted.
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const fs::path text = dir_ / "notes.dcm";
    std::ofstream(text) << "this is not a DICOM file, just some words";

    auto nopix = make_image_dataset(ramp_image(4, 4));
    // Only the pixels go; the other fields stay readable, which is why this case expects a
    // unique_id.
    nopix->findAndDeleteElement(DCM_PixelData);
    const fs::path no_pixels = write(*nopix, "nopix.dcm");

    // Encapsulated pixel data in a syntax without a decoder here: JPEG 2000.
    auto j2k = make_image_dataset(ramp_image(4, 4));
    {
        // DCMTK takes ownership at each step: the sequence owns its items, the pixel element owns
        // the sequence and the data set owns the element. Nothing here may be deleted by hand.
        auto* pixseq = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
        pixseq->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));  // empty offset table
        auto* fragment = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
        const Uint8 garbage[8] = {0xFF, 0x4F, 0xFF, 0x51, 1, 2, 3, 4};
        // The bytes are copied into the item, so the local array may go out of scope.
        fragment->putUint8Array(garbage, 8);
        pixseq->insert(fragment);
        auto* pixel_data = new DcmPixelData(DcmTag(DCM_PixelData, EVR_OB));
        pixel_data->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, nullptr, pixseq);
        // The flag replaces the uncompressed pixel element that make_image_dataset put in; without
        // it the insert would be refused as a duplicate.
        j2k->insert(pixel_data, true);
    }
    // The syntax must match the representation above, as the default one would ask for
    // uncompressed pixels.
    const fs::path jpeg2000 = write(*j2k, "j2k.dcm", EXS_JPEG2000LosslessOnly);

    const struct {
        fs::path file;
        const char* message_start;
        // Expected presence of unique_id: set when the data set was read and only its pixels
        // failed.
        bool fields_read;
        bool permanent;  // trying the file again cannot help
    } cases[] = {
        {truncated, "Cannot read truncated.dcm as DICOM", false, false},
        {text, "notes.dcm is not a DICOM file", false, true},
        {no_pixels, "nopix.dcm has no pixel data", true, true},
        {jpeg2000, "Unable to decode DICOM pixel data.", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const ConversionResult r = DicomConverter().convert(c.file);
        EXPECT_EQ(r.status, "error");
        EXPECT_FALSE(r.message.empty());
        EXPECT_TRUE(r.message.starts_with(c.message_start)) << r.message;
        EXPECT_EQ(r.unique_id.has_value(), c.fields_read) << r.message;
        EXPECT_EQ(r.permanent_failure, c.permanent) << r.message;
        EXPECT_FALSE(r.jpg || r.pdf);
        // The folders are not emptied between cases, so a file left by an earlier case would fail
        // here too.
        EXPECT_EQ(files_in(images_) + files_in(pdfs_), 0u);
    }
    // The table checks only how the message starts; this checks that it also carries the cause and
    // names the compression.
    const ConversionResult j = DicomConverter().convert(jpeg2000);
    EXPECT_NE(j.message.find("Underlying error: "), std::string::npos) << j.message;
    EXPECT_NE(j.message.find("JPEG 2000"), std::string::npos) << j.message;
}

// The converter starts with a usable folder, is then given one that cannot be created, and finally
// loses the first one as well.
TEST_F(ConverterTest, AnOutputFolderThatCannotBeWrittenFailsTheConversion) {
    const fs::path first = dir_ / "first_images";
    DicomConverter conv(
        Json{{"images_directory", first.string()}, {"pdfs_directory", pdfs_.string()}});
    std::ofstream(dir_ / "blocker") << "a file where the folder should be";
    // A folder cannot be created below a regular file, so this path fails whatever the user's
    // rights are.
    images_ = dir_ / "blocker" / "image";
    write_settings(true, true);  // the refresh fails: the previous folders stay in use
    auto ds = make_image_dataset(ramp_image(4, 4));
    const fs::path src = write(*ds, "x.dcm");
    // Done after the converter was built, which needed the folder usable. The old path must now
    // fail too, or the conversion would succeed there.
    fs::remove_all(first);
    std::ofstream(first) << "now the old folder is a file too";
    const ConversionResult r = conv.convert(src);
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.jpg);
    EXPECT_FALSE(r.pdf);
    // The refused folder must not replace the old one, even though the old one no longer works.
    EXPECT_EQ(conv.images_dir(), first.string());
}

// A conversion is whole or not at all: the JPG written before the PDF failed goes too (it comes
// again with the next attempt).
TEST_F(ConverterTest, APdfFailureTakesAwayTheJpgOfThatConversion) {
    DicomConverter conv(
        Json{{"images_directory", images_.string()}, {"pdfs_directory", pdfs_.string()}});
    auto ds = make_image_dataset(ramp_image(4, 4));
    const fs::path src = write(*ds, "y.dcm");
    // Swapped only after construction, so the failure comes while converting. A file in the
    // folder's place blocks writing even for root, which permission bits would not.
    fs::remove_all(pdfs_);
    std::ofstream(pdfs_) << "the PDF folder is a file";
    const ConversionResult r = conv.convert(src);
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.jpg);
    // Looks at the folder itself and not only at the result, so a leftover temporary file would be
    // noticed as well.
    EXPECT_TRUE(fs::is_empty(images_));
    EXPECT_FALSE(r.pdf);
    EXPECT_NE(r.message.find(pdfs_.string()), std::string::npos) << r.message;
}

TEST_F(ConverterTest, ALongArabicNameConvertsAndItsFileNamesFit) {
    std::string group;
    // Each letter takes two bytes in UTF-8, so a group is 128 bytes and the whole name with its
    // two "=" is 386, far over the 210 allowed for a file name.
    for (int i = 0; i < 64; ++i) group += i % 2 ? "ب" : "ع";
    auto ds = make_image_dataset(ramp_image(8, 8));
    // Declares the text as UTF-8; it has to match the bytes put into the name.
    ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    ds->putAndInsertString(DCM_PatientName, (group + "=" + group + "=" + group).c_str());
    ds->putAndInsertString(DCM_StudyDate, "20240101");
    ds->putAndInsertString(DCM_StudyTime, "101500");
    const ConversionResult r = DicomConverter().convert(write(*ds, "long.dcm"));
    ASSERT_EQ(r.status, "ok") << r.message;
    for (const fs::path& out : {text::to_path(*r.jpg), text::to_path(*r.pdf)}) {
        const std::string name = out.filename().string();
        // The limit is in bytes, not letters. The first group (128) and the ending with its
        // extension (33) make 161, which leaves at most 49 for anything between them, so a second
        // group cannot fit whole.
        EXPECT_LE(name.size(), 210u) << name;
        EXPECT_TRUE(name.starts_with(group + "_")) << name;
        EXPECT_TRUE(name.ends_with("_20240101_101500_123456789012" + out.extension().string()))
            << name;
        EXPECT_TRUE(fs::is_regular_file(out));
    }
    // The shortening is for file names only: the result is compared with the form made from all
    // three groups.
    EXPECT_EQ(r.patient_name, _dicom_person_name(group + "=" + group + "=" + group));
}

TEST_F(ConverterTest, SmallImageIsEnlargedAndCentredOnThePage) {
    auto ds = make_image_dataset(ramp_image(100, 100, 8));
    const ConversionResult r = DicomConverter().convert(write(*ds, "small.dcm"));
    ASSERT_EQ(r.status, "ok") << r.message;
    std::ifstream in(text::to_path(*r.pdf), std::ios::binary);
    const std::string pdf((std::istreambuf_iterator<char>(in)), {});
    // The matrix gives width, height and lower left corner in points. A 100 x 100 image grows to
    // 523.2756 both ways and stays square; with 36 on each side that makes 595.2756, the width of
    // A4. The search in the raw bytes works only while the page content is written uncompressed.
    EXPECT_NE(pdf.find("q 523.2756 0 0 523.2756 36 153.3071 cm /Im1 Do Q"), std::string::npos);
}

}  // namespace
}  // namespace zovik
