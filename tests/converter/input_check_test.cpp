// Files whose structure would overflow DCMTK's recursive reader are refused before it reads them.
#include "converter/input_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "converter/dicom_converter.h"
#include "converter_test_support.h"
#include "dicom_bytes.h"
#include "runtime/config.h"
#include "runtime/text.h"

namespace zovik {
namespace {
namespace fs = std::filesystem;
namespace b = zovik::test::bytes;

// Negative window bits make zlib emit a bare deflate stream with no header or checksum, which is
// the form the deflated DICOM transfer syntax stores.
std::string raw_deflate(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound covers the worst case for this input, so a single deflate call with Z_FINISH has
    // room to complete. The string is cut to the real length afterwards.
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class InputCheckTest : public ::testing::Test {
  protected:
    // The folders are saved in the settings, so the converters that the tests build without
    // arguments write below this test's own directory.
    void SetUp() override {
        dir_ = testing::fresh_dir("input_check");
        ConfigManager cm;
        ASSERT_TRUE(cm.update({{"images_directory", (dir_ / "image").string()},
                               {"pdfs_directory", (dir_ / "pdf").string()}}));
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir_;
};

// The image box layout of a print, with the nesting inside the image item.
std::string image_box(int depth) {
    // The elements are joined in ascending tag order, as a data set requires. The nesting sits
    // inside the item that holds the image, so a reader cannot reach the end of the picture
    // without passing it.
    return b::short_element(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.1.4") +
           b::short_element(0x0008, 0x0018, "UI", "1.2.3.4.5.6") +
           b::grayscale_image_sequence(b::nested_sequences(depth));
}

// Covers a file with the usual preamble and header, a bare data set without them, and a compressed
// one whose depth shows only after inflating.
TEST_F(InputCheckTest, DeeplyNestedFilesAreRefusedBeforeParsingAndWriteNothing) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"deep_6000.dcm", b::part10(image_box(6000))},
        {"deep_100000_bare.dcm", image_box(100000)},
        {"deep_deflated.dcm", b::part10(raw_deflate(image_box(100000)), "1.2.840.10008.1.2.1.99")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write(c.name, c.bytes);
        const auto refused = check_dicom_file(file);
        // This has to be an ASSERT: if the check let the file through, the test stops here instead
        // of sending the deep nesting into the recursive parser below.
        ASSERT_TRUE(refused.has_value());
        EXPECT_NE(refused->find("nested deeper than 64 levels"), std::string::npos) << *refused;

        const ConversionResult r = DicomConverter().convert(file);
        EXPECT_EQ(r.status, "error");
        EXPECT_TRUE(r.message.starts_with(std::string("Refused ") + c.name)) << r.message;
        EXPECT_FALSE(r.jpg || r.pdf);
        EXPECT_TRUE(fs::exists(file));
    }
}

// Guards against refusing too much: 20 levels stay below the limit of 64, and the compressed file
// with 3 levels shows that compression alone is no reason for refusal.
TEST_F(InputCheckTest, NestingWithinTheLimitStillConverts) {
    const fs::path shallow = write("shallow.dcm", b::part10(image_box(20)));
    EXPECT_FALSE(check_dicom_file(shallow).has_value());
    const ConversionResult r = DicomConverter().convert(shallow);
    EXPECT_EQ(r.status, "ok") << r.message;
    ASSERT_TRUE(r.jpg.has_value());
    EXPECT_TRUE(fs::exists(text::to_path(*r.jpg)));

    const fs::path deflated =
        write("deflated.dcm", b::part10(raw_deflate(image_box(3)), "1.2.840.10008.1.2.1.99"));
    EXPECT_FALSE(check_dicom_file(deflated).has_value());
    EXPECT_EQ(DicomConverter().convert(deflated).status, "ok");
}

}  // namespace
}  // namespace zovik
