// Whole conversions read back with their own readers: qpdf and poppler for the PDF, DCMTK's
// command-line tools for the coded inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "converter/dicom_converter.h"
#include "converter/naming.h"
#include "converter_fixture.h"
#include "converter_test_support.h"
#include "runtime/clock.h"
#include "runtime/config.h"
#include "runtime/constants.h"
#include "test_support.h"
namespace zovik {
namespace {
namespace fs = std::filesystem;
using namespace zovik::testing;

// The layout of an image box file: class, instance and the grayscale image sequence item.
std::unique_ptr<DcmDataset> image_box_dataset(const ImageSpec& spec,
                                              DcmTagKey seq = DCM_BasicGrayscaleImageSequence) {
    auto ds = std::make_unique<DcmDataset>();
    ds->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.1.4");
    ds->putAndInsertString(DCM_SOPInstanceUID, kUid);
    ds->putAndInsertUint16(DCM_ImageBoxPosition, 1);
    DcmItem* item = nullptr;
    // Puts the pixels inside item 0 of the sequence, so the data set has no image at its top level
    // and the converter has to look for it in there.
    ds->findOrCreateSequenceItem(seq, item, 0);
    put_image(*item, spec);
    return ds;
}

// Checks a finished PDF from outside: valid structure, one A4 page, and exactly one RGB image that
// kept the pixel size of the source.
void expect_page(const fs::path& pdf, std::size_t width, std::size_t height) {
    EXPECT_EQ(qpdf_problems(pdf), "");
    const std::string info = pdf_info(pdf);
    EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
    EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
    const auto images = pdf_images(pdf);
    // Fatal, because the lines below index the first image. It ends only this helper; the calling
    // test goes on.
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].width, width);
    EXPECT_EQ(images[0].height, height);
    EXPECT_EQ(images[0].color, "rgb");
    EXPECT_EQ(images[0].encoding, "image");  // Flate-compressed pixels, not "jpeg"
}

// Seconds since local midnight of an HHMMSS text.
int seconds_of_day(const std::string& hhmmss) {
    // "101500" gives 10 * 3600 + 15 * 60 + 0 = 36900. The text needs at least six digits, which
    // the test below asserts before it calls this.
    return std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(2, 2)) * 60 +
           std::stoi(hhmmss.substr(4, 2));
}

TEST_F(ConverterTest, ImageBoxFileBecomesJpgAndPdfNamedFromUnknownTodayAndUid) {
    // Today's date and the current time are local: hours away from UTC here.
    const test::ScopedTimeZone zone(test::ZONE_EAST);
    auto ds = image_box_dataset(ramp_image(40, 30));
    const TimePoint before = system_clock().now();
    // The input's file name carries a date, a time and an ID of its own. The expectations below
    // use today's date and the UID instead, so a converter that took its values from the name
    // would fail.
    const fs::path src = write(*ds, "print_20240101_101500_000001_UNKNOWN_123.dcm");
    DicomConverter conv;
    const ConversionResult r = conv.convert(src);
    const std::string today = timefmt::local(system_clock().now(), "%Y%m%d");
    ASSERT_EQ(r.status, "ok") << r.message;
    ASSERT_EQ(r.study_time.value_or("").size(), 6u);
    // The study time must lie within two minutes after the start. If midnight passes in between
    // the difference turns negative: from 23:59:59 to 00:00:01 it is 1 - 86399 = -86398, below the
    // bound of -86280, which is 120 - 86400.
    const int drift =
        seconds_of_day(*r.study_time) - seconds_of_day(timefmt::local(before, "%H%M%S"));
    EXPECT_TRUE((drift >= 0 && drift < 120) || drift < -86280) << *r.study_time;
    EXPECT_EQ(r.message, "Conversion completed");
    EXPECT_EQ(r.patient_id, "UNKNOWN");
    EXPECT_EQ(r.patient_name, "UNKNOWN");
    EXPECT_EQ(r.study_date, today);
    // The last component of kUid.
    EXPECT_EQ(r.unique_id, "123456789012");
    // Fatal, since both paths are dereferenced from here on.
    ASSERT_TRUE(r.jpg && r.pdf);
    // The time is left open as any six digits because it depends on the moment of the conversion;
    // its value was checked above.
    const std::regex name("UNKNOWN_" + today + "_[0-9]{6}_123456789012\\.(jpg|pdf)");
    EXPECT_TRUE(std::regex_match(fs::path(*r.jpg).filename().string(), name)) << *r.jpg;
    EXPECT_TRUE(std::regex_match(fs::path(*r.pdf).filename().string(), name)) << *r.pdf;
    EXPECT_EQ(fs::path(*r.jpg).parent_path(), images_);
    EXPECT_EQ(fs::path(*r.pdf).parent_path(), pdfs_);

    const DecodedJpeg jpg = read_jpeg(*r.jpg);
    EXPECT_EQ(jpg.width, 30u);
    EXPECT_EQ(jpg.height, 40u);
    EXPECT_EQ(jpg.components, 3);
    EXPECT_FALSE(jpg.progressive);
    EXPECT_TRUE(jpg.all_components_full_resolution);
    expect_page(*r.pdf, 30, 40);
    EXPECT_EQ(pdf_text(*r.pdf).find("Patient:"), std::string::npos);  // no header without values
}

TEST_F(ConverterTest, PatientAttributesNameTheFilesAndFillTheHeader) {
    auto ds = make_image_dataset(ramp_image(20, 10));
    ds->putAndInsertString(DCM_PatientName, "DOE^JOHN^^^");
    ds->putAndInsertString(DCM_PatientID, "P-123");
    ds->putAndInsertString(DCM_StudyDate, "20240101");
    // No Study Time is set, so the time in the file names comes from the acquisition time, with
    // its fraction cut off: 101500.25 becomes 101500. The empty name components at the end vanish
    // from the file name but stay in the PDF header.
    ds->putAndInsertString(DCM_AcquisitionTime, "101500.25");
    ds->putAndInsertString(DCM_Modality, "CT");
    const ConversionResult r = DicomConverter().convert(write(*ds, "a.dcm"));
    ASSERT_EQ(r.status, "ok") << r.message;
    EXPECT_EQ(fs::path(*r.jpg).filename(), "DOE_JOHN_20240101_101500_123456789012.jpg");
    EXPECT_EQ(fs::path(*r.pdf).filename(), "DOE_JOHN_20240101_101500_123456789012.pdf");
    EXPECT_EQ(r.patient_id, "P-123");
    EXPECT_NE(
        pdf_text(*r.pdf).find("Patient: DOE^JOHN^^^ | ID: P-123 | Date: 20240101 | Modality: CT"),
        std::string::npos);
}

TEST_F(ConverterTest, CharacterSetsAreDecodedAndTheHeaderStaysValid) {
    struct Case {
        const char* charset;
        std::string raw_name;  // bytes as stored
        const char* file_token;
        const char* header_text;  // what the PDF shows
    };
    // The first two rows hold the same name in UTF-8 and in ISO 8859-6 and must give the same
    // results. In the last row the invalid byte becomes one underscore in the file name and the ^
    // another, hence the two in a row, while the PDF shows the replacement character.
    const Case cases[] = {
        {"ISO_IR 192", "محمد^علي", "محمد_علي", "محمد^علي"},
        {"ISO_IR 127", "\xE5\xCD\xE5\xCF^\xD9\xE4\xEA", "محمد_علي", "محمد^علي"},
        {"ISO_IR 100", "M\xFCller^J\xF6rg", "Müller_Jörg", "Patient: Müller^Jörg"},
        {nullptr, "Bad\xFF^Bytes", "Bad__Bytes",
         "Patient: Bad\uFFFD^Bytes"},  // no charset, invalid UTF-8 (U+FFFD)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_token);
        auto ds = make_image_dataset(ramp_image(8, 8));
        if (c.charset) ds->putAndInsertString(DCM_SpecificCharacterSet, c.charset);
        ds->putAndInsertOFStringArray(DCM_PatientName, OFString(c.raw_name.c_str()));
        // Each round overwrites cs.dcm and converts it at once, so the result belongs to the
        // current case.
        const ConversionResult r = DicomConverter().convert(write(*ds, "cs.dcm"));
        ASSERT_EQ(r.status, "ok") << r.message;
        const std::string jpg_name = fs::path(*r.jpg).filename().string();
        // The added underscore makes the token end where the patient name ends; a longer name with
        // the same beginning would not pass.
        EXPECT_TRUE(jpg_name.starts_with(std::string(c.file_token) + "_")) << jpg_name;
        EXPECT_EQ(qpdf_problems(*r.pdf), "");
        EXPECT_NE(pdf_text(*r.pdf).find(c.header_text), std::string::npos) << pdf_text(*r.pdf);
    }
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ConverterTest, AFullDiskLeavesEarlierOutputsWholeAndNoPartialFile) {
    ImageSpec noise = ramp_image(64, 64);
    std::uint32_t seed = 12345;  // noise compresses badly: both outputs pass the limit below
    // A linear congruential generator that wraps at 32 bits. Shifting right by 20 keeps the top 12
    // bits, so each value lies in 0 to 4095 and fits the image's 12 bits stored; the fixed seed
    // gives the same picture in every run.
    for (auto& v : noise.values) v = (seed = seed * 1103515245u + 12345u) >> 20;
    auto ds = make_image_dataset(noise);
    ds->putAndInsertString(DCM_PatientName, "DOE^JANE");
    // A fixed date and time make repeated conversions of this file produce the same output names,
    // so the later runs aim at files that already exist.
    ds->putAndInsertString(DCM_StudyDate, "20240101");
    ds->putAndInsertString(DCM_StudyTime, "101500");
    const fs::path src = write(*ds, "full.dcm");
    const ConversionResult good = DicomConverter().convert(src);
    ASSERT_EQ(good.status, "ok") << good.message;
    const std::string jpg_before = file_bytes(*good.jpg), pdf_before = file_bytes(*good.pdf);
    // Both outputs must be larger than the limit used below, or the limited conversions would
    // succeed and prove nothing.
    ASSERT_GT(jpg_before.size(), 1024u);
    ASSERT_GT(pdf_before.size(), 1024u);

    // The same file again, and a new one, while every file is limited to 1 KiB.
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.999");
    // Written before the limit applies. Its changed instance UID gives it an output name of its
    // own, which covers the case where no earlier file exists.
    const fs::path other = write(*ds, "other.dcm");
    ConversionResult again, fresh, pdf_only;
    {
        // Lives only to the end of this block, so the tools and writes after it run without the
        // limit. The settings written inside the block fall under it as well and have to fit into
        // 1 KiB.
        FileSizeLimit limit(1024);
        again = DicomConverter().convert(src);
        fresh = DicomConverter().convert(other);
        // With JPG output off the PDF step is the one that fails.
        write_settings(false, true);
        pdf_only = DicomConverter().convert(src);
    }
    for (const ConversionResult* r : {&again, &fresh, &pdf_only}) {
        EXPECT_EQ(r->status, "error");
        EXPECT_NE(r->message.find("Cannot write "), std::string::npos) << r->message;
        // The system's own text for EFBIG can only arrive because FileSizeLimit ignores SIGXFSZ;
        // otherwise the signal would end the process at the first oversized write.
        EXPECT_NE(r->message.find(std::strerror(EFBIG)), std::string::npos) << r->message;
    }
    EXPECT_NE(pdf_only.message.find(".pdf"), std::string::npos) << pdf_only.message;
    // Compared inside EXPECT_TRUE so that a mismatch does not print both binary files.
    EXPECT_TRUE(file_bytes(*good.jpg) == jpg_before);
    EXPECT_TRUE(file_bytes(*good.pdf) == pdf_before);
    EXPECT_EQ(qpdf_problems(*good.pdf), "");
    const std::vector<std::string> only_jpg{fs::path(*good.jpg).filename().string()};
    const std::vector<std::string> only_pdf{fs::path(*good.pdf).filename().string()};
    // Exactly one name per folder shows two things: the failed runs left no temporary file behind,
    // and the new input left no output under its own name.
    EXPECT_EQ(names_in(images_), only_jpg);
    EXPECT_EQ(names_in(pdfs_), only_pdf);

    // Space again: the rewrite replaces the files whole.
    write_settings(true, true);
    const ConversionResult after = DicomConverter().convert(src);
    ASSERT_EQ(after.status, "ok") << after.message;
    // Expects byte-identical PDFs from the same input, so anything that varies between runs, such
    // as a creation time, would break this line.
    EXPECT_TRUE(file_bytes(*after.pdf) == pdf_before);
    EXPECT_EQ(names_in(pdfs_), only_pdf);
}

// An RGB ramp (interleaved), as colour modalities and print clients send it.
ImageSpec rgb_ramp(std::uint16_t rows, std::uint16_t columns) {
    ImageSpec s;
    s.rows = rows;
    s.columns = columns;
    s.samples = 3;
    s.bits_allocated = s.bits_stored = 8;
    s.photometric = "RGB";
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) s.values.insert(s.values.end(), {r * 5, c * 6, 255 - r});
    return s;
}

// The same pixels in every transfer syntax DCMTK can decode here give the same outputs.
TEST_F(ConverterTest, TransferSyntaxes) {
    struct Case {
        const char* name;
        std::vector<std::string> tool;  // program and options; input and output are appended
        std::uint16_t bits;
        bool lossless;
        bool part10 = true;
        bool colour = false;
    };
    // Order matters: the first uncompressed file with a header for each depth and colour becomes
    // the reference for the rows after it. That is the first row for 12 bits, "8-bit" for grey 8
    // bits and "RGB" for colour.
    const Case cases[] = {
        {"explicit little endian", {}, 12, true},
        {"without file header (implicit VR)", {}, 12, true, false},
        {"implicit little endian", {"dcmconv", "+ti"}, 12, true},
        {"explicit big endian", {"dcmconv", "+tb"}, 12, true},
        {"deflated", {"dcmconv", "+td"}, 12, true},
        {"RLE", {"dcmcrle"}, 12, true},
        {"JPEG lossless", {"dcmcjpeg", "+el"}, 12, true},
        {"JPEG lossless SV1", {"dcmcjpeg", "+e1"}, 12, true},
        {"JPEG-LS lossless", {"dcmcjpls", "+el"}, 12, true},
        {"JPEG-LS near-lossless", {"dcmcjpls", "+en"}, 12, false},
        {"JPEG extended", {"dcmcjpeg", "+ee"}, 12, false},
        {"8-bit", {}, 8, true},
        {"JPEG baseline", {"dcmcjpeg", "+eb"}, 8, false},
        {"JPEG lossless 8-bit", {"dcmcjpeg", "+el"}, 8, true},
        {"RLE 8-bit", {"dcmcrle"}, 8, true},
        {"explicit big endian 8-bit", {"dcmconv", "+tb"}, 8, true},
        {"implicit little endian 8-bit", {"dcmconv", "+ti"}, 8, true},
        {"RGB", {}, 8, true, true, true},
        {"RGB explicit big endian", {"dcmconv", "+tb"}, 8, true, true, true},
        {"RGB RLE", {"dcmcrle"}, 8, true, true, true},
        {"RGB JPEG lossless", {"dcmcjpeg", "+el"}, 8, true, true, true},
        {"RGB JPEG-LS lossless", {"dcmcjpls", "+el"}, 8, true, true, true},
        {"RGB JPEG baseline", {"dcmcjpeg", "+eb"}, 8, false, true, true},
    };
    std::map<std::pair<int, bool>, DecodedJpeg> reference;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ds = make_image_dataset(c.colour ? rgb_ramp(48, 40) : ramp_image(48, 40, c.bits));
        const fs::path plain = dir_ / (std::string("plain_") + std::to_string(c.bits) +
                                       (c.colour ? "_rgb" : "") + ".dcm");
        // A bare data set is written as implicit little endian, DICOM's default transfer syntax.
        save_dicom(*ds, plain, c.part10 ? EXS_LittleEndianExplicit : EXS_LittleEndianImplicit,
                   c.part10);
        fs::path src = plain;
        if (!c.tool.empty()) {
            src = dir_ / "coded.dcm";
            std::vector<std::string> argv = c.tool;
            argv.push_back(plain.string());
            argv.push_back(src.string());
            const auto run = run_tool(argv);
            // A tool that failed would leave no coded file, or the one from an earlier case, so
            // the test stops here.
            ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        }
        const ConversionResult r = DicomConverter().convert(src);
        ASSERT_EQ(r.status, "ok") << r.message;
        const DecodedJpeg jpg = read_jpeg(*r.jpg);
        EXPECT_EQ(jpg.width, 40u);
        EXPECT_EQ(jpg.height, 48u);
        expect_page(*r.pdf, 40, 48);
        const std::pair<int, bool> key{c.bits, c.colour};
        // The case without a file header is also uncompressed but is left out, so it gets compared
        // with the reference instead of replacing it.
        if (c.tool.empty() && c.part10) reference[key] = jpg;
        if (c.lossless && reference.count(key)) {
            // Both sides went through the same JPEG encoding, so equal decoded input must give
            // equal pixels here, even though the JPG output itself is lossy.
            EXPECT_EQ(jpg.pixels, reference[key].pixels)
                << "decoded pixels differ from the uncompressed file";
        } else if (reference.count(key)) {
            // Lossy: close to the uncompressed image on average, not merely the right size.
            const auto& want = reference[key].pixels;
            // The loop below indexes both buffers with one counter, so the sizes have to match
            // first.
            ASSERT_EQ(jpg.pixels.size(), want.size());
            double diff = 0;
            for (std::size_t i = 0; i < want.size(); ++i) diff += std::abs(jpg.pixels[i] - want[i]);
            // The mean difference per colour value, on the scale of 0 to 255. An image of the
            // right size with wrong content or swapped channels would normally lie well above 12.
            EXPECT_LT(diff / double(want.size()), 12.0);
        }
    }
}

TEST_F(ConverterTest, PlanarColourImageBoxConverts) {
    ImageSpec s;
    s.rows = 16;
    s.columns = 24;
    s.samples = 3;
    s.bits_allocated = s.bits_stored = 8;
    s.planar = true;
    s.photometric = "RGB";
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 24; ++c) s.values.insert(s.values.end(), {255, 0, c < 12 ? 0 : 255});
    auto ds = image_box_dataset(s, DCM_BasicColorImageSequence);
    const ConversionResult r = DicomConverter().convert(write(*ds, "colour.dcm"));
    ASSERT_EQ(r.status, "ok") << r.message;
    const DecodedJpeg jpg = read_jpeg(*r.jpg);
    ASSERT_EQ(jpg.width, 24u);
    // Addresses a pixel in row 8: x = 2 gives (8 * 24 + 2) * 3 = 582. Columns 2 and 21 lie in
    // 8-pixel JPEG blocks of one colour (0 to 7 and 16 to 23); the colour edge at column 12
    // disturbs only the block between them.
    const auto px = [&](int x) { return &jpg.pixels[(8 * 24 + x) * 3]; };
    EXPECT_GT(px(2)[0], 240);  // red on the left
    EXPECT_LT(px(2)[2], 15);
    EXPECT_GT(px(21)[0], 240);  // magenta on the right
    EXPECT_GT(px(21)[2], 240);
    EXPECT_LT(px(21)[1], 15);
    expect_page(*r.pdf, 24, 16);
}

// A film one pixel high and 65535 wide is a legal DICOM image but more than JPEG can hold.
// libjpeg's failure comes back as the conversion's message instead of ending the process.
TEST_F(ConverterTest, JpegLimitsFailTheConversionWithLibjpegsText) {
    // 65535 is the largest value the 16-bit Columns attribute can hold.
    ImageSpec s = ramp_image(1, 65535, 8);
    auto ds = make_image_dataset(s);
    const fs::path src = write(*ds, "wide.dcm");
    const ConversionResult r = DicomConverter().convert(src);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.message, "JPEG encoding failed: Maximum supported image dimension is 65500 pixels");
    // PDF output is switched on here too, yet no PDF is reported: a failed JPEG step fails the
    // conversion as a whole.
    EXPECT_FALSE(r.jpg || r.pdf);

    write_settings(false, true);  // the PDF has no such limit
    const ConversionResult pdf_only = DicomConverter().convert(src);
    ASSERT_EQ(pdf_only.status, "ok") << pdf_only.message;
    // The image keeps all its 65535 columns in the PDF; it is placed on the page without being
    // reduced.
    expect_page(*pdf_only.pdf, 65535, 1);
}

}  // namespace
}  // namespace zovik
