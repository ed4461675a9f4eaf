// Every test of this executable runs with HOME and TMPDIR in a fresh temporary folder, so the
// data locations never touch the developer's own data folder.
#include "platform/env.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class TempHome final : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<zovik::test::TempDir>();
        std::filesystem::create_directories(dir_->path() / "home");
        std::filesystem::create_directories(dir_->path() / "tmp");
        zovik::test::use_private_home(dir_->path() / "home", dir_->path() / "tmp");
        zovik::platform::set_env("LOCALAPPDATA",
                                 (dir_->path() / "home" / "AppData" / "Local").string());
        zovik::platform::set_env("ZOVIK_DEV_LAUNCH", "");
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<zovik::test::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const g_temp_home = ::testing::AddGlobalTestEnvironment(new TempHome);

}  // namespace
