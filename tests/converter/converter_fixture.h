/*
 * Gives each test a folder of its own and points the stored settings at two subfolders of it
 * before the test body runs. A test writes its input with write(), converts it and looks at the
 * results below images_ and pdfs_; it may call write_settings() again in between to change which
 * outputs are made.
 */
#pragma once
// The fixture of the whole-conversion tests: a fresh folder per test with its own image and PDF
// output folders in the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "converter_test_support.h"
#include "runtime/config.h"

namespace zovik {

inline constexpr const char* kUid = "1.2.826.0.1.3680043.2.1125.1.123456789012";

class ConverterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::fresh_dir("conv");
        images_ = dir_ / "image";
        pdfs_ = dir_ / "pdf";
        write_settings(true, true);
    }
    void write_settings(bool jpg, bool pdf, int quality = 95) {
        ConfigManager cm;
        // Called from SetUp, a failure here keeps the test body from running; called from a test,
        // it only ends this helper.
        ASSERT_TRUE(cm.update({{"images_directory", images_.string()},
                               {"pdfs_directory", pdfs_.string()},
                               {"save_jpg_enabled", jpg},
                               {"save_pdf_enabled", pdf},
                               {"jpg_quality", quality}}));
    }
    static std::size_t files_in(const std::filesystem::path& d) {
        // directory_iterator throws on a missing folder, so that case counts as no files.
        if (!std::filesystem::exists(d)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(d),
                                                      std::filesystem::directory_iterator()));
    }
    std::filesystem::path write(DcmDataset& ds, const std::string& name,
                                E_TransferSyntax xfer = EXS_LittleEndianExplicit,
                                bool part10 = true) {
        const std::filesystem::path p = dir_ / name;
        testing::save_dicom(ds, p, xfer, part10);
        return p;
    }
    std::filesystem::path dir_, images_, pdfs_;
};

}  // namespace zovik
