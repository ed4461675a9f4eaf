/*
 * Runs work on a detached thread, then posts its completion.
 */
#include "ui/views/ui_tasks.h"

#include <thread>

#include "platform/thread_name.h"

namespace zovik::views {

void run_in_background(const std::string& name, std::function<void()> work, Post post,
                       std::function<void()> done) {
    // Everything is captured by value, because the caller may return before the thread starts.
    std::thread([name, work = std::move(work), post = std::move(post),
                 done = std::move(done)]() mutable {
        platform::set_current_thread_name(name);
        work();
        post(std::move(done));
    }).detach();
}

}  // namespace zovik::views
