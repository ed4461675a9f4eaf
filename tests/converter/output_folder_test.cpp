// An output folder that cannot be created never stops conversions: the default folder serves.
#include <gtest/gtest.h>

#include <fstream>

#include "converter/dicom_converter.h"
#include "converter_test_support.h"
#include "runtime/config.h"
#include "runtime/constants.h"
#include "runtime/text.h"

namespace zovik {
namespace {
namespace fs = std::filesystem;
using namespace zovik::testing;

TEST(OutputFolderFallback, UnavailableFolderGivesTheDefaultForTheRun) {
    const fs::path dir = fresh_dir("unavailable");
    std::ofstream(dir / "a_file") << "a file where a folder would have to be";
    const std::string unavailable = (dir / "a_file" / "image").string();
    const fs::path pdfs = dir / "pdf";
    ConfigManager cm;
    cm.update({{"images_directory", unavailable}, {"pdfs_directory", pdfs.string()}});

    DicomConverter conv(cm.settings);
    EXPECT_EQ(conv.images_dir(), paths().IMAGES_FOLDER);
    EXPECT_EQ(conv.pdfs_dir(), pdfs.string());
    auto ds = make_image_dataset(ramp_image(4, 4));
    const fs::path src = dir / "x.dcm";
    save_dicom(*ds, src);
    // Every conversion reads the settings again; they still name the unavailable folder.
    const ConversionResult r = conv.convert(src);
    EXPECT_EQ(r.status, "ok") << r.message;
    ASSERT_TRUE(r.jpg);
    EXPECT_EQ(text::to_path(*r.jpg).parent_path(),
              text::to_path(paths().IMAGES_FOLDER).parent_path());
    ASSERT_TRUE(r.pdf);
    EXPECT_EQ(text::to_path(*r.pdf).parent_path(), pdfs);
}

}  // namespace
}  // namespace zovik
