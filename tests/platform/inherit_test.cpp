// A child gets its standard streams and nothing else of the parent's open files, even files
// opened as inheritable (Windows) or without close-on-exec (POSIX).
#include "platform/process.h"
#include "platform/run_command.h"

#include "helpers/args.h"
#include "test_support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace zovik::platform;
using namespace zovik::platform::test_support;
using namespace std::chrono_literals;

namespace {

// Keeps one file open in the parent, in the form a child would inherit by default, so that its
// absence in a child is due to how the child was started. value_ is the handle or descriptor
// number as decimal text and name_ the file's name; the "handle" probe is given both, since a
// number alone could stand for something else in the child.
class Inheritance : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        name_ = "inheritable_" + std::to_string(current_process_id()) + ".dat";
        auto path = dir_ / name_;
#ifdef _WIN32
        // The TRUE is bInheritHandle. Without it Windows would never pass the handle on, and the
        // test would prove nothing.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        handle_ = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        value_ = std::to_string(reinterpret_cast<uintptr_t>(handle_));
#else
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);  // deliberately without O_CLOEXEC
        ASSERT_GE(fd_, 0);
        value_ = std::to_string(fd_);
#endif
    }
    void TearDown() override {
#ifdef _WIN32
        // GoogleTest calls TearDown even after a failed ASSERT in SetUp, so the handle may still
        // be unset. It is closed before the base class runs because Windows refuses to delete a
        // file opened without FILE_SHARE_DELETE.
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
        TempDirTest::TearDown();
    }
    std::string name_, value_;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

}  // namespace

TEST_F(Inheritance, TheOpenFileIsVisibleHereButNotInChildren) {
    // The probe the children run finds the file here, where it is open.
    ASSERT_TRUE(handle_open_on(value_, name_));

    auto r = run_command({helper_program("platform_test_child").string(), "handle", value_, name_}, 30s);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.out, "absent\n");

    auto p = start_child({"handle", value_, name_});
    ASSERT_TRUE(p);
    std::string line;
    ASSERT_EQ(p->read_line(line, 20s), ReadStatus::line);
    EXPECT_EQ(line, "absent");
    EXPECT_EQ(p->wait(20s), 0);

    // The same probe once more with kill_with_parent set, which the options here ask for
    // explicitly.
    ProcessOptions o;
    o.program = helper_program("platform_test_child");
    o.args = {"handle", value_, name_};
    o.out = ChildStream::pipe;
    o.kill_with_parent = true;
    auto q = Process::start(o);
    ASSERT_TRUE(q);
    ASSERT_EQ(q->read_line(line, 20s), ReadStatus::line);
    EXPECT_EQ(line, "absent");
    EXPECT_EQ(q->wait(20s), 0);
}
