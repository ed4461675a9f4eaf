#pragma once
// One engine on the local WhatsApp Web page, with short pauses, its events, console lines and
// log lines collected for assertions.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser_support.h"
#include "fake_whatsapp_web.h"
#include "senders/whatsapp_engine.h"
#include "test_support.h"

namespace zovik::test {

using namespace std::chrono_literals;
using testing::FakeWhatsAppWeb;

inline WhatsAppTimings fast_timings() {
    WhatsAppTimings t;
    t.boot_pause = 0ms;
    t.login_wait = 20s;
    t.open_chat_search = 1500ms;
    t.open_chat_url = 15s;
    t.message_box_wait = 10s;
    t.after_attach_click = 50ms;
    t.after_document_click = 50ms;
    t.file_input_wait = 3s;
    t.preview_interval = 25ms;
    t.before_send_click = 50ms;
    t.confirm_interval = 25ms;
    t.after_preview_closed = 50ms;
    t.poll_interval = 25ms;
    t.qr_poll = 100ms;
    t.browser_start = 20s;
    t.command_timeout = 10s;
    return t;
}

class EngineRig {
  public:
    explicit EngineRig(FakeWhatsAppWeb& fake, std::filesystem::path profile = {})
        : fake_(fake),
          logs_({"whatsapp_engine", "whatsapp_web", "whatsapp_selectors", "browser"}, "%l|%v",
                2000) {
        // The address is passed through the process environment and overwrites an earlier value,
        // so the rig built last decides it.
        setenv("ZOVIK_WHATSAPP_WEB_URL", fake.base_url().c_str(), 1);
        // Passing a profile lets two rigs in turn share one stored login; without it the session
        // lives in this rig's own folder.
        options.profile_dir = profile.empty() ? dir_.path() / "session" : profile;
        options.qr_path = dir_.path() / "whatsapp_qr.png";
        options.selectors_dir = dir_.path();
        options.timings = fast_timings();
        // The payload is written as it comes, not drawn as an image, so a test can read it back
        // from qr_path.
        options.write_qr = [](const std::string& payload, const std::filesystem::path& dest) {
            std::ofstream(dest, std::ios::binary) << payload;
            return true;
        };
        options.console_line = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            console_.push_back(line);
        };
    }
    ~EngineRig() {
        // Members are destroyed in reverse order, so engine would outlive mutex_, events_ and
        // console_. Stopping it here happens while the lists its callbacks write to still exist.
        if (engine) engine->stop();
    }

    // Creates the engine and boots it.
    void boot() {
        engine = std::make_unique<_WhatsAppEngine>(options, [this](const EngineJson& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        });
        engine->boot();
    }
    // Boots with the phone linked beforehand, so the page comes up logged in (the boot ends when
    // the page is up, the login may follow a moment later).
    void boot_linked() {
        fake_.link_phone();
        boot();
        ASSERT_TRUE(wait_until([&] { return engine->logged_in(); }, 20s)) << logs_.dump();
    }
    // The last state the engine reported ("linked", "logged_out", ...), or empty.
    std::string state() const {
        const auto states = events("state");
        return states.empty() ? std::string() : states.back().value("state", std::string());
    }

    std::vector<EngineJson> events(const std::string& type = "") const {
        std::lock_guard lock(mutex_);
        std::vector<EngineJson> out;
        for (const auto& e : events_)
            if (type.empty() || e.value("type", std::string()) == type) out.push_back(e);
        return out;
    }
    std::vector<std::string> console() const {
        std::lock_guard lock(mutex_);
        return console_;
    }
    const ModuleLogCapture& logs() const { return logs_; }
    int log_count(const std::string& part) const {
        int n = 0;
        // Counts matching lines, not matches: a line that holds the text twice adds one.
        for (const auto& l : logs_.lines()) n += l.find(part) != std::string::npos;
        return n;
    }
    std::filesystem::path file(const std::string& name, const std::string& content) const {
        auto p = dir_.path() / "files" / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

    WhatsAppEngineOptions options;
    std::unique_ptr<_WhatsAppEngine> engine;

  private:
    FakeWhatsAppWeb& fake_;
    TempDir dir_{"zovik_wa_engine"};
    ModuleLogCapture logs_;
    mutable std::mutex mutex_;
    std::vector<EngineJson> events_;
    std::vector<std::string> console_;
};

// Bytes of every value, so that a file that arrives changed is seen.
inline std::string binary_content(std::size_t size, int seed) {
    // The step 31 is odd, so each run of 256 bytes holds every value once. With seed 7 the bytes
    // start 7, 38, 69.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) & 0xFF);
    return s;
}

}  // namespace zovik::test
