#pragma once
// One run of the real gateway binary: a private HOME and TMPDIR, standard output and error in
// files, signals and exit codes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_dirs.h"
#include "runtime_files.h"

extern char** environ;

namespace zovik::e2e {

class GatewayRun {
public:
    // Starts the binary with `args` and the extra environment `env` (HOME and TMPDIR point into
    // `root`). A second run on the same `root` gives its own `tag` to keep its outputs apart.
    // `program` replaces the gateway binary of this build (e.g. Wine running the Windows one).
    GatewayRun(const fs::path& root, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> env = {}, const std::string& tag = "",
               const std::string& other_program = "")
        : out_path_(root / ("stdout" + tag + ".txt")), err_path_(root / ("stderr" + tag + ".txt")) {
        env.emplace_back("HOME", (root / "home").string());
        env.emplace_back("TMPDIR", (root / "tmp").string());
        fs::create_directories(root / "home");
        fs::create_directories(root / "tmp");
        const std::string program =
            other_program.empty() ? test::in_binary_dir("bin/zovik-dicom-gateway") : other_program;
        args.insert(args.begin(), program);
        env.emplace_back("ZOVIK_DEV_LAUNCH", "");

        // Everything the child needs is prepared before fork, so the child only redirects and execs.
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto& kv : env) overridden = overridden || kv.first == key;
            if (!overridden) environment.push_back(entry);
        }
        for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
    }
    ~GatewayRun() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    GatewayRun(const GatewayRun&) = delete;
    GatewayRun& operator=(const GatewayRun&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }

    // The exit code (128 + signal for a signal), or absent when still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exit_code_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exit_code_;
    }

    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    fs::path out_path_;
    fs::path err_path_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// The name of this user's temp folder in the TMPDIR.
inline std::string user_temp_name() { return "zovik_dicom_gateway-" + std::to_string(::geteuid()); }

// The gateway's own log file in the private HOME below `root`.
inline fs::path gateway_log_path(const fs::path& root) {
    return root / "home" / ".local" / "share" / "ZOVIK DICOM Gateway" / "logs" /
           "zovik_dicom_gateway.log";
}

struct StartedGateway {
    int port = 0;
    std::unique_ptr<GatewayRun> run;  // absent only when the binary could not be started at all
};

// Starts the gateway binary on a free port of [first, first + 1000): `write_settings(port)` writes
// the settings that name it, then the binary runs with `args` and `env` until its log says it
// started. A gateway that ends because another process took the port in between is started again
// on another one. Any other outcome (a start-up failure, no start within `timeout`) is returned as
// it is, for the test to report.
inline StartedGateway start_gateway(
    const fs::path& root, int first, const std::function<void(int port)>& write_settings,
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    StartedGateway started;
    ::zovik::test::start_on_free_port(first, [&](int port) {
        const fs::path log = gateway_log_path(root);
        const std::size_t log_before = read_file(log).size();
        write_settings(port);
        started.port = port;
        started.run = std::make_unique<GatewayRun>(root, args, env);
        if (!started.run->started()) return true;
        const auto this_run = [&] { return read_file(log).substr(log_before); };
        eventually(
            [&] {
                return this_run().find("started successfully") != std::string::npos ||
                       started.run->wait(std::chrono::milliseconds(0)).has_value();
            },
            timeout);
        const bool port_taken =
            started.run->wait(std::chrono::milliseconds(0)) == 1 && says_address_in_use(this_run());
        return !port_taken;
    });
    return started;
}

}  // namespace zovik::e2e
