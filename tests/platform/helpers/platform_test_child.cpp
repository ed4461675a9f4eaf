// A child process for the platform tests. The first argument picks what it does:
//   echo              answer every line of standard input with "echo:<line>" until end of input
//   args              print every further argument hex-encoded, one per line
//   program-args      the same, with the arguments as program_arguments gives them
//   sleep <ms>        sleep, then print "slept"
//   exit <code>       end with that code
//   env <name>        print the variable's value, or "<unset>"
//   cwd               print the working folder
//   pid               print the own process id
//   flood <bytes>     write that many bytes to standard output and to standard error, interleaved
//   lock <path>       take the file lock: print "locked" and hold it until end of input, or "busy"
//   ready-sleep       print "ready", then sleep ten minutes
//   parent            start "ready-sleep" of this program with kill-with-parent, print its id
//                     once it runs, then sleep until killed
//   console <hex>     write the decoded line with write_console_line; report "ok"/"refused" on
//                     standard error
//   stdin-eof         print "ready", then wait for end of input and print "eof"
//   channel           take the standard streams as a line channel, write "console" as an
//                     ordinary console line, then answer every channel line with "chan:<line>"
//                     until end of input
//   relay <in> <out>  copy everything from descriptor / handle <in> to <out> until <in> ends, then
//                     print the byte count on standard output
//   handle <n> <name> print "present" when descriptor / handle <n> is open on a file whose path
//                     contains <name>, else "absent"
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "args.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/stdio_channel.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#else
#include <unistd.h>
#endif

using namespace zovik::platform;

// Copies one channel to another until the first ends; the byte count.
static long relay(const std::string& in, const std::string& out) {
    long total = 0;
    char buf[4096];
#ifdef _WIN32
    HANDLE hin = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(in)));
    HANDLE hout = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(out)));
    DWORD got = 0, put = 0;
    while (ReadFile(hin, buf, sizeof buf, &got, nullptr) && got > 0) {
        if (!WriteFile(hout, buf, got, &put, nullptr)) return -1;
        total += static_cast<long>(got);
    }
    CloseHandle(hout);
#else
    const int fin = std::stoi(in), fout = std::stoi(out);
    ssize_t got;
    while ((got = ::read(fin, buf, sizeof buf)) > 0) {
        if (::write(fout, buf, static_cast<size_t>(got)) != got) return -1;
        total += static_cast<long>(got);
    }
    ::close(fout);
#endif
    return total;
}

static void out_line(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    auto args = helper_args(argc, argv);
    if (args.size() < 2) return 2;
    const std::string& mode = args[1];
    if (mode == "echo") {
        std::string line;
        while (std::getline(std::cin, line)) out_line("echo:" + line);
        return 0;
    }
    if (mode == "channel") {
        auto channel = StdioChannel::take();
        if (!channel) return 3;
        out_line("console");  // must reach standard error, not the channel
        std::cout << "console too" << std::endl;
        while (auto line = channel->read_line()) channel->write_line("chan:" + *line);
        return 0;
    }
    if (mode == "args") {
        for (size_t i = 2; i < args.size(); ++i) out_line(to_hex(args[i]));
        return 0;
    }
    if (mode == "program-args") {
        const auto given = program_arguments(argc, argv);
        for (size_t i = 1; i < given.size(); ++i) out_line(to_hex(given[i]));
        return 0;
    }
    if (mode == "sleep" && args.size() > 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(args[2])));
        out_line("slept");
        return 0;
    }
    if (mode == "exit" && args.size() > 2) return std::stoi(args[2]);
    if (mode == "env" && args.size() > 2) {
        out_line(get_env(args[2]).value_or("<unset>"));
        return 0;
    }
    if (mode == "cwd") {
        out_line(path_utf8(std::filesystem::current_path()));
        return 0;
    }
    if (mode == "pid") {
        out_line(std::to_string(current_process_id()));
        return 0;
    }
    if (mode == "flood" && args.size() > 2) {
        long left = std::stol(args[2]);
        std::string o(4096, 'o'), e(4096, 'e');
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<long>(left, 4096));
            std::fwrite(o.data(), 1, n, stdout);
            std::fflush(stdout);
            std::fwrite(e.data(), 1, n, stderr);
            std::fflush(stderr);
            left -= static_cast<long>(n);
        }
        return 0;
    }
    if (mode == "lock" && args.size() > 2) {
        auto lock = FileLock::try_acquire(utf8_path(args[2]));
        if (!lock) {
            out_line("busy");
            return 1;
        }
        lock->write_content(std::to_string(current_process_id()));
        out_line("locked");
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    // Takes the lock again and again, holding it 20 ms each time, until the stop
    // file appears.
    if (mode == "relock" && args.size() > 3) {
        const auto lock_path = utf8_path(args[2]), stop = utf8_path(args[3]);
        bool told = false;
        while (!std::filesystem::exists(stop)) {
            auto lock = FileLock::acquire(lock_path, std::chrono::seconds(20));
            if (!lock) {
                out_line("timed out");
                return 1;
            }
            if (!told) out_line("relocking");
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    if (mode == "ready-sleep") {
        out_line("ready");
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 0;
    }
    if (mode == "parent") {
        ProcessOptions o;
        o.args = {"ready-sleep"};
        o.kill_with_parent = true;
        o.out = ChildStream::pipe;  // only to learn that it runs; it never reads its input
        o.err = ChildStream::null;
        std::string error, line;
        auto child = Process::start(o, &error);
        if (!child) {
            out_line("error " + error);
            return 1;
        }
        if (child->read_line(line, std::chrono::seconds(20)) != ReadStatus::line) {
            out_line("error no answer from the child");
            return 1;
        }
        out_line(std::to_string(child->pid()));
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 0;
    }
    if (mode == "console" && args.size() > 2) {
        bool ok = write_console_line(from_hex(args[2]));
        std::fputs(ok ? "ok\n" : "refused\n", stderr);
        return 0;
    }
    if (mode == "relay" && args.size() > 3) {
        out_line(std::to_string(relay(args[2], args[3])));
        return 0;
    }
    if (mode == "handle" && args.size() > 3) {
        out_line(handle_open_on(args[2], args[3]) ? "present" : "absent");
        return 0;
    }
    if (mode == "stdin-eof") {
        out_line("ready");
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        out_line("eof");
        return 0;
    }
    return 2;
}
