// C-ECHO throughput and idle memory of the Print SCP, measured side by side with DCMTK's own
// storescp in the same run. Both servers run as child processes on loopback; the clients (DcmSCU)
// run here. Usage: bench_scp_echo [seconds per figure, default 5]
#include <arpa/inet.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/scu.h>
#include <dcmtk/oflog/oflog.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "../support/free_port.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dicom_scp/scp.h"

namespace {

using Clock = std::chrono::steady_clock;

bool one_echo(int port) {
    DcmSCU scu;
    scu.setAETitle("BENCH");
    scu.setPeerAETitle("ANY");
    scu.setPeerHostName("127.0.0.1");
    scu.setPeerPort(static_cast<Uint16>(port));
    scu.setACSETimeout(10);
    scu.setDIMSETimeout(10);
    scu.setDIMSEBlockingMode(DIMSE_BLOCKING);
    OFList<OFString> ts;
    ts.push_back(UID_LittleEndianImplicitTransferSyntax);
    scu.addPresentationContext(UID_VerificationSOPClass, ts);
    if (scu.initNetwork().bad() || scu.negotiateAssociation().bad()) return false;
    const bool ok = scu.sendECHORequest(0).good();
    scu.releaseAssociation();
    return ok;
}

bool wait_until_echo_works(int port) {
    for (int i = 0; i < 100; ++i) {
        if (one_echo(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Associations per second with `clients` concurrent clients, each opening, echoing and
// releasing one association after another for `seconds`.
double rate(int port, int clients, double seconds) {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (Clock::now() < end) (one_echo(port) ? done : failed)++;
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed > 0)
        std::fprintf(stderr, "  (%ld failed associations on port %d)\n", failed.load(), port);
    return static_cast<double>(done.load()) / elapsed;
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Both servers log a line or two per association; keep them off the report.
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int serve(int port) {
    zovik::scp::DicomPrintSCP scp(port, "ZOVIK_SCP");
    scp.start();
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return serve(std::atoi(argv[2]));
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    OFLog::configure(OFLogger::WARN_LOG_LEVEL);

    // The SCP writes its data folder and temp folder: keep them out of the user's own.
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("zovik_bench_scp_" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch / "tmp");
    setenv("HOME", scratch.c_str(), 1);
    setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
    // DCMTK disables Nagle's algorithm on its sockets when TCP_NODELAY=1: the DcmSCU clients
    // here and storescp get it from the environment, the gateway sets it on every connection.
    // Without it each C-ECHO waits ~40 ms for a delayed ACK and the figures only measure that.
    setenv("TCP_NODELAY", "1", 1);

    const int gw_port = zovik::bench::free_port();
    const int peer_port = zovik::bench::free_port();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t gw = spawn({self, "--serve", std::to_string(gw_port)});
    const pid_t peer = spawn(
        {"storescp", "--output-directory", (scratch / "tmp").string(), std::to_string(peer_port)});
    if (!wait_until_echo_works(gw_port) || !wait_until_echo_works(peer_port)) {
        std::fprintf(stderr, "a server did not come up\n");
        kill(gw, SIGTERM);
        kill(peer, SIGTERM);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long gw_idle = rss_kb(gw);
    const long peer_idle = rss_kb(peer);

    std::printf("%-36s %12s %12s %8s\n", "figure", "gateway", "storescp", "ratio");
    for (int clients : {1, 16}) {
        const double g = rate(gw_port, clients, seconds);
        const double p = rate(peer_port, clients, seconds);
        const std::string name = "C-ECHO associations/s, " + std::to_string(clients) + " client(s)";
        std::printf("%-36s %12.1f %12.1f %8.2f\n", name.c_str(), g, p, g / p);
    }
    std::printf("%-36s %12ld %12ld %8.2f\n", "idle RSS (kB)", gw_idle, peer_idle,
                static_cast<double>(gw_idle) / static_cast<double>(peer_idle));
    std::printf("%-36s %12ld %12ld %8.2f\n", "RSS after the runs (kB)", rss_kb(gw), rss_kb(peer),
                static_cast<double>(rss_kb(gw)) / static_cast<double>(rss_kb(peer)));

    kill(gw, SIGTERM);
    kill(peer, SIGTERM);
    waitpid(gw, nullptr, 0);
    waitpid(peer, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
