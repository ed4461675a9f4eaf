#pragma once
// How a page model runs work off the UI loop: the action runs on a worker thread of its own and
// its outcome is handed back through `post`, which runs a callable on the UI loop (the panel posts
// to its event loop; tests drain a queue).
#include <functional>
#include <memory>
#include <string>

namespace zovik::views {

using Post = std::function<void(std::function<void()>)>;

// Runs `work` on a new detached worker thread named `name`, then posts `done` to the UI loop. The
// thread holds only what the two callables captured, so a page that is left while the work runs
// does not wait for it; `done` decides (through a token it captured) whether the page still
// exists.
void run_in_background(const std::string& name, std::function<void()> work, Post post,
                       std::function<void()> done);

}  // namespace zovik::views
