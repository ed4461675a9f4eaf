/*
 * Checks environment variables, well-known folders and private folders against the real process
 * and file system. EnvGuard puts a changed variable back when its test ends, so later tests in the
 * same process see the original value. The folder tests work below the temporary folder dir_ and
 * compare permission bits, link handling and the reasons given for a refusal. Some POSIX steps
 * depend on the effective user: handing files to another owner needs root, while the check on /tmp
 * needs any other user.
 */
#include "platform/env.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace zovik::platform;

namespace {

// Restores a variable when the test ends.
class EnvGuard {
public:
    // The order of the fields matters: name_ is initialised first, so get_env reads the stored
    // name and not the parameter, which has been moved from. An unset variable is kept as an empty
    // optional, distinct from one set to empty text.
    explicit EnvGuard(std::string name) : name_(std::move(name)), old_(get_env(name_)) {}
    ~EnvGuard() {
        if (old_) set_env(name_, *old_);
        else unset();
    }
    void unset() { unset_env(name_); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(Env, SetAndGetRoundTripUtf8) {
    EnvGuard g("ZOVIK_PLATFORM_TEST_VAR");
    ASSERT_TRUE(set_env("ZOVIK_PLATFORM_TEST_VAR", "قيمة value"));
    EXPECT_EQ(get_env("ZOVIK_PLATFORM_TEST_VAR").value_or("?"), "قيمة value");
    // Unsetting through the guard leaves old_ alone, so the destructor still restores the earlier
    // state.
    g.unset();
    EXPECT_FALSE(get_env("ZOVIK_PLATFORM_TEST_VAR"));
}

TEST(Env, LocalAppDataFollowsTheVariableElseTheHome) {
    EnvGuard g("LOCALAPPDATA");
    ASSERT_TRUE(set_env("LOCALAPPDATA", "/some/where/Local"));
    EXPECT_EQ(local_app_data().value_or(""), std::filesystem::path("/some/where/Local"));
    g.unset();
    // With no home folder the fallback below would be compared with a bare relative path, so the
    // test stops here.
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
    // The guard comes after the first check, which therefore sees the setting the test program was
    // started with.
    EnvGuard g("TMPDIR");
    set_env("TMPDIR", "/var/tmp");
    EXPECT_EQ(system_temp_dir(), std::filesystem::path("/var/tmp"));
#endif
}

TEST(Env, SystemFacts) {
#ifdef _WIN32
    EXPECT_TRUE(is_windows());
    std::error_code ec;
    // The error_code overload reports a missing or unready drive as false instead of throwing.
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
    // The mask drops the set-id and sticky bits, so only the rwx bits are compared: they must be
    // exactly 0700.
    auto perms = std::filesystem::status(d).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
#endif
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the next call. Neither a file nor a path below one can become a folder.
    std::ofstream(dir_ / "file") << "x";
    EXPECT_FALSE(create_private_dirs(dir_ / "file"));
    EXPECT_FALSE(create_private_dirs(dir_ / "file" / "below"));
}

#ifndef _WIN32
// A folder that exists already (made by an older version, or under a shared /tmp) is made
// private too; one of another user is refused.
TEST_F(PrivateDirs, ExistingFoldersAreMadePrivateAndForeignOnesRefused) {
    const auto open = dir_ / "open";
    std::filesystem::create_directories(open);
    // Set explicitly, because the mode given at creation depends on the umask; group and others
    // must have bits that the call can take away.
    std::filesystem::permissions(open, std::filesystem::perms(0755));
    EXPECT_TRUE(create_private_dirs(open));
    EXPECT_EQ(std::filesystem::status(open).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // /tmp itself belongs to root: for any other user it is someone else's folder.
    if (::geteuid() != 0) {
        EXPECT_FALSE(create_private_dirs("/tmp"));
    }
}

// Links: the user's own is followed (a data folder put on another disk), another user's never;
// the temp folder is never a link at all, and one taken gives way to a fresh folder of the
// user's own. (Another user is uid 65534 here, which needs root.)
TEST_F(PrivateDirs, LinksAndTakenTempFolders) {
    namespace fs = std::filesystem;
    const fs::path target = dir_ / "target";
    fs::create_directories(target);
    fs::permissions(target, fs::perms(0755));
    fs::create_directory_symlink(target, dir_ / "own_link");
    // The link is followed: the target goes from 0755 to 0700. foreign_folder_reason still names
    // the same link as a reason, and gives empty text for a path that does not exist.
    EXPECT_TRUE(create_private_dirs(dir_ / "own_link"));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(foreign_folder_reason(dir_ / "own_link"), "it is a link");
    EXPECT_EQ(foreign_folder_reason(dir_ / "missing"), "");

    const std::string own = "zovik_test_temp-" + std::to_string(::geteuid());
    const fs::path base = dir_ / "shared";
    fs::create_directories(base);
    EXPECT_EQ(private_temp_folder(base, "zovik_test_temp"), base / own);
    // The folder just made is empty, so remove can delete it and free the name for a link.
    fs::remove(base / own);
    fs::create_directory_symlink(target, base / own);
    struct Taken {
        const char* what;
        bool root_only;
    };
    // The passes build on each other and must keep this order: the first uses the link made above,
    // the second gives that link to uid 65534, the third replaces it with a folder of that uid.
    for (const Taken& t : {Taken{"the user's own link", false}, Taken{"another user's link", true},
                           Taken{"another user's folder", true}}) {
        SCOPED_TRACE(t.what);
        if (t.root_only && ::geteuid() != 0) continue;
        const std::string name = t.what;
        if (name == "another user's link") {
            // lchown changes the owner of the link itself; chown would follow it to the target.
            ASSERT_EQ(::lchown((base / own).c_str(), 65534, 65534), 0);
            // The target was made 0700 earlier. Back at 0755, an unchanged mode shows that the
            // refused call did not reach through the link.
            fs::permissions(target, fs::perms(0755));
            EXPECT_FALSE(create_private_dirs(base / own));
            EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
        }
        if (name == "another user's folder") {
            fs::remove(base / own);
            fs::create_directory(base / own);
            ASSERT_EQ(::chown((base / own).c_str(), 65534, 65534), 0);
            EXPECT_EQ(foreign_folder_reason(base / own), "it belongs to another user");
        }
        const fs::path got = private_temp_folder(base, "zovik_test_temp");
        EXPECT_EQ(got.parent_path(), base);
        // The replacement keeps the taken name as its prefix: for uid 1000 it starts with
        // "zovik_test_temp-1000-".
        EXPECT_TRUE(got.filename().string().starts_with(own + "-")) << got;
        struct stat st {};
        // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
        ASSERT_EQ(::lstat(got.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Nothing may have been created through the links that pointed here.
    EXPECT_TRUE(fs::is_empty(target));
}

// A held folder stays sound while its name leads to it; put something else there and it is not.
TEST_F(PrivateDirs, AHeldFolderNoticesWhatIsPutInItsPlace) {
    namespace fs = std::filesystem;
    const fs::path held_dir = dir_ / "held";
    ASSERT_TRUE(create_private_dirs(held_dir));
    std::string error;
    const auto held = HeldFolder::open(held_dir, &error);
    ASSERT_TRUE(held) << error;
    EXPECT_TRUE(held->still_sound(&error)) << error;
    fs::rename(held_dir, dir_ / "away");
    EXPECT_FALSE(held->still_sound(&error));
    EXPECT_EQ(error, "it is gone");
    // The link leads to the very folder that is held, yet it is refused: the name itself must be
    // the folder.
    fs::create_directory_symlink(dir_ / "away", held_dir);
    EXPECT_FALSE(held->still_sound(&error));
    EXPECT_EQ(error, "another folder or a link was put in its place");
    EXPECT_FALSE(HeldFolder::open(held_dir, &error));
    EXPECT_EQ(error, "it is a link or not a folder");

    std::ofstream(dir_ / "away" / "file.dcm") << "x";
    fs::create_symlink(dir_ / "away" / "file.dcm", dir_ / "away" / "link.dcm");
    EXPECT_FALSE(OpenedFile::open(dir_ / "away" / "link.dcm", &error));
    EXPECT_EQ(error, "it is a link");
    const auto opened = OpenedFile::open(dir_ / "away" / "file.dcm", &error);
    ASSERT_TRUE(opened) << error;
    fs::remove(dir_ / "away" / "file.dcm");  // still read through the descriptor
    // The name is gone but the data lasts while the descriptor is open, so opened must outlive
    // this read.
    std::ifstream in(opened->read_path());
    std::string content;
    in >> content;
    EXPECT_EQ(content, "x");
}
#endif
