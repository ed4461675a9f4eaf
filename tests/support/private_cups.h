#pragma once
// A private CUPS scheduler for printing tests: its own configuration, socket, spool and logs
// under a fresh folder, two cups-pdf queues ("office" and "lab", "lab" the default) and
// CUPS_SERVER pointing at it while it lives. The machine's own scheduler and queues are never
// used. cups-pdf reads its settings only from the system's CUPS folder, so one uniquely named
// instance file there sends this scheduler's PDFs to the private output folder; it is removed
// with the fixture.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/run_command.h"

namespace zovik::test {

class PrivateCups {
  public:
    static constexpr const char* CUPSD = "/usr/sbin/cupsd";

    // True when cupsd, lpadmin and the cups-pdf backend are installed and this process may run
    // the backend (it runs as root under the scheduler).
    static bool available() {
        namespace fs = std::filesystem;
        return fs::exists(CUPSD) && fs::exists("/usr/sbin/lpadmin") &&
               fs::exists("/usr/lib/cups/backend/cups-pdf") && geteuid() == 0;
    }

    PrivateCups() {
        namespace fs = std::filesystem;
        // Filters run as the "lp" user: the folder must be reachable by it, so it does not live
        // under the test's private 0700 TMPDIR.
        std::string tmpl = "/tmp/zovik_cups_XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        ::chmod(root_.c_str(), 0755);
        for (const char* d : {"spool", "spool/tmp", "cache", "state", "log", "out", "pdfspool"}) {
            fs::create_directories(root_ / d);
        }
        ::chmod((root_ / "out").c_str(), 0755);
        ::chmod((root_ / "pdfspool").c_str(), 0755);
        instance_ = "zoviktest" + std::to_string(::getpid());
        write(root_ / "cupsd.conf",
              "Listen " + socket().string() +
                  "\nLogLevel warn\nBrowsing Off\nWebInterface No\nDefaultAuthType None\n"
                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                  "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        const std::string r = root_.string();
        write(root_ / "cups-files.conf",
              "ServerRoot " + r + "\nRequestRoot " + r + "/spool\nTempDir " + r +
                  "/spool/tmp\nCacheDir " + r + "/cache\nStateDir " + r + "/state\nErrorLog " + r +
                  "/log/error_log\nAccessLog " + r + "/log/access_log\nPageLog " + r +
                  "/log/page_log\nUser lp\nGroup lp\nSystemGroup root\n");
        instance_conf_ = "/etc/cups/cups-pdf-" + instance_ + ".conf";
        write(instance_conf_,
              "Out " + r + "/out\nSpool " + r + "/pdfspool\nLog " + r + "/log\nGrp root\n");

        platform::ProcessOptions opt;
        opt.program = CUPSD;
        opt.args = {"-f", "-c", (root_ / "cupsd.conf").string(), "-s",
                    (root_ / "cups-files.conf").string()};
        opt.out = platform::ChildStream::null;
        opt.err = platform::ChildStream::null;
        opt.kill_with_parent = true;
        std::string error;
        daemon_ = platform::Process::start(opt, &error);
        if (!daemon_) throw std::runtime_error("cupsd did not start: " + error);
        previous_server_ = std::getenv("CUPS_SERVER")
                               ? std::optional<std::string>(std::getenv("CUPS_SERVER"))
                               : std::nullopt;
        ::setenv("CUPS_SERVER", socket().c_str(), 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!std::filesystem::exists(socket())) {
            if (std::chrono::steady_clock::now() > deadline || !daemon_->running()) {
                throw std::runtime_error("cupsd did not open its socket");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const char* queue : {"office", "lab"}) {
            admin({"-p", queue, "-E", "-v", "cups-pdf:/" + instance_, "-P",
                   "/usr/share/ppd/cups-pdf/CUPS-PDF_noopt.ppd"});
        }
        admin({"-d", "lab"});
    }

    ~PrivateCups() {
        if (daemon_) daemon_->terminate();
        if (previous_server_) {
            ::setenv("CUPS_SERVER", previous_server_->c_str(), 1);
        } else {
            ::unsetenv("CUPS_SERVER");
        }
        std::error_code ec;
        std::filesystem::remove(instance_conf_, ec);
        std::filesystem::remove_all(root_, ec);
    }
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    std::filesystem::path socket() const { return root_ / "cups.sock"; }
    // Where cups-pdf writes what the queues print.
    std::filesystem::path output_folder() const { return root_ / "out"; }

    // The PDFs printed so far, after waiting up to `limit` for at least `count` of them.
    std::vector<std::filesystem::path> wait_for_output(
        std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::vector<std::filesystem::path> out;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(output_folder(), ec)) {
                if (e.path().extension() == ".pdf") out.push_back(e.path());
            }
            if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Stops the scheduler (a "CUPS server that is down").
    void stop() {
        if (daemon_) daemon_->terminate();
    }

  private:
    static void write(const std::filesystem::path& p, const std::string& text) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + p.string());
    }
    void admin(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/sbin/lpadmin");
        const auto r = platform::run_command(args, std::chrono::seconds(30));
        if (!r.started || r.exit_code != 0)
            throw std::runtime_error("lpadmin failed: " + r.err + r.error);
    }

    std::filesystem::path root_;
    std::string instance_;
    std::string instance_conf_;
    std::optional<platform::Process> daemon_;
    std::optional<std::string> previous_server_;
};

}  // namespace zovik::test
