// Peak resident memory of the Print SCP while it receives one 1 GB N-SET and 32 prints of 100
// megapixels at once. The SCP runs as a child process (this program with --serve), so its peak
// (VmHWM) holds only what the SCP itself kept; the modalities (the raw PDU client) run here.
// With --before <program>, the same figures are measured for another build of this bench (for
// example one built from an earlier commit) in the same run, and printed side by side.
// Usage: bench_scp_memory [--before <bench_scp_memory of another build>]
// A "before" program: export the earlier commit (git archive <commit> | tar -x -C <dir>), copy
// this folder into its bench/, then configure and build the target bench_scp_memory there.
// Measured on 2 January 2027 against the commit before the spool files (before -> this build):
// 1 GB N-SET 2,872 MB -> 11 MB (refused 0x0213 at the 512 MB limit; with the limit at 1100 MB
// accepted and written at 12 MB); 32 x 100 MP at once 7,160 MB -> 16 MB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dicom_scp/scp.h"
#include "../support/free_port.h"
#include "tools/raw_pdu_client.h"

namespace {

namespace fs = std::filesystem;
using zovik::testing::RawPduClient;
using zovik::testing::RawReply;

constexpr const char* IMAGE_BOX = "1.2.840.10008.5.1.1.4";


long peak_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

bool answers_echo(int port) {
    RawPduClient c("127.0.0.1", port);
    c.set_timeout(std::chrono::seconds(2));
    if (!c.associate().empty()) return false;
    const bool ok = c.echo().ok();
    c.release();
    return ok;
}

struct Server {
    pid_t pid = -1;
    int port = 0;
};

Server start(const std::string& program, const fs::path& home, int max_dataset_mb) {
    fs::create_directories(home / "tmp");
    Server s;
    s.port = zovik::bench::free_port();
    s.pid = fork();
    if (s.pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("TMPDIR", (home / "tmp").c_str(), 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        const std::string port = std::to_string(s.port);
        const std::string limit = std::to_string(max_dataset_mb);
        execl(program.c_str(), program.c_str(), "--serve", port.c_str(), limit.c_str(), nullptr);
        _exit(127);
    }
    for (int i = 0; i < 100 && !answers_echo(s.port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return s;
}

void stop(Server& s, const fs::path& home) {
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(home, ignored);
}

struct Figure {
    long peak_mb = -1;
    std::string outcome;
};

std::string status_text(const RawReply& r) {
    if (!r.answered) return "no answer (" + r.error + ")";
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", r.status);
    return text;
}

Figure one_big_n_set(const std::string& program, const fs::path& home, int limit_mb,
                     const std::string& dataset) {
    Server s = start(program, home, limit_mb);
    Figure f;
    RawPduClient c("127.0.0.1", s.port);
    c.set_timeout(std::chrono::minutes(5));
    if (c.associate().empty()) {
        f.outcome = status_text(c.n_set(IMAGE_BOX, "1.2.826.0.1.3680043.2.80.1", dataset));
        c.release();
    } else {
        f.outcome = "no association";
    }
    f.peak_mb = peak_kb(s.pid) / 1024;
    stop(s, home);
    return f;
}

Figure prints_at_once(const std::string& program, const fs::path& home, int count,
                      const std::string& dataset) {
    Server s = start(program, home, 512);
    std::vector<RawReply> replies(static_cast<std::size_t>(count));
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([&, i] {
            RawPduClient c("127.0.0.1", s.port);
            c.set_timeout(std::chrono::minutes(10));
            if (!c.associate().empty()) return;
            replies[static_cast<std::size_t>(i)] =
                c.n_set(IMAGE_BOX, "1.2.826.0.1.3680043.2.81." + std::to_string(i), dataset);
            c.release();
        });
    }
    for (auto& t : clients) t.join();
    Figure f;
    int ok = 0;
    for (const auto& r : replies) ok += r.ok() ? 1 : 0;
    f.outcome = std::to_string(ok) + "/" + std::to_string(count) + " answered 0x0000";
    f.peak_mb = peak_kb(s.pid) / 1024;
    stop(s, home);
    return f;
}

int serve(int port, int max_dataset_mb) {
    auto settings = std::make_shared<zovik::LiveSettings>();
    settings->set("scp_max_dataset_mb", max_dataset_mb);
    zovik::scp::DicomPrintSCP scp(port, "ZOVIK_SCP", settings);
    scp.start();
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--serve")
        return serve(std::atoi(argv[2]), std::atoi(argv[3]));
    std::vector<std::pair<std::string, std::string>> builds = {
        {"this build", fs::read_symlink("/proc/self/exe").string()}};
    if (argc == 3 && std::string(argv[1]) == "--before") builds.insert(builds.begin(), {"before", argv[2]});

    const fs::path scratch =
        fs::temp_directory_path() / ("zovik_bench_scp_memory_" + std::to_string(getpid()));
    std::printf("Peak resident memory of the Print SCP (VmHWM of its process)\n\n");

    std::vector<std::vector<Figure>> rows(builds.size());
    {
        const std::string gigabyte = zovik::testing::image_box_modification(16000, 62500);  // 1,000 MB of pixels
        for (std::size_t b = 0; b < builds.size(); ++b) {
            rows[b].push_back(one_big_n_set(builds[b].second, scratch, 512, gigabyte));
            rows[b].push_back(one_big_n_set(builds[b].second, scratch, 1100, gigabyte));
        }
    }
    {
        const std::string hundred_mp = zovik::testing::image_box_modification(10000, 10000);  // 100 MB of pixels
        for (std::size_t b = 0; b < builds.size(); ++b)
            rows[b].push_back(prints_at_once(builds[b].second, scratch, 32, hundred_mp));
    }
    const char* names[] = {"1 GB N-SET, limit 512 MB", "1 GB N-SET, limit 1100 MB",
                           "32 x 100 MP N-SETs at once"};
    for (std::size_t i = 0; i < 3; ++i) {
        std::printf("%-28s", names[i]);
        for (std::size_t b = 0; b < builds.size(); ++b)
            std::printf("  %s: %6ld MB (%s)", builds[b].first.c_str(), rows[b][i].peak_mb,
                        rows[b][i].outcome.c_str());
        if (builds.size() == 2 && rows[1][i].peak_mb > 0)
            std::printf("  ratio %.1fx", static_cast<double>(rows[0][i].peak_mb) /
                                             static_cast<double>(rows[1][i].peak_mb));
        std::printf("\n");
    }
    return 0;
}
