// Print files hold patient images: the temp folder and its files are private to the user, and a
// long patient identifier never makes a name too long to write.
#include <gtest/gtest.h>

#include "dicom_scp/handlers.h"
#include "handlers_support.h"
#include "platform/env.h"

namespace zovik::scp::test {
namespace {

// The permission bits of `p`; Windows has none (the profile's inherited access rules keep its
// folders private), so there the test checks the names alone.
unsigned mode_of(const fs::path& p) {
    std::error_code ec;
    const auto status = fs::status(p, ec);
    EXPECT_FALSE(ec) << p;
    return static_cast<unsigned>(status.permissions() & fs::perms::all);
}
const bool has_modes = !platform::is_windows();

TEST(TempFiles, FolderAndFilesArePrivateAndLongIdentifiersAreCut) {
    clear_temp_folder();
    fs::create_directories(temp_folder());
    if (has_modes) fs::permissions(temp_folder(), fs::perms(0755));  // as earlier versions left it
    std::string supplementary;
    for (int i = 0; i < 64; ++i) supplementary += "\xF0\x9D\x90\x80";  // U+1D400, a letter
    const struct {
        std::string patient_id;
        std::string name_part;
    } cases[] = {
        {std::string(300, '7'), std::string(40, '7')},
        {supplementary, supplementary.substr(0, 160)},  // 40 of them, 4 bytes each
        {"SHORT", "SHORT"},
    };
    for (const auto& c : cases) {
        auto set = std::make_unique<DcmDataset>();
        set->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
        set->putAndInsertString(DCM_PatientID, c.patient_id.c_str());
        const fs::path written = _save_dataset_as_dicom(std::move(set), "MODALITY", "1.2.3.4");
        const std::string name = written.filename().string();
        EXPECT_NE(name.find("_" + c.name_part + "_"), std::string::npos) << name;
        EXPECT_LE(name.size(), 255u);
        ASSERT_TRUE(fs::is_regular_file(written)) << written;
        if (has_modes) {
            EXPECT_EQ(mode_of(written), 0600u) << name;
        }
    }
    if (has_modes) {
        EXPECT_EQ(mode_of(temp_folder()), 0700u);
    }
    clear_temp_folder();
}

}  // namespace
}  // namespace zovik::scp::test
