// Two real processes write the same jobs and contacts files while a third reads them.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "records/contacts_db.h"
#include "records/jobs_db.h"
#include "records_test_support.h"

namespace zovik {
namespace {

// Each writer adds one job and one contact per round, so two writers must leave 2 * 60 = 120 rows
// in each file.
constexpr int kRounds = 60;

// The child's work: a job, a contact and a default switch per round. Exit code 0 only when every
// write succeeded.
[[noreturn]] void writer(const std::filesystem::path& jobs_path,
                         const std::filesystem::path& contacts_path, int who) {
    int failures = 0;
    try {
        // The child opens its own connections after the fork. SQLite connections must not be used
        // across a fork, so the objects inherited from the parent stay untouched here.
        JobsDB jobs(jobs_path);
        ContactsDB contacts(contacts_path);
        for (int i = 0; i < kRounds; ++i) {
            if (jobs.add_job({.patient_name = fmt::format("writer{} job{}", who, i)}) == 0)
                ++failures;
            // The writer number is part of the address, so the two processes never collide on a
            // duplicate: writer 1 starts at +20100000000, writer 2 at +20200000000.
            const auto c = contacts.add_contact(fmt::format("w{} c{}", who, i),
                                                fmt::format("+20{}{:08d}", who, i),
                                                i % 3 == 0 ? "both" : "whatsapp");
            if (!contacts.set_default(c.id)) ++failures;
        }
    } catch (...) {
        ++failures;
    }
    // _exit skips the exit handlers and static destructors copied from the test process. The
    // child's own databases are already closed, since their scope ended with the try block.
    _exit(failures == 0 ? 0 : 1);
}

TEST(RecordsConcurrencyTest, TwoWritersLoseNothingAndReadersNeverSeeTwoDefaults) {
    test::TempDir dir;
    const auto jobs_path = dir / "jobs.db";
    const auto contacts_path = dir / "contacts.db";
    JobsDB jobs(jobs_path);
    ContactsDB contacts(contacts_path);

    std::vector<pid_t> children;
    for (int who = 1; who <= 2; ++who) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // writer does not return, so a child neither forks again nor reaches the assertions below.
        if (pid == 0) writer(jobs_path, contacts_path, who);
        children.push_back(pid);
    }

    int reads = 0, max_whatsapp_defaults = 0, missing_after_first = 0;
    bool seen_default = false;
    std::vector<int> statuses;
    while (true) {
        const auto list = contacts.list_contacts("whatsapp", false);
        int defaults = 0;
        for (const auto& c : list) defaults += c.is_default ? 1 : 0;
        max_whatsapp_defaults = std::max(max_whatsapp_defaults, defaults);
        // Once a default exists, no later read may find none: clearing the old flag and setting
        // the new one must appear as a single step to other processes.
        if (seen_default && defaults == 0) ++missing_after_first;
        seen_default = seen_default || defaults > 0;
        ++reads;
        bool finished = true;
        for (auto it = children.begin(); it != children.end();) {
            int status = 0;
            // WNOHANG returns 0 while the child still runs, so the loop goes straight back to
            // reading instead of blocking.
            const pid_t r = waitpid(*it, &status, WNOHANG);
            if (r == *it) {
                statuses.push_back(status);
                it = children.erase(it);
            } else {
                finished = false;
                ++it;
            }
        }
        if (finished) break;
    }
    ASSERT_EQ(statuses.size(), 2u);
    for (int status : statuses) {
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_GT(reads, 1);
    EXPECT_EQ(max_whatsapp_defaults, 1);
    EXPECT_EQ(missing_after_first, 0);
    EXPECT_EQ(jobs.list_jobs(10000).size(), 2u * kRounds);
    const auto all = contacts.list_contacts(std::nullopt, false);
    EXPECT_EQ(all.size(), 2u * kRounds);
    int defaults = 0;
    for (const auto& c : all) defaults += c.is_default ? 1 : 0;
    EXPECT_EQ(defaults, 1);
}

}  // namespace
}  // namespace zovik
