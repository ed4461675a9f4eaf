#pragma once
// A local WhatsApp-Web-like page on 127.0.0.1 for tests: a QR canvas that changes until the test
// links the phone, a chat list, chats opened by search box or by /send?phone=, an attach menu,
// file inputs, a media preview with a caption box and sent marks. Chromium really drives it; the
// page posts what it "sends" back to the server, where tests read it.
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zovik::testing {

struct WhatsAppReceived {
    std::string phone;
    std::string kind;       // "file" or "text"
    std::string file_name;  // for files
    std::string bytes;      // the file's content
    std::string caption;    // the caption typed into the preview, or the text message
    std::string input;      // the file input that took the file: "document" or "media"
};

// How the media preview behaves after a file was set.
enum class PreviewMode {
    normal,      // shows, sends on the send click, closes, marks the message sent
    sticks,      // shows, and stays open after the send click with no sent mark
    never,       // never shows
    no_caption,  // shows without a caption box
};

// When a sent file reaches the server, relative to the preview closing.
enum class UploadMode {
    after_close,   // the preview closes, the bubble shows a clock, then the upload, then the tick
    before_close,  // the upload finishes before the preview closes
    offline,       // the phone is offline: the bubble keeps its clock and nothing arrives
};

struct FakeWhatsAppOptions {
    std::string language = "en";  // "ar": the attach menu says "مستند"
    bool attach_button = true;    // false: no attach button, file inputs only
    // The attach button's attribute: "data-icon" (default page) or "data-testid" (second variant,
    // for a selectors-file override).
    std::string attach_attribute = "data-icon";
    std::chrono::milliseconds qr_rotation{3000};  // the QR canvas changes this often
};

class FakeWhatsAppWeb {
  public:
    explicit FakeWhatsAppWeb(FakeWhatsAppOptions options = {});
    ~FakeWhatsAppWeb();
    FakeWhatsAppWeb(const FakeWhatsAppWeb&) = delete;
    FakeWhatsAppWeb& operator=(const FakeWhatsAppWeb&) = delete;

    int port() const { return port_; }
    // The page's address, for ZOVIK_WHATSAPP_WEB_URL ("http://127.0.0.1:<port>/").
    std::string base_url() const;

    // "Scans" the QR code: the page switches to its chat list at its next look. The page stores
    // its login in the browser profile, so a restarted browser on the same profile comes back in.
    void link_phone();
    // Numbers (digits) the page reports as not on WhatsApp.
    void mark_unknown(const std::string& phone);
    // A chat already in the chat list, so the search box finds it.
    void add_chat(const std::string& phone);
    void set_preview(PreviewMode mode);
    void set_upload(UploadMode mode, std::chrono::milliseconds delay = {});
    // The search list puts this chat first whenever its number contains the typed digits.
    void set_wrong_search_hit(const std::string& phone);
    // The page asks "Leave site?" when it is left while an upload is still running.
    void set_leave_dialog(bool on);
    // The "Document" choice opens the native file chooser of an input that is never attached.
    void set_native_chooser(bool on);
    // The phone unlinks the session: the open page shows a QR code again until link_phone().
    void log_out();
    // Another window takes the session: the page shows its "Use here" screen.
    void open_elsewhere();
    int use_here_clicks() const;
    // Language and attach button take effect when the page is next loaded.
    void set_options(const FakeWhatsAppOptions& options);

    // How often the page asked for a chat by the /send?phone= route.
    int url_opens() const;
    // How often the attach menu was opened.
    int attach_clicks() const;
    // How many times the "Document" choice was clicked, by its label.
    int document_clicks(const std::string& label) const;
    // Clicks that landed on a send icon instead of its button, and on the decoy send button that
    // sits before the real one in the preview.
    int stray_send_clicks() const;
    std::vector<WhatsAppReceived> received() const;
    bool wait_for_received(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace zovik::testing
