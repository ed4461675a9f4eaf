/*
 * Tests the file lock between processes and between handles of one process. The other process is a
 * helper child that prints one line once it has tried the lock and, if it got it, holds it until
 * its standard input ends or it is killed. Reading that line first is what orders the two sides,
 * so no test has to guess when the child is ready.
 */
#include "platform/file_lock.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <sstream>

using namespace zovik::platform;
using namespace zovik::platform::test_support;
using namespace std::chrono_literals;

namespace {

class FileLockTest : public TempDirTest {
protected:
    // Closing the input before waiting lets a child that got the lock end, so the probe leaves the
    // lock free again. Its failure texts differ from "locked" and "busy", so they show up in the
    // comparison.
    std::string lock_state_of_child() {
        auto p = start_child({"lock", path_utf8(path())});
        if (!p) return "not started";
        std::string line;
        if (p->read_line(line, 20s) != ReadStatus::line) return "no answer";
        p->close_stdin();
        p->wait(20s);
        return line;
    }
    std::filesystem::path path() const { return dir_ / "gateway.singleton"; }
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST_F(FileLockTest, HeldByAnotherProcessRefusesUntilThatProcessEnds) {
    auto holder = start_child({"lock", path_utf8(path())});
    ASSERT_TRUE(holder);
    std::string line;
    ASSERT_EQ(holder->read_line(line, 20s), ReadStatus::line);
    ASSERT_EQ(line, "locked");

    EXPECT_FALSE(FileLock::try_acquire(path()));
    EXPECT_EQ(lock_state_of_child(), "busy");

    // Killed, not closed cleanly: the system frees the lock with the process.
    holder->terminate();
    // One try without waiting: it passes only if the killed process has let go by the time
    // terminate() returns.
    auto mine = FileLock::try_acquire(path());
    ASSERT_TRUE(mine);
    EXPECT_EQ(lock_state_of_child(), "busy");
}

TEST_F(FileLockTest, AWaitEndsWhenTheHolderLetsGoOrAtItsBound) {
    auto holder = start_child({"lock", path_utf8(path())});
    ASSERT_TRUE(holder);
    std::string line;
    ASSERT_EQ(holder->read_line(line, 20s), ReadStatus::line);
    ASSERT_EQ(line, "locked");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(FileLock::acquire(path(), 200ms));
    // Only the lower bound is checked, so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    std::optional<FileLock> got;
    std::thread waiter([&] { got = FileLock::acquire(path(), 60s); });
    std::this_thread::sleep_for(100ms);
    holder->close_stdin();  // the holder ends, and with it its lock
    // The join comes before got is read, since the thread writes it.
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(lock_state_of_child(), "busy");
}

// A holder that takes the lock again right after letting it go keeps a polling waiter out; a
// queued one gets its turn every time.
TEST_F(FileLockTest, AHolderTakingTheLockAgainAndAgainCannotKeepAWaiterOut) {
    const auto stop = dir_ / "stop";
    auto child = start_child({"relock", path_utf8(path()), path_utf8(stop)});
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_EQ(child->read_line(line, 20s), ReadStatus::line);
    ASSERT_EQ(line, "relocking");
    int turns = 0;
    for (int i = 0; i < 20; ++i) {
        // The returned lock is a temporary that is gone once the condition is evaluated, so each
        // turn frees it at once for the child. With holds of 20 ms, 2 s spans about 100 of them.
        if (!FileLock::acquire(path(), 2s)) break;
        ++turns;
    }
    std::ofstream(stop) << "1";
    EXPECT_EQ(turns, 20);
    const auto code = child->wait(20s);
    EXPECT_TRUE(code && *code == 0);
}

TEST_F(FileLockTest, SecondHandleInTheSameProcessIsRefusedAndReleaseFreesIt) {
    auto first = FileLock::try_acquire(path());
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::filesystem::exists(path()));
    EXPECT_FALSE(FileLock::try_acquire(path()));
    {
        FileLock moved = std::move(*first);
        // Destroys the moved-from object, which must not free the lock that moved now owns.
        first.reset();
        EXPECT_FALSE(FileLock::try_acquire(path()));
    }
    EXPECT_TRUE(FileLock::try_acquire(path()));
    EXPECT_EQ(lock_state_of_child(), "locked");
}

TEST_F(FileLockTest, WritesItsContentThroughTheHeldHandle) {
    {
        std::ofstream(path()) << "a much longer old content";
        auto lock = FileLock::try_acquire(path());
        ASSERT_TRUE(lock);
        EXPECT_TRUE(lock->write_content("4242"));
        // The shorter second text shows that old bytes are cut off and writing restarts at the
        // front: otherwise "1742" or "424217" would remain.
        EXPECT_TRUE(lock->write_content("17"));
    }
    EXPECT_EQ(slurp(path()), "17");
}

TEST_F(FileLockTest, UnopenableFileIsRefused) {
    // A missing lock file is created, but its missing folder is not.
    EXPECT_FALSE(FileLock::try_acquire(dir_ / "missing folder" / "x.lock"));
    EXPECT_FALSE(FileLock::try_acquire(dir_));
}
