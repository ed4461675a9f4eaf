/*
 * Checks how a test program finds its build and source folders: the search climbs from the
 * program's path to the nearest CMakeCache.txt and takes the source folder from its
 * CMAKE_HOME_DIRECTORY line. The first test lays out small trees in a temporary folder and calls
 * the search directly, and the second checks the folders of the running program.
 */
#include "build_dirs.h"

#include "platform/env.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zovik {
namespace {
namespace fs = std::filesystem;

// The source folder a cache names, as the test program sees it (Wine shows the host's root as Z:).
std::string seen_from_here(const std::string& host_path) {
    // In a Windows build "/src/clone" is expected as "Z:/src/clone".
    return platform::is_windows() ? "Z:" + host_path : host_path;
}

TEST(BuildDirs, TheNearestCacheAboveTheProgramNamesBothFolders) {
    // An empty error text marks a case that must succeed. When it is set, the binary and source
    // fields are not looked at.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> caches;  // folder below the root, text
        std::string program;                                     // below the root
        std::string binary;                                      // below the root, "" for none
        std::string source;
        std::string error;  // part of the error when no folders are found
    } cases[] = {
        {"a test program two folders down",
         {{"build", "# comment\nCMAKE_BUILD_TYPE:STRING=Debug\nCMAKE_HOME_DIRECTORY:INTERNAL=/src/clone\n"}},
         "build/tests/runtime/prog", "build", "/src/clone", ""},
        {"a benchmark in bin/, the cache written with CRLF",
         {{"b", "CMAKE_HOME_DIRECTORY:INTERNAL=/other/x\r\nZ:STRING=1\r\n"}}, "b/bin/bench", "b", "/other/x", ""},
        {"a build folder inside another build folder",
         {{"outer", "CMAKE_HOME_DIRECTORY:INTERNAL=/outer\n"},
          {"outer/inner", "CMAKE_HOME_DIRECTORY:INTERNAL=/inner\n"}},
         "outer/inner/tests/prog", "outer/inner", "/inner", ""},
        {"the key only as part of another",
         {{"build", "MY_CMAKE_HOME_DIRECTORY:INTERNAL=/wrong\n"}}, "build/tests/prog", "", "",
         "names no source folder"},
        {"no cache at all", {}, "loose/tests/prog", "", "", "no CMakeCache.txt in any folder above"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case without a cache needs every folder above this one to be free of a
        // CMakeCache.txt, since the search goes on past the root.
        test::TempDir root("build_dirs");
        for (const auto& [folder, text] : c.caches) {
            fs::create_directories(root.path() / folder);
            test::write_file(root.path() / folder / "CMakeCache.txt", text);
        }
        // The program file is never created, nor are folders such as build/tests/runtime, so the
        // search has to work on the path alone.
        const fs::path program = root.path() / c.program;
        if (c.error.empty()) {
            const auto dirs = test::build_dirs_detail::find_build_dirs(program);
            EXPECT_EQ(dirs.binary, root.path() / c.binary);
            EXPECT_EQ(dirs.source, fs::path(seen_from_here(c.source)));
        } else {
            try {
                test::build_dirs_detail::find_build_dirs(program);
                // Records the failure without leaving the loop, so the remaining cases still run.
                ADD_FAILURE() << "folders found for " << program;
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
    }
}

TEST(BuildDirs, ThisProgramsFoldersAreItsBuildAndTheProject) {
    EXPECT_TRUE(fs::is_regular_file(test::binary_dir() / "CMakeCache.txt")) << test::binary_dir();
    // A result of 0 from rfind with start 0 means "begins with". Both paths are made canonical
    // first, so links or different spellings of one folder do not break the comparison.
    EXPECT_EQ(fs::weakly_canonical(platform::executable_path()).string().rfind(
                  fs::weakly_canonical(test::binary_dir()).string(), 0),
              0u);
    EXPECT_TRUE(fs::is_regular_file(test::source_dir() / "src" / "main.cpp")) << test::source_dir();
    EXPECT_TRUE(fs::is_regular_file(test::source_dir() / "tests" / "support" / "build_dirs.h"));
}

}  // namespace
}  // namespace zovik
