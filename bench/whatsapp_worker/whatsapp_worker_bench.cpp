// Run by hand: bench_whatsapp_worker [rounds]. Starts a private Xvfb display, the local WhatsApp
// Web page and the local Bot API, then measures, per round, the time from a converted JPG and PDF
// to both files sent: through the WhatsApp facade (worker child, Chromium, the page's preview and
// sent marks, production pauses) and, as the reference, through the Telegram sender. Then the idle
// resident memory of the worker and of all its Chromium processes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "build_dirs.h"
#include "fake_bot_api.h"
#include "fake_whatsapp_web.h"
#include "private_display.h"
#include "runtime/config.h"
#include "senders/telegram_sender.h"
#include "senders/whatsapp_sender.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Works on a copy, so the caller's samples keep their round order. An even count gives the upper
// of the two middle values: of 4 samples v[2], the third smallest. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Only the leading bytes make the file look like its type; the rest is filler up to exactly `size`
// bytes. The temporary stream closes at the end of its statement, so the file is complete on
// return.
void write_bytes(const fs::path& p, std::size_t size, const std::string& head) {
    std::string body = head;
    body.resize(size, '\x5a');
    std::ofstream(p, std::ios::binary) << body;
}

}  // namespace

int main(int argc, char** argv) {
    // No argument means 3 rounds. Text that is not a number reads as 0 and is raised to 1, so the
    // medians have at least one sample.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path root = fs::temp_directory_path() / fmt::format("zovik_bench_wa_{}", ::getpid());
    // HOME moves into this run's folder before the display, the page and the worker start, so what
    // they write there goes with the folder at the end.
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("ZOVIK_SKIP_RATE_LIMIT", "1", 1);

    // Declared before the page, the bot and the senders, so it is destroyed after them, and the
    // worker does not lose its display while it still runs.
    zovik::test::PrivateDisplay display;
    if (display.display().empty()) {
        fmt::print(stderr, "Xvfb did not start\n");
        return 1;
    }
    zovik::testing::FakeWhatsAppWeb page;
    // The same digits as the number given to send_file below, there with a leading "+". The phone
    // is linked before the worker starts, because the login is awaited right after the start.
    page.add_chat("201001234567");
    page.link_phone();
    zovik::testing::FakeBotApi bot;
    ::setenv("ZOVIK_TELEGRAM_API_URL", bot.base_url().c_str(), 1);

    // A film-sized JPG (about 600 kB) and its one-page PDF (about 700 kB).
    const fs::path jpg = root / "Patient_20260101_120000_1.jpg";
    const fs::path pdf = root / "Patient_20260101_120000_1.pdf";
    write_bytes(jpg, 600 * 1024, "\xFF\xD8\xFF\xE0");
    write_bytes(pdf, 700 * 1024, "%PDF-1.4\n");

    // The worker is the gateway program from the build tree, so that must be built first. The page
    // address is handed over in the options, not set in this process.
    zovik::WhatsAppSenderOptions options;
    options.program = zovik::test::in_binary_dir("bin/zovik-dicom-gateway");
    options.env = {{"ZOVIK_WHATSAPP_WEB_URL", page.base_url()}};
    zovik::WhatsAppSender wa(zovik::Json{{"whatsapp_session_dir", (root / "profile").string()}},
                             options);
    auto t0 = Clock::now();
    // The login is awaited only after a successful start, and each wait has its own limit, so
    // start_s can reach about 90 seconds.
    if (!wa.start(60s) || !wa.wait_until_logged_in(30s)) {
        fmt::print(stderr, "WhatsApp worker did not start: {}\n", wa.start_error().value_or(""));
        return 1;
    }
    const double start_s = seconds_since(t0);

    auto settings = std::make_shared<zovik::LiveSettings>(
        zovik::Json{{"telegram_bot_token", zovik::testing::FAKE_BOT_TOKEN}});
    zovik::TelegramSender telegram(settings);

    std::vector<double> wa_jpg, wa_pdf, wa_both, tg_both;
    for (int r = 0; r < rounds; ++r) {
        t0 = Clock::now();
        const bool j = wa.send_file("+201001234567", jpg, "Benchmark caption");
        wa_jpg.push_back(seconds_since(t0));
        // t1 times the PDF alone while t0 keeps running from before the JPG. With 2 s for the JPG
        // and 3 s for the PDF, wa_both gets 5 s.
        const auto t1 = Clock::now();
        const bool p = wa.send_file("+201001234567", pdf, "Benchmark caption");
        wa_pdf.push_back(seconds_since(t1));
        wa_both.push_back(seconds_since(t0));
        t0 = Clock::now();
        const bool tj = telegram.send_photo("555000111", jpg, "Benchmark caption");
        const bool tp = telegram.send_document("555000111", pdf, "Benchmark caption");
        tg_both.push_back(seconds_since(t0));
        // One failed send ends the run, since the time of a failure would distort the medians.
        if (!j || !p || !tj || !tp) {
            fmt::print(stderr, "round {}: a send failed (wa {} {}, tg {} {})\n", r, j, p, tj, tp);
            return 1;
        }
    }

    // Idle: nothing to send for a few seconds.
    std::this_thread::sleep_for(5s);
    // Read while the worker still runs; stop() comes only after the measurements.
    const long worker = wa.child_pid();
    const long worker_kb = zovik::test::resident_kb(worker);
    const long worker_pss = zovik::test::proportional_kb(worker);
    long chromium_kb = 0;
    long chromium_pss = 0;
    int chromium_processes = 0;
    // Each process below the worker is counted as Chromium.
    for (long pid : zovik::test::descendants(worker)) {
        chromium_kb += zovik::test::resident_kb(pid);
        chromium_pss += zovik::test::proportional_kb(pid);
        ++chromium_processes;
    }

    fmt::print("WhatsApp worker start until logged in: {:.2f} s\n", start_s);
    fmt::print("Converted to sent, median of {} rounds (JPG {} kB + PDF {} kB):\n", rounds,
               fs::file_size(jpg) / 1024, fs::file_size(pdf) / 1024);
    fmt::print("  WhatsApp JPG            {:8.2f} s\n", median(wa_jpg));
    fmt::print("  WhatsApp PDF            {:8.2f} s\n", median(wa_pdf));
    fmt::print("  WhatsApp JPG + PDF      {:8.2f} s\n", median(wa_both));
    fmt::print("  Telegram JPG + PDF      {:8.2f} s   (reference, local Bot API)\n",
               median(tg_both));
    // Compares the medians of the whole pairs: 5 s against 0.05 s prints 100.0. A Telegram median
    // of 0 prints 0.0 instead of dividing by it.
    fmt::print("  ratio WhatsApp/Telegram {:8.1f}\n",
               median(tg_both) > 0 ? median(wa_both) / median(tg_both) : 0.0);
    fmt::print("Idle memory (RSS counts shared pages in every process, PSS shares them out):\n");
    fmt::print("  worker                  RSS {:8.1f} MB   PSS {:8.1f} MB\n", worker_kb / 1024.0,
               worker_pss / 1024.0);
    fmt::print("  Chromium, {} processes   RSS {:8.1f} MB   PSS {:8.1f} MB\n", chromium_processes,
               chromium_kb / 1024.0, chromium_pss / 1024.0);
    fmt::print("  ratio Chromium/worker   PSS {:8.1f}\n",
               worker_pss > 0 ? static_cast<double>(chromium_pss) / worker_pss : 0.0);
    // The browser profile lies inside `root`, so the worker stops before the folder is removed. A
    // failed removal does not change the exit code.
    wa.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
