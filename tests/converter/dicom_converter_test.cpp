// Whole conversions: files on disk in, JPG and PDF files out, checked with their own readers.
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
#include "converter_test_support.h"
#include "runtime/clock.h"
#include "runtime/config.h"
#include "runtime/constants.h"
#include "test_support.h"

namespace zovik {
namespace {
namespace fs = std::filesystem;
using namespace zovik::testing;

constexpr const char* kUid = "1.2.826.0.1.3680043.2.1125.1.123456789012";

class ConverterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fresh_dir("conv");
        images_ = dir_ / "image";
        pdfs_ = dir_ / "pdf";
        write_settings(true, true);
    }
    void write_settings(bool jpg, bool pdf, int quality = 95) {
        ConfigManager cm;
        ASSERT_TRUE(cm.update({{"images_directory", images_.string()},
                               {"pdfs_directory", pdfs_.string()},
                               {"save_jpg_enabled", jpg},
                               {"save_pdf_enabled", pdf},
                               {"jpg_quality", quality}}));
    }
    static std::size_t files_in(const fs::path& d) {
        if (!fs::exists(d)) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(d), fs::directory_iterator()));
    }
    fs::path write(DcmDataset& ds, const std::string& name,
                   E_TransferSyntax xfer = EXS_LittleEndianExplicit, bool part10 = true) {
        const fs::path p = dir_ / name;
        save_dicom(ds, p, xfer, part10);
        return p;
    }
    fs::path dir_, images_, pdfs_;
};

// The layout of an image box file: class, instance and the grayscale image sequence item.
std::unique_ptr<DcmDataset> image_box_dataset(const ImageSpec& spec,
                                              DcmTagKey seq = DCM_BasicGrayscaleImageSequence) {
    auto ds = std::make_unique<DcmDataset>();
    ds->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.1.4");
    ds->putAndInsertString(DCM_SOPInstanceUID, kUid);
    ds->putAndInsertUint16(DCM_ImageBoxPosition, 1);
    DcmItem* item = nullptr;
    ds->findOrCreateSequenceItem(seq, item, 0);
    put_image(*item, spec);
    return ds;
}

void expect_page(const fs::path& pdf, std::size_t width, std::size_t height) {
    EXPECT_EQ(qpdf_problems(pdf), "");
    const std::string info = pdf_info(pdf);
    EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
    EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
    const auto images = pdf_images(pdf);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].width, width);
    EXPECT_EQ(images[0].height, height);
    EXPECT_EQ(images[0].color, "rgb");
    EXPECT_EQ(images[0].encoding, "image");  // Flate-compressed pixels, not "jpeg"
}

// Seconds since local midnight of an HHMMSS text.
int seconds_of_day(const std::string& hhmmss) {
    return std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(2, 2)) * 60 +
           std::stoi(hhmmss.substr(4, 2));
}

TEST_F(ConverterTest, ImageBoxFileBecomesJpgAndPdfNamedFromUnknownTodayAndUid) {
    // Today's date and the current time are local: hours away from UTC here.
    const test::ScopedTimeZone zone(test::ZONE_EAST);
    auto ds = image_box_dataset(ramp_image(40, 30));
    const TimePoint before = system_clock().now();
    const fs::path src = write(*ds, "print_20240101_101500_000001_UNKNOWN_123.dcm");
    DicomConverter conv;
    const ConversionResult r = conv.convert(src);
    const std::string today = timefmt::local(system_clock().now(), "%Y%m%d");
    ASSERT_EQ(r.status, "ok") << r.message;
    ASSERT_EQ(r.study_time.value_or("").size(), 6u);
    const int drift =
        seconds_of_day(*r.study_time) - seconds_of_day(timefmt::local(before, "%H%M%S"));
    EXPECT_TRUE((drift >= 0 && drift < 120) || drift < -86280) << *r.study_time;
    EXPECT_EQ(r.message, "Conversion completed");
    EXPECT_EQ(r.patient_id, "UNKNOWN");
    EXPECT_EQ(r.patient_name, "UNKNOWN");
    EXPECT_EQ(r.study_date, today);
    EXPECT_EQ(r.unique_id, "123456789012");
    ASSERT_TRUE(r.jpg && r.pdf);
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
        const ConversionResult r = DicomConverter().convert(write(*ds, "cs.dcm"));
        ASSERT_EQ(r.status, "ok") << r.message;
        const std::string jpg_name = fs::path(*r.jpg).filename().string();
        EXPECT_TRUE(jpg_name.starts_with(std::string(c.file_token) + "_")) << jpg_name;
        EXPECT_EQ(qpdf_problems(*r.pdf), "");
        EXPECT_NE(pdf_text(*r.pdf).find(c.header_text), std::string::npos) << pdf_text(*r.pdf);
    }
}

TEST_F(ConverterTest, OutputSwitches) {
    struct Case {
        bool jpg, pdf;
    };
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.jpg) + std::to_string(c.pdf));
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
    std::vector<int> out;
    for (int base : annex_k1) out.push_back(std::clamp((base * scale + 50) / 100, 1, 255));
    return out;
}

TEST_F(ConverterTest, SettingsFileChangesApplyToTheNextConversion) {
    DicomConverter conv;
    auto ds = make_image_dataset(ramp_image(4, 4));
    const fs::path src = write(*ds, "s.dcm");
    ASSERT_EQ(conv.convert(src).status, "ok");
    EXPECT_EQ(conv.jpg_quality(), 95);
    images_ = dir_ / "other_images";
    write_settings(true, false, 250);
    const ConversionResult r = conv.convert(src);
    ASSERT_EQ(r.status, "ok");
    EXPECT_EQ(fs::path(*r.jpg).parent_path(), images_);
    EXPECT_FALSE(r.pdf);
    EXPECT_EQ(conv.jpg_quality(), 100);
}

// The quality setting reaches the written file, not only the converter's field.
TEST_F(ConverterTest, TheWrittenJpgCarriesTheQualitySetting) {
    auto ds = make_image_dataset(ramp_image(16, 16));
    const fs::path src = write(*ds, "q.dcm");
    const struct { int setting, written; } cases[] = {{95, 95}, {60, 60}, {10, 10}, {250, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        write_settings(true, false, c.setting);
        const ConversionResult r = DicomConverter().convert(src);
        ASSERT_EQ(r.status, "ok") << r.message;
        EXPECT_EQ(read_jpeg(*r.jpg).luminance_table, luminance_table(c.written));
    }
}

TEST_F(ConverterTest, BadFilesFailWithTheirTextAndWriteNothing) {
    auto good = make_image_dataset(ramp_image(64, 64));
    good->putAndInsertString(DCM_PatientID, "P1");
    const fs::path full = write(*good, "full.dcm");

    std::ifstream in(full, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const fs::path truncated = dir_ / "truncated.dcm";
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const fs::path text = dir_ / "notes.dcm";
    std::ofstream(text) << "this is not a DICOM file, just some words";

    auto nopix = make_image_dataset(ramp_image(4, 4));
    nopix->findAndDeleteElement(DCM_PixelData);
    const fs::path no_pixels = write(*nopix, "nopix.dcm");

    // Encapsulated pixel data in a syntax without a decoder here: JPEG 2000.
    auto j2k = make_image_dataset(ramp_image(4, 4));
    {
        auto* pixseq = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
        pixseq->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));  // empty offset table
        auto* fragment = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
        const Uint8 garbage[8] = {0xFF, 0x4F, 0xFF, 0x51, 1, 2, 3, 4};
        fragment->putUint8Array(garbage, 8);
        pixseq->insert(fragment);
        auto* pixel_data = new DcmPixelData(DcmTag(DCM_PixelData, EVR_OB));
        pixel_data->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, nullptr, pixseq);
        j2k->insert(pixel_data, true);
    }
    const fs::path jpeg2000 = write(*j2k, "j2k.dcm", EXS_JPEG2000LosslessOnly);

    const struct {
        fs::path file;
        const char* message_start;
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
        EXPECT_EQ(files_in(images_) + files_in(pdfs_), 0u);
    }
    const ConversionResult j = DicomConverter().convert(jpeg2000);
    EXPECT_NE(j.message.find("Underlying error: "), std::string::npos) << j.message;
    EXPECT_NE(j.message.find("JPEG 2000"), std::string::npos) << j.message;
}

TEST_F(ConverterTest, AnOutputFolderThatCannotBeWrittenFailsTheConversion) {
    const fs::path first = dir_ / "first_images";
    DicomConverter conv(
        Json{{"images_directory", first.string()}, {"pdfs_directory", pdfs_.string()}});
    std::ofstream(dir_ / "blocker") << "a file where the folder should be";
    images_ = dir_ / "blocker" / "image";
    write_settings(true, true);  // the refresh fails: the previous folders stay in use
    auto ds = make_image_dataset(ramp_image(4, 4));
    const fs::path src = write(*ds, "x.dcm");
    fs::remove_all(first);
    std::ofstream(first) << "now the old folder is a file too";
    const ConversionResult r = conv.convert(src);
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.jpg);
    EXPECT_FALSE(r.pdf);
    EXPECT_EQ(conv.images_dir(), first.string());
}

TEST_F(ConverterTest, APdfFailureKeepsTheJpgAlreadyWritten) {
    DicomConverter conv(
        Json{{"images_directory", images_.string()}, {"pdfs_directory", pdfs_.string()}});
    auto ds = make_image_dataset(ramp_image(4, 4));
    const fs::path src = write(*ds, "y.dcm");
    fs::remove_all(pdfs_);
    std::ofstream(pdfs_) << "the PDF folder is a file";
    const ConversionResult r = conv.convert(src);
    EXPECT_EQ(r.status, "error");
    ASSERT_TRUE(r.jpg);
    EXPECT_TRUE(fs::exists(*r.jpg));
    EXPECT_FALSE(r.pdf);
    EXPECT_NE(r.message.find(pdfs_.string()), std::string::npos) << r.message;
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ConverterTest, AFullDiskLeavesEarlierOutputsWholeAndNoPartialFile) {
    ImageSpec noise = ramp_image(64, 64);
    std::uint32_t seed = 12345;  // noise compresses badly: both outputs pass the limit below
    for (auto& v : noise.values) v = (seed = seed * 1103515245u + 12345u) >> 20;
    auto ds = make_image_dataset(noise);
    ds->putAndInsertString(DCM_PatientName, "DOE^JANE");
    ds->putAndInsertString(DCM_StudyDate, "20240101");
    ds->putAndInsertString(DCM_StudyTime, "101500");
    const fs::path src = write(*ds, "full.dcm");
    const ConversionResult good = DicomConverter().convert(src);
    ASSERT_EQ(good.status, "ok") << good.message;
    const std::string jpg_before = file_bytes(*good.jpg), pdf_before = file_bytes(*good.pdf);
    ASSERT_GT(jpg_before.size(), 1024u);
    ASSERT_GT(pdf_before.size(), 1024u);

    // The same file again, and a new one, while every file is limited to 1 KiB.
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.999");
    const fs::path other = write(*ds, "other.dcm");
    ConversionResult again, fresh, pdf_only;
    {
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
        EXPECT_NE(r->message.find(std::strerror(EFBIG)), std::string::npos) << r->message;
    }
    EXPECT_NE(pdf_only.message.find(".pdf"), std::string::npos) << pdf_only.message;
    EXPECT_TRUE(file_bytes(*good.jpg) == jpg_before);
    EXPECT_TRUE(file_bytes(*good.pdf) == pdf_before);
    EXPECT_EQ(qpdf_problems(*good.pdf), "");
    const std::vector<std::string> only_jpg{fs::path(*good.jpg).filename().string()};
    const std::vector<std::string> only_pdf{fs::path(*good.pdf).filename().string()};
    EXPECT_EQ(names_in(images_), only_jpg);
    EXPECT_EQ(names_in(pdfs_), only_pdf);

    // Space again: the rewrite replaces the files whole.
    write_settings(true, true);
    const ConversionResult after = DicomConverter().convert(src);
    ASSERT_EQ(after.status, "ok") << after.message;
    EXPECT_TRUE(file_bytes(*after.pdf) == pdf_before);
    EXPECT_EQ(names_in(pdfs_), only_pdf);
}

TEST_F(ConverterTest, ALongArabicNameConvertsAndItsFileNamesFit) {
    std::string group;
    for (int i = 0; i < 64; ++i) group += i % 2 ? "ب" : "ع";
    auto ds = make_image_dataset(ramp_image(8, 8));
    ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    ds->putAndInsertString(DCM_PatientName, (group + "=" + group + "=" + group).c_str());
    ds->putAndInsertString(DCM_StudyDate, "20240101");
    ds->putAndInsertString(DCM_StudyTime, "101500");
    const ConversionResult r = DicomConverter().convert(write(*ds, "long.dcm"));
    ASSERT_EQ(r.status, "ok") << r.message;
    for (const fs::path& out : {fs::path(*r.jpg), fs::path(*r.pdf)}) {
        const std::string name = out.filename().string();
        EXPECT_LE(name.size(), 210u) << name;
        EXPECT_TRUE(name.starts_with(group + "_")) << name;
        EXPECT_TRUE(name.ends_with("_20240101_101500_123456789012" + out.extension().string()))
            << name;
        EXPECT_TRUE(fs::is_regular_file(out));
    }
    EXPECT_EQ(r.patient_name, _dicom_person_name(group + "=" + group + "=" + group));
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
        save_dicom(*ds, plain, c.part10 ? EXS_LittleEndianExplicit : EXS_LittleEndianImplicit,
                   c.part10);
        fs::path src = plain;
        if (!c.tool.empty()) {
            src = dir_ / "coded.dcm";
            std::vector<std::string> argv = c.tool;
            argv.push_back(plain.string());
            argv.push_back(src.string());
            const auto run = run_tool(argv);
            ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        }
        const ConversionResult r = DicomConverter().convert(src);
        ASSERT_EQ(r.status, "ok") << r.message;
        const DecodedJpeg jpg = read_jpeg(*r.jpg);
        EXPECT_EQ(jpg.width, 40u);
        EXPECT_EQ(jpg.height, 48u);
        expect_page(*r.pdf, 40, 48);
        const std::pair<int, bool> key{c.bits, c.colour};
        if (c.tool.empty() && c.part10) reference[key] = jpg;
        if (c.lossless && reference.count(key)) {
            EXPECT_EQ(jpg.pixels, reference[key].pixels)
                << "decoded pixels differ from the uncompressed file";
        } else if (reference.count(key)) {
            // Lossy: close to the uncompressed image on average, not merely the right size.
            const auto& want = reference[key].pixels;
            ASSERT_EQ(jpg.pixels.size(), want.size());
            double diff = 0;
            for (std::size_t i = 0; i < want.size(); ++i) diff += std::abs(jpg.pixels[i] - want[i]);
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
    ImageSpec s = ramp_image(1, 65535, 8);
    auto ds = make_image_dataset(s);
    const fs::path src = write(*ds, "wide.dcm");
    const ConversionResult r = DicomConverter().convert(src);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.message, "JPEG encoding failed: Maximum supported image dimension is 65500 pixels");
    EXPECT_FALSE(r.jpg || r.pdf);

    write_settings(false, true);  // the PDF has no such limit
    const ConversionResult pdf_only = DicomConverter().convert(src);
    ASSERT_EQ(pdf_only.status, "ok") << pdf_only.message;
    expect_page(*pdf_only.pdf, 65535, 1);
}

TEST_F(ConverterTest, SmallImageIsEnlargedAndCentredOnThePage) {
    auto ds = make_image_dataset(ramp_image(100, 100, 8));
    const ConversionResult r = DicomConverter().convert(write(*ds, "small.dcm"));
    ASSERT_EQ(r.status, "ok") << r.message;
    std::ifstream in(*r.pdf, std::ios::binary);
    const std::string pdf((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(pdf.find("q 523.2756 0 0 523.2756 36 153.3071 cm /Im1 Do Q"), std::string::npos);
}

}  // namespace
}  // namespace zovik
