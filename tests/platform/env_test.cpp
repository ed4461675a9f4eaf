/*
 * Exercises the environment, folder and permission calls against the real process environment and
 * file system. The environment is shared by the whole process, so a test that changes a variable
 * first puts an EnvGuard on it, whose destructor brings the earlier state back even when an ASSERT
 * leaves the test early. The folder tests build their trees under dir_ of the TempDirTest fixture.
 */
#include "platform/env.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace zovik::platform;

namespace {

// Restores a variable when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(std::string name) : name_(std::move(name)), old_(get_env(name_)) {}
    ~EnvGuard() {
        if (old_) set_env(name_, *old_);
        else unset();
    }
    void unset() { unset_env(name_); }

private:
    // Must stay declared before old_: members are initialised in declaration order, and old_ is
    // read using name_.
    std::string name_;
    // Holds no value when the variable was not set at the start; the destructor then removes it.
    std::optional<std::string> old_;
};

}  // namespace

TEST(Env, SetAndGetRoundTripUtf8) {
    EnvGuard g("ZOVIK_PLATFORM_TEST_VAR");
    ASSERT_TRUE(set_env("ZOVIK_PLATFORM_TEST_VAR", "قيمة value"));
    EXPECT_EQ(get_env("ZOVIK_PLATFORM_TEST_VAR").value_or("?"), "قيمة value");
    g.unset();
    EXPECT_FALSE(get_env("ZOVIK_PLATFORM_TEST_VAR"));
}

TEST(Env, LocalAppDataFollowsTheVariableElseTheHome) {
    EnvGuard g("LOCALAPPDATA");
    ASSERT_TRUE(set_env("LOCALAPPDATA", "/some/where/Local"));
    EXPECT_EQ(local_app_data().value_or(""), std::filesystem::path("/some/where/Local"));
    g.unset();
    ASSERT_FALSE(home_dir().empty());
    EXPECT_EQ(local_app_data().value_or(""), home_dir() / "AppData" / "Local");
}

TEST(Env, ExecutablePathIsThisTestProgram) {
    auto exe = executable_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(std::filesystem::exists(exe));
    EXPECT_EQ(exe.stem().string(), "platform_unit_tests");
}

TEST(Env, TemporaryFolderExistsAndFollowsTheSystemSetting) {
    auto tmp = system_temp_dir();
    EXPECT_TRUE(std::filesystem::is_directory(tmp)) << tmp;
#ifndef _WIN32
    // The same call is repeated after the change, so an answer remembered from the first call
    // would fail here.
    EnvGuard g("TMPDIR");
    set_env("TMPDIR", "/var/tmp");
    EXPECT_EQ(system_temp_dir(), std::filesystem::path("/var/tmp"));
#endif
}

TEST(Env, SystemFacts) {
#ifdef _WIN32
    EXPECT_TRUE(is_windows());
    std::error_code ec;
    EXPECT_EQ(drive_d_exists(), std::filesystem::is_directory("D:\\", ec));
#else
    EXPECT_FALSE(is_windows());
    EXPECT_FALSE(drive_d_exists());
#endif
}

class PrivateDirs : public zovik::platform::test_support::TempDirTest {};

TEST_F(PrivateDirs, CreatesNestedFoldersAndAcceptsExisting) {
    auto d = dir_ / "a" / "b c" / "ملف";
    EXPECT_TRUE(create_private_dirs(d));
    EXPECT_TRUE(std::filesystem::is_directory(d));
    EXPECT_TRUE(create_private_dirs(d));
#ifndef _WIN32
    auto perms = std::filesystem::status(d).permissions();
    // The mask keeps just the permission bits, which must be exactly 0700.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
#endif
    std::ofstream(dir_ / "file") << "x";
    EXPECT_FALSE(create_private_dirs(dir_ / "file"));
    // Here a plain file stands in the middle of the path, not at its end.
    EXPECT_FALSE(create_private_dirs(dir_ / "file" / "below"));
}

#ifndef _WIN32
// A folder that exists already (made by an older version, or under a shared /tmp) is made
// private too; one of another user is refused.
TEST_F(PrivateDirs, ExistingFoldersAreMadePrivateAndForeignOnesRefused) {
    const auto open = dir_ / "open";
    std::filesystem::create_directories(open);
    // Set explicitly because the mode of a new folder depends on the umask; 0755 must become 0700.
    std::filesystem::permissions(open, std::filesystem::perms(0755));
    EXPECT_TRUE(create_private_dirs(open));
    EXPECT_EQ(std::filesystem::status(open).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // /tmp itself belongs to root: for any other user it is someone else's folder.
    if (::geteuid() != 0) {
        EXPECT_FALSE(create_private_dirs("/tmp"));
    }
}
#endif
