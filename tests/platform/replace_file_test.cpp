/*
 * Checks that a file is written or replaced as a whole, and that a failed attempt leaves the old
 * content alone. The tests work in a temporary folder, read files back byte for byte and count the
 * folder's entries, since a leftover temporary file would show up as an extra one. The last test
 * covers the bare rename of one file over another.
 */
#include "platform/replace_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace zovik::platform;

namespace {

// Binary mode keeps Windows from turning "\r\n" into "\n". A missing file reads as empty text,
// just like an empty one.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ReplaceFile : public zovik::platform::test_support::TempDirTest {};

}  // namespace

TEST_F(ReplaceFile, WritesCreatesParentsAndReplaces) {
    auto target = dir_ / "new folder" / "sub" / "settings.json";
    std::string error;
    ASSERT_TRUE(write_file_atomic(target, "{\"a\": 1}", &error)) << error;
    EXPECT_EQ(slurp(target), "{\"a\": 1}");
    std::string big(300000, 'x');
    big += "\r\n\0end";
    ASSERT_TRUE(write_file_atomic(target, big, &error)) << error;
    EXPECT_EQ(slurp(target), big);
    ASSERT_TRUE(write_file_atomic(target, "", &error)) << error;
    EXPECT_EQ(slurp(target), "");
    // Only the target is left in the folder: no temporary files behind.
    int count = 0;
    for (auto& e : std::filesystem::directory_iterator(target.parent_path())) (void)e, ++count;
    // This also shows that the target still exists after the empty write, which slurp alone could
    // not tell.
    EXPECT_EQ(count, 1);
}

TEST_F(ReplaceFile, FailureLeavesTheOldContent) {
    auto target = dir_ / "data.txt";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    // The parent "folder" is a file: nothing can be written below it.
    std::string error;
    EXPECT_FALSE(write_file_atomic(target / "below.txt", "new", &error));
    EXPECT_FALSE(error.empty());
    // A folder in the way of the target: the rename fails and the temporary file goes.
    auto blocked = dir_ / "blocked";
    // The inner folder lets the test see that the blocked target was left whole.
    std::filesystem::create_directories(blocked / "inside");
    error.clear();
    EXPECT_FALSE(write_file_atomic(blocked, "new", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
    int count = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) (void)e, ++count;
    // data.txt and blocked; the iterator does not descend, so "inside" is not counted.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(slurp(target), "old");
}

TEST_F(ReplaceFile, RenamesOverAnExistingFile) {
    auto a = dir_ / "a.tmp", b = dir_ / "b.txt";
    std::ofstream(a, std::ios::binary) << "new";
    std::ofstream(b, std::ios::binary) << "old";
    std::string error;
    ASSERT_TRUE(replace_file(a, b, &error)) << error;
    EXPECT_EQ(slurp(b), "new");
    // The source is moved, not copied.
    EXPECT_FALSE(std::filesystem::exists(a));
    // A missing source must fail without touching the target.
    EXPECT_FALSE(replace_file(dir_ / "missing", b, &error));
    EXPECT_EQ(slurp(b), "new");
}
