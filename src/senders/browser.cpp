#include "senders/browser.h"

#include <fstream>
#include <system_error>

#include "runtime/logger.h"

namespace zovik::cdp {

namespace fs = std::filesystem;

namespace {
auto& log() {
    static auto l = get_logger("browser");
    return *l;
}

// The error_code form makes a path that cannot be examined count as not found instead of throwing.
// Symbolic links are followed, so a link to a program is accepted.
bool is_program_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}
}  // namespace

std::optional<fs::path> find_browser(const fs::path& configured,
                                     const std::vector<fs::path>& candidates, std::string* error) {
    // A configured path that fails is an error, with no fallback to the candidates, so a wrong
    // setting does not silently start another browser.
    if (!configured.empty()) {
        if (is_program_file(configured)) return configured;
        if (error)
            *error =
                "The browser set in whatsapp_browser_path was not found: " + configured.string() +
                " (" + BROWSER_INSTALL_HINT + ")";
        return std::nullopt;
    }
    for (const auto& c : candidates)
        if (is_program_file(c)) return c;
    if (error)
        *error = std::string("No browser for WhatsApp Web was found: ") + BROWSER_INSTALL_HINT;
    return std::nullopt;
}

// The transport works on process_, so process_ must be set first and outlive connection_; the
// order of the members in the class ensures both.
Browser::Browser(platform::Process process) : process_(std::move(process)) {
    connection_ = std::make_unique<Connection>(std::make_unique<ProcessPipeTransport>(process_));
}

Browser::~Browser() { close(std::chrono::seconds(2)); }

namespace {

// The last lines the browser wrote to its standard error, for a start error a person can act on.
std::string stderr_tail(const fs::path& file, std::size_t lines = 6) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find_first_not_of(" \r\t") != std::string::npos)
            all.push_back(line);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += (out.empty() ? "" : " | ") + all[i];
    return out;
}

}  // namespace

std::unique_ptr<Browser> Browser::launch(const BrowserLaunch& o, std::string* error) {
    if (const std::string obstacle = browser_start_obstacle(o.profile_dir, o.headless);
        !obstacle.empty()) {
        if (error) *error = obstacle;
        return nullptr;
    }
    std::error_code ec;
    fs::create_directories(o.profile_dir, ec);
    const fs::path err_file = fs::absolute(o.profile_dir) / BROWSER_STDERR_FILE;
    platform::ProcessOptions po;
    po.program = o.executable;
    po.args = devtools_pipe_switches();
    po.args.insert(po.args.end(),
                   {"--user-data-dir=" + fs::absolute(o.profile_dir).string(), "--no-first-run",
                    "--no-default-browser-check", "--disable-background-networking",
                    "--disable-sync", "--disable-features=Translate,MediaRouter",
                    // WhatsApp Web keeps working while its window is covered.
                    "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding",
                    "--disable-background-timer-throttling", "--password-store=basic"});
    if (browser_needs_no_sandbox()) po.args.push_back("--no-sandbox");
    if (o.headless) po.args.push_back("--headless=new");
    po.args.insert(po.args.end(), o.extra_args.begin(), o.extra_args.end());
    po.args.push_back("about:blank");
    po.extra_pipes = {platform::PipeDirection::to_child, platform::PipeDirection::from_child};
    po.out = platform::ChildStream::null;
    po.err = platform::ChildStream::null;
    po.err_file = err_file;
    po.kill_with_parent = true;
    std::string why;
    auto process = platform::Process::start(po, &why);
    if (!process) {
        if (error) *error = "Cannot start the browser " + o.executable.string() + ": " + why;
        return nullptr;
    }
    std::unique_ptr<Browser> browser(new Browser(std::move(*process)));
    try {
        auto version =
            browser->connection().call("Browser.getVersion", Json::object(), "", o.start_timeout);
        log().info("Browser started: {} (pid {})", version.value("product", std::string("?")),
                   browser->pid());
    } catch (const CdpError& e) {
        // A closed pipe is the browser giving up at once, even before its process is reaped.
        const bool ended = browser->connection().closed() || !browser->running();
        browser->close(std::chrono::seconds(1));
        const std::string said = stderr_tail(err_file);
        if (error)
            *error =
                ended
                    ? "The browser " + o.executable.string() + " ended at once (" +
                          (said.empty() ? "is its profile in use by another browser?"
                                        : "it said: " + said) +
                          "): " + e.what()
                    : "The browser " + o.executable.string() + " does not answer" +
                          (said.empty() ? "" : " (it said: " + said + ")") + ": " + e.what();
        return nullptr;
    }
    return browser;
}

void Browser::close(milliseconds grace) {
    if (!process_.running()) {
        connection_->shutdown();
        return;
    }
    try {
        // `grace` applies twice, to this answer and to the wait for the exit. With the
        // destructor's 2 seconds a browser that does not react can take about 4 before it is
        // terminated.
        if (!connection_->closed()) connection_->call("Browser.close", Json::object(), "", grace);
    } catch (const CdpError&) {
        // It may close the pipe before it answers; the wait below tells.
    }
    if (!process_.wait(grace)) {
        log().warn("The browser did not close in time; ending it");
        process_.terminate();
    }
    connection_->shutdown();
}

}  // namespace zovik::cdp
