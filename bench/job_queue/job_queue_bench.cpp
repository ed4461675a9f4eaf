// 20 films printed in one burst through the real gateway binary (20 print clients at once), timed
// from the burst until all 20 have their job rows (each row is written once its film is
// converted). Run twice side by side: printing off, and printing on with an `lp` that never
// returns. With the office print on its own worker the two times match; a gateway that printed on
// the converting thread would add the print command's 30 s time-out per film.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_dirs.h"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
// Each run gets a throwaway home folder, a stub `lp` and a gateway process of its own, so nothing
// carries over between the two measurements but the port. Control goes from writing the settings,
// through starting the gateway and waiting for its ready line, to launching the clients and
// polling the job database. The clock starts only after the ready line, which keeps start-up cost
// out of the figure. Processes are stopped before their folder is removed, and the second run
// begins after the first gateway has been reaped.
extern char** environ;

namespace {

constexpr int kFilms = 20;
const std::string kGateway = zovik::test::in_binary_dir("bin/zovik-dicom-gateway");
const std::string kPrintClient = zovik::test::in_binary_dir("bin/zovik_print_client");

// Starts args[0] with both output streams appended to `out` and returns without waiting; the
// caller must reap the pid. The program has to be a path, since execve does not search PATH. A
// failed exec shows up as exit status 127.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env,
            const fs::path& out) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // Compares only the part before '=': an extra "HOME=/x" drops the inherited "HOME=/y", so
        // the child sees one value per name.
        for (const auto& x : extra_env)
            replaced = replaced || entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // These pointers refer into `args` and `env`, so neither may change from here on. Building
    // them before the fork leaves the child nothing to allocate.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Append mode lets the clients, which each open the same file, write without overwriting one
    // another. The dup2 copies do not inherit close-on-exec, so only the original descriptor
    // closes at exec.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fd);
    return pid;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A database or table that does not exist yet throws, which counts as no rows, so polling can
// begin before the first job is stored.
int rows(const fs::path& db_path) {
    try {
        SQLite::Database db(db_path, SQLite::OPEN_READONLY, 1000);
        return db.execAndGet("SELECT count(*) FROM jobs").getInt();
    } catch (const std::exception&) {
        return 0;
    }
}

struct Outcome {
    double seconds = -1;  // from the burst until every film has its row; -1: never
    int lp_started = 0;
};

Outcome run(bool hung_printer, int port) {
    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("zovik_bench_queue_" + std::to_string(rd()));
    const fs::path data = root / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
    fs::create_directories(data);
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "bin");
    const fs::path lp_pids = root / "lp_pids";
    // `exec` keeps the shell's pid for the sleep, so the number written to the file is the process
    // to kill later.
    std::ofstream(root / "bin" / "lp")
        << "#!/bin/sh\necho $$ >> '" << lp_pids.string() << "'\nexec sleep 3600\n";
    fs::permissions(root / "bin" / "lp", fs::perms::owner_all);
    std::ofstream(data / "settings.json")
        << "{\"scp_port\": " << port << ", \"print_enabled\": " << (hung_printer ? "true" : "false")
        << ", \"whatsapp_image_enabled\": false, \"whatsapp_pdf_enabled\": false,"
           " \"telegram_image_enabled\": false, \"telegram_pdf_enabled\": false}";
    const std::vector<std::string> env = {
        "HOME=" + (root / "home").string(), "TMPDIR=" + (root / "tmp").string(),
        "PATH=" + (root / "bin").string() + ":" + std::getenv("PATH"), "ZOVIK_DEV_LAUNCH="};
    const fs::path log = root / "gateway.out";
    const pid_t gateway = spawn(
        {kGateway, "--no-tray", "--skip-whatsapp", "--no-autostart", "--skip-admin"}, env, log);
    const auto started = SteadyClock::now();
    while (read_all(log).find("started successfully") == std::string::npos) {
        if (SteadyClock::now() - started > std::chrono::seconds(30)) {
            std::fprintf(stderr, "the gateway did not start:\n%s\n", read_all(log).c_str());
            ::kill(gateway, SIGKILL);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The count includes the clients' own run time, because all are reaped before the first poll.
    const auto t0 = SteadyClock::now();
    std::vector<pid_t> clients;
    for (int i = 0; i < kFilms; ++i)
        clients.push_back(
            spawn({kPrintClient, "--port", std::to_string(port), "--patient-id",
                   "B-" + std::to_string(i), "--patient-name", "Burst" + std::to_string(i)},
                  env, root / "clients.out"));
    for (pid_t c : clients) ::waitpid(c, nullptr, 0);
    Outcome out;
    // Even 20 films each held up for 30 s in turn would take 600 s, well inside this limit.
    while (SteadyClock::now() - t0 < std::chrono::seconds(1800)) {
        if (rows(data / "jobs.db") >= kFilms) {
            out.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(gateway, SIGINT);
    ::waitpid(gateway, nullptr, 0);
    // The stand-in print commands the gateway left hanging.
    std::ifstream pids(lp_pids);
    // Read after the gateway has exited. With no `lp` started the file does not exist and the
    // count stays 0.
    for (long pid = 0; pids >> pid; ++out.lp_started) ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::error_code ec;
    fs::remove_all(root, ec);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 29874;
    const Outcome off = run(false, port);
    const Outcome hung = run(true, port);
    std::printf("%d films in one burst, until every film has its job row\n", kFilms);
    std::printf("  printing off:            %7.2f s\n", off.seconds);
    std::printf("  printing on, lp hung:    %7.2f s (print commands started: %d)\n", hung.seconds,
                hung.lp_started);
    if (off.seconds > 0 && hung.seconds > 0)
        std::printf("  ratio hung / off:        %7.2f (target at most 1.5)\n",
                    hung.seconds / off.seconds);
    // The ratio is only printed; the exit code tells whether both runs finished.
    return off.seconds > 0 && hung.seconds > 0 ? 0 : 1;
}
