/*
 * Checks which data, log, IPC, image and temporary folders the gateway picks for a given set of
 * location inputs. The fixture builds those inputs under a temporary folder, a test changes the
 * fields it is about, and resolve_data_locations turns them into a full set of paths, creating the
 * data folders on disk as it goes. The last test takes its inputs from platform_location_inputs
 * instead, which reads the process environment, so it has to clear the variable it sets.
 */
#include "runtime/constants.h"

#include "build_dirs.h"
#include "platform/env.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace zovik {
namespace {

namespace fs = std::filesystem;

class LocationsTest : public ::testing::Test {
protected:
    // Of these folders only the system temporary one is created here. Any folder found under home
    // afterwards was therefore made by resolve_data_locations.
    LocationInputs inputs() const {
        LocationInputs in;
        in.app_root = dir_.path() / "app";
        in.home = dir_.path() / "home";
        in.system_temp = dir_.path() / "tmp";
        fs::create_directories(in.system_temp);
        return in;
    }
    test::TempDir dir_;
};

TEST_F(LocationsTest, PerUserDataFolderWithPrivateLogsAndIpc) {
    const DataLocations loc = resolve_data_locations(inputs());
    const fs::path data = dir_.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
    EXPECT_EQ(loc.DATA_DIR, data);
    EXPECT_EQ(loc.APP_ROOT, dir_.path() / "app");
#ifdef _WIN32
    EXPECT_EQ(loc.TEMP_FOLDER, dir_.path() / "tmp" / "zovik_dicom_gateway");
#else
    // The effective user id ends the name, so two users of one temporary folder get different
    // folders; user 1000 gets zovik_dicom_gateway-1000.
    EXPECT_EQ(loc.TEMP_FOLDER, dir_.path() / "tmp" / ("zovik_dicom_gateway-" + std::to_string(::geteuid())));
    EXPECT_TRUE(fs::is_directory(loc.TEMP_FOLDER));
#endif
    EXPECT_EQ(loc.DATA_DIR_PROBLEM, "");
    // The three Dicom folders are texts that end with a separator, so a file name can be appended
    // directly. OUTPUT_DIRECTORY has no such ending.
    EXPECT_EQ(loc.DICOM_ROOT, (data / "Dicom").string() + test::SEPARATOR);
    EXPECT_EQ(loc.IMAGES_FOLDER, (data / "Dicom" / "image").string() + test::SEPARATOR);
    EXPECT_EQ(loc.PDFS_FOLDER, (data / "Dicom" / "pdf").string() + test::SEPARATOR);
    EXPECT_EQ(loc.OUTPUT_DIRECTORY, (data / "output").string());
    EXPECT_EQ(loc.SETTINGS_FILE_PATH, data / "settings.json");
    EXPECT_EQ(loc.DATABASE_PATH, data / "contacts.db");
    EXPECT_EQ(loc.JOBS_DATABASE_PATH, data / "jobs.db");
    EXPECT_EQ(loc.WHATSAPP_SESSION_DIR, data / "whatsapp_session");
    EXPECT_EQ(loc.WHATSAPP_QR_PATH, data / "whatsapp_qr.png");
    EXPECT_TRUE(loc.WHATSAPP_QR_PATH.is_absolute());
    for (const fs::path& dir : {data, loc.LOG_DIR, loc.IPC_DIR}) {
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        // Windows folders have no mode bits: the profile's inherited access rules keep them
        // private.
        if (!platform::is_windows()) {
            // The comparison is for equality with mode 0700, so a single group or other bit fails
            // it.
            EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
        }
    }
    EXPECT_EQ(loc.LOG_DIR, data / "logs");
    EXPECT_EQ(loc.IPC_DIR, data / "ipc");
}

TEST_F(LocationsTest, FallsBackToTheTemporaryFolderWhenTheDataFolderCannotBeMade) {
    LocationInputs in = inputs();
    // A regular file in place of the home folder makes creating folders below it fail for every
    // user, even root, whom permission bits would not stop.
    test::write_file(dir_.path() / "home", "a file where the home folder should be");
    const DataLocations loc = resolve_data_locations(in);
    EXPECT_EQ(loc.DATA_DIR, in.system_temp / "zovik_dicom_gateway_data");
    EXPECT_TRUE(fs::is_directory(loc.DATA_DIR));
    EXPECT_EQ(loc.DATA_DIR_PROBLEM, "");
    EXPECT_EQ(loc.SETTINGS_FILE_PATH, loc.DATA_DIR / "settings.json");
    EXPECT_EQ(loc.IMAGES_FOLDER, (loc.DATA_DIR / "Dicom" / "image").string() + test::SEPARATOR);
}

TEST_F(LocationsTest, DevelopmentLaunchUsesTheProjectDataFolder) {
    LocationInputs in = inputs();
    in.dev_project_root = dir_.path() / "project";
    const DataLocations loc = resolve_data_locations(in);
    EXPECT_EQ(loc.APP_ROOT, dir_.path() / "project");
    EXPECT_EQ(loc.DATA_DIR, dir_.path() / "project" / "data");
    EXPECT_TRUE(fs::is_directory(loc.DATA_DIR / "logs"));
}

TEST_F(LocationsTest, WindowsDataFolderAndTheDDrive) {
    LocationInputs in = inputs();
    in.windows = true;
    in.local_app_data = dir_.path() / "local";
    EXPECT_EQ(default_data_dir(in), dir_.path() / "local" / "ZOVIK DICOM Gateway");
    // Without a local application data folder the path is built from home instead.
    in.local_app_data.reset();
    EXPECT_EQ(default_data_dir(in), dir_.path() / "home" / "AppData" / "Local" / "ZOVIK DICOM Gateway");

    in.local_app_data = dir_.path() / "local";
    in.drive_d_exists = true;
    const DataLocations loc = resolve_data_locations(in);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(loc.DICOM_ROOT.rfind("D:\\Dicom", 0), 0u) << loc.DICOM_ROOT;
    EXPECT_EQ(loc.IMAGES_FOLDER.rfind("D:\\Dicom", 0), 0u) << loc.IMAGES_FOLDER;
    EXPECT_NE(loc.IMAGES_FOLDER.find("image"), std::string::npos);
    EXPECT_EQ(loc.OUTPUT_DIRECTORY.rfind("D:\\", 0), 0u) << loc.OUTPUT_DIRECTORY;
}

TEST(DevelopmentLaunch, OnlyWithTheSwitchAndFoundByWalkingUpToTheProject) {
    platform::set_env("ZOVIK_DEV_LAUNCH", "yes");
    EXPECT_FALSE(platform_location_inputs().dev_project_root.has_value());
    platform::set_env("ZOVIK_DEV_LAUNCH", "1");
    const auto root = platform_location_inputs().dev_project_root;
    // The switch is cleared before the first assertion on root, so a failing ASSERT cannot leave
    // it on for later tests.
    platform::set_env("ZOVIK_DEV_LAUNCH", "");
    const fs::path source = fs::weakly_canonical(test::source_dir());
    const fs::path binary = fs::weakly_canonical(test::binary_dir());
    // The added separator keeps a sibling folder from counting as inside: /work/app-build begins
    // with /work/app but not with /work/app/.
    const bool build_inside_source =
        binary.string().rfind(source.string() + test::SEPARATOR, 0) == 0;
    if (build_inside_source) {
        ASSERT_TRUE(root.has_value());
        EXPECT_EQ(fs::weakly_canonical(*root), source);
    } else {
        EXPECT_FALSE(root.has_value());
    }
}

}  // namespace
}  // namespace zovik
