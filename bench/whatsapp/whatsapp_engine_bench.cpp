// Sends one JPG and one PDF per round through the WhatsApp engine to the local WhatsApp Web page
// with the production pauses, each counted as sent only once its own bubble shows the sent tick
// (the page uploads after its preview has closed), and prints each send's time beside the pauses
// it must wait anyway,
// then the resident memory of the idle browser (all its processes) and of this process.
// Usage (needs a display): xvfb-run -a bench_whatsapp_engine [rounds, default 5]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_whatsapp_web.h"
#include "senders/whatsapp_engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One field of /proc/<pid>/<file> in KiB ("VmRSS:" of status, "Pss:" of smaps_rollup).
long kib(long pid, const char* file, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return 0;
}

// The process and all its descendants.
std::vector<long> process_tree(long root) {
    std::map<long, long> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        long ppid = 0;
        std::sscanf(stat.c_str() + close + 2, "%*c %ld", &ppid);
        parent[std::stol(name)] = ppid;
    }
    std::vector<long> tree = {root};
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, pp] : parent)
            if (pp == tree[i]) tree.push_back(pid);
    return tree;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    zovik::testing::FakeWhatsAppWeb fake;
    const std::string phone = "966501234567";
    fake.add_chat(phone);
    fake.link_phone();
    setenv("ZOVIK_WHATSAPP_WEB_URL", fake.base_url().c_str(), 1);

    const fs::path dir = fs::temp_directory_path() / ("zovik_wa_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path jpg = dir / "image.jpg", pdf = dir / "page.pdf";
    std::ofstream(jpg, std::ios::binary) << std::string(400 * 1024, 'j');
    std::ofstream(pdf, std::ios::binary) << "%PDF-1.4\n" << std::string(900 * 1024, 'p');

    zovik::WhatsAppEngineOptions o;
    o.profile_dir = dir / "session";
    o.qr_path = dir / "qr.png";
    o.selectors_dir = dir;
    o.console_line = [](const std::string&) {};
    zovik::_WhatsAppEngine engine(o, [](const zovik::EngineJson&) {});
    const auto boot0 = Clock::now();
    engine.boot();
    // The start ends when the page is up; the stored login shows a moment later.
    for (int i = 0; i < 300 && !engine.logged_in(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double boot_ms = ms_since(boot0);
    if (!engine.logged_in()) {
        std::fprintf(stderr, "the engine did not log in: %s\n",
                     engine.start_error().value_or("").c_str());
        return 1;
    }
    const auto& t = o.timings;
    // Pauses every send waits whatever the page does: after the attach click and before the send
    // click; a PDF also waits after the Document choice.
    const double floor_jpg =
        static_cast<double>((t.after_attach_click + t.before_send_click).count());
    const double floor_pdf = floor_jpg + static_cast<double>(t.after_document_click.count());
    double jpg_ms = 0, pdf_ms = 0;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        failures += !engine.send_file(phone, jpg.string(), "Patient " + std::to_string(i));
        jpg_ms += ms_since(t0);
        t0 = Clock::now();
        failures += !engine.send_file(phone, pdf.string(), "Patient " + std::to_string(i));
        pdf_ms += ms_since(t0);
    }
    jpg_ms /= rounds;
    pdf_ms /= rounds;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
    // Resident sizes count the pages the browser's processes share once per process; the
    // proportional sizes share them out, so their sum is what the browser really holds.
    long browser_rss = 0, browser_pss = 0;
    const auto tree = process_tree(engine.browser_pid());
    for (long pid : tree) {
        browser_rss += kib(pid, "status", "VmRSS:");
        browser_pss += kib(pid, "smaps_rollup", "Pss:");
    }
    const long own_kib = kib(getpid(), "status", "VmRSS:");

    std::printf("boot with a stored login: %.0f ms\n", boot_ms);
    std::printf("JPG send: %.0f ms (fixed pauses %.0f ms, ratio %.2f)\n", jpg_ms, floor_jpg,
                jpg_ms / floor_jpg);
    std::printf("PDF send: %.0f ms (fixed pauses %.0f ms, ratio %.2f)\n", pdf_ms, floor_pdf,
                pdf_ms / floor_pdf);
    std::printf("JPG + PDF: %.0f ms per print, %d of %d sends failed\n", jpg_ms + pdf_ms, failures,
                2 * rounds);
    std::printf(
        "idle memory: browser %ld KiB proportional (%ld KiB resident summed) in %zu processes; "
        "engine process %ld KiB resident (browser/engine %.1f)\n",
        browser_pss, browser_rss, tree.size(), own_kib,
        own_kib ? static_cast<double>(browser_pss) / own_kib : 0.0);
    engine.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return failures ? 1 : 0;
}
