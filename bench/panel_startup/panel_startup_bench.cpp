// Start-up time of the control panel: from starting `zovik-dicom-gateway --ui` to its log line for
// the first drawn frame of Home, under a private Xvfb. "Cold" is the first start on a fresh data
// folder and empty Qt and Mesa shader caches (settings and both databases are created); a second
// figure keeps the shader caches; "warm" starts again on the same folder. The reference is a bare
// Material ApplicationWindow of the same Qt, started by this program in its --reference mode, timed
// the same way. The operating system's file cache is not dropped (the machine is shared): cold
// means cold for the program's own files. Usage: bench_panel_startup [runs, default 5]
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "build_dirs.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int reference_window(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        ApplicationWindow { width: 1180; height: 760; visible: true; title: "reference"
            Label { anchors.centerIn: parent; text: "Reference" } })");
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    if (!window) return 1;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [] {
        std::puts("drawn");
        std::fflush(stdout);
        std::_Exit(0);
    });
    return QGuiApplication::exec();
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct PrivateX {
    std::optional<zovik::platform::Process> xvfb;
    std::string name;
};

PrivateX start_display() {
    zovik::platform::ProcessOptions o;
    o.program = "Xvfb";
    o.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    o.out = zovik::platform::ChildStream::pipe;
    o.err = zovik::platform::ChildStream::null;
    o.kill_with_parent = true;
    PrivateX d;
    d.xvfb = zovik::platform::Process::start(o);
    std::string number;
    if (d.xvfb && d.xvfb->read_line(number, 20s) == zovik::platform::ReadStatus::line) {
        d.name = ":" + number;
    }
    return d;
}

// Milliseconds until `drawn()` holds, or -1 after 30 s.
template <class Drawn>
double time_until(zovik::platform::Process& process, Drawn drawn, Clock::time_point start) {
    while (Clock::now() - start < 30s) {
        if (drawn()) {
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        if (!process.running()) return -1;
        std::this_thread::sleep_for(2ms);
    }
    return -1;
}

double panel_start(const std::string& display, const fs::path& root, const fs::path& cache) {
    const fs::path log =
        root / "home/.local/share/ZOVIK DICOM Gateway/logs/zovik_dicom_gateway.log";
    const std::size_t before = fs::exists(log) ? fs::file_size(log) : 0;
    zovik::platform::ProcessOptions o;
    o.program = zovik::test::in_binary_dir("bin/zovik-dicom-gateway");
    o.args = {"--ui"};
    o.env = {{"DISPLAY", display},
             {"QT_QPA_PLATFORM", "xcb"},
             {"HOME", (root / "home").string()},
             {"TMPDIR", (root / "tmp").string()},
             {"XDG_CACHE_HOME", cache.string()}};
    o.out = o.err = zovik::platform::ChildStream::null;
    o.kill_with_parent = true;
    const auto start = Clock::now();
    auto process = zovik::platform::Process::start(o);
    if (!process) return -1;
    const double ms = time_until(
        *process,
        [&] {
            return read_all(log).find("Control panel window drawn", before) != std::string::npos;
        },
        start);
    process->terminate();
    return ms;
}

double reference_start(const std::string& display, const char* self) {
    zovik::platform::ProcessOptions o;
    o.program = self;
    o.args = {"--reference"};
    o.env = {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}};
    o.out = zovik::platform::ChildStream::pipe;
    o.err = zovik::platform::ChildStream::null;
    o.kill_with_parent = true;
    const auto start = Clock::now();
    auto process = zovik::platform::Process::start(o);
    if (!process) return -1;
    std::string line;
    const bool ok = process->read_line(line, 30s) == zovik::platform::ReadStatus::line;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    process->terminate();
    return ok && line == "drawn" ? ms : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--reference") return reference_window(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    PrivateX display = start_display();
    if (display.name.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // The Qt and Mesa shader caches live in XDG_CACHE_HOME: "cold" starts with an empty one,
    // "new data folder" with the one the earlier runs filled.
    const fs::path shared_cache = fs::temp_directory_path() / "zovik_panel_bench_cache";
    fs::remove_all(shared_cache);
    std::vector<double> cold, fresh_data, warm, reference;
    for (int i = 0; i < runs; ++i) {
        const fs::path root =
            fs::temp_directory_path() / ("zovik_panel_bench_" + std::to_string(i));
        for (const bool own_cache : {true, false}) {
            fs::remove_all(root);
            fs::create_directories(root / "home");
            fs::create_directories(root / "tmp");
            const fs::path cache = own_cache ? root / "cache" : shared_cache;
            (own_cache ? cold : fresh_data).push_back(panel_start(display.name, root, cache));
            std::this_thread::sleep_for(300ms);  // the ended panel's lock goes with it
        }
        warm.push_back(panel_start(display.name, root, shared_cache));
        reference.push_back(reference_start(display.name, argv[0]));
        fs::remove_all(root);
    }
    fs::remove_all(shared_cache);
    const double ref = median(reference);
    std::printf("panel start to first frame of Home, median of %d runs under Xvfb\n", runs);
    std::printf("  cold (new data folder, empty shader caches): %8.1f ms  (%.2fx reference)\n",
                median(cold), median(cold) / ref);
    std::printf("  new data folder, shader caches filled:       %8.1f ms  (%.2fx reference)\n",
                median(fresh_data), median(fresh_data) / ref);
    std::printf("  warm (same data folder again):               %8.1f ms  (%.2fx reference)\n",
                median(warm), median(warm) / ref);
    std::printf("  reference (bare Material window):            %8.1f ms\n", ref);
    return 0;
}
