#pragma once
// The page selectors and addresses used on WhatsApp Web. Defaults are compiled in; the optional
// "whatsapp_selectors.json" in the data folder overrides any member, because the real page
// changes often, and ZOVIK_WHATSAPP_WEB_URL overrides web_url.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zovik {

inline constexpr const char* WHATSAPP_SELECTORS_FILE = "whatsapp_selectors.json";
inline constexpr const char* WHATSAPP_WEB_URL_ENV = "ZOVIK_WHATSAPP_WEB_URL";

struct WhatsAppSelectors {
    std::string web_url = "https://web.whatsapp.com/";
    // Opens a chat by number; {phone} is replaced by the digits. Relative: joined to web_url.
    std::string chat_url = "send?phone={phone}";
    std::string qr_canvas = "div[data-ref] canvas, canvas[aria-label*='QR']";
    std::string logged_in = "#pane-side, [aria-label='Chat list'], [data-testid='chat-list']";
    std::string search_box =
        "div[contenteditable='true'][data-tab='3'], div[role='textbox'][aria-label*='Search']";
    std::string message_box =
        "footer div[contenteditable='true'][data-tab='10'], div[role='textbox'][aria-label*='Type "
        "a message']";
    // The page's modal popup with a button of its own (its "OK"): found by its shape, so that the
    // page's language does not matter. The "starting chat" popup has no button.
    std::string invalid_number =
        "div[data-animate-modal-popup='true']:has([role='button'], button)";
    std::string attach_button =
        "span[data-icon='plus-rounded'], span[data-icon='attach-menu-plus'], "
        "span[data-icon='clip'], "
        "div[title='Attach'], button[title='Attach']";
    std::vector<std::string> document_choice = {
        "[aria-label=\"Document\"]", "[aria-label=\"مستند\"]", "li:has-text(\"Document\")",
        "span:has-text(\"Document\")", "span:has-text(\"مستند\")"};
    std::string file_input = "input[type='file']";
    std::string send_icon = "span[data-icon='wds-ic-send-filled'], span[data-icon='send']";
    std::string button_ancestor = "xpath=ancestor::*[@role='button'][1]";
    std::string caption_box =
        "div[contenteditable='true'][aria-label*='caption' i], "
        "div[contenteditable='true'][aria-label*='شرح']";
    std::string sent_status = "span[data-icon='msg-check'], span[data-icon='msg-dblcheck']";
    // The clock icon of a message that has not reached WhatsApp's server yet.
    std::string pending_status = "span[data-icon='msg-time']";
    // One outgoing message of the open chat.
    std::string message_bubble = "div.message-out";
    // The open chat's header, which names its number (or the saved contact).
    std::string chat_header = "#main header";
    // The button of the "open in another window" screen that takes the session back.
    std::string use_here =
        "[role='button']:has-text(\"Use here\"), button:has-text(\"Use here\"), "
        "[role='button']:has-text(\"استخدم هنا\"), button:has-text(\"استخدم هنا\")";

    // The chat address for these digits (digits only ever come from whatsapp_phone_digits).
    std::string chat_address(const std::string& phone) const;
    // Every selector with its member name, for checking them in the page ("document_choice[2]").
    std::vector<std::pair<std::string, std::string>> named_selectors() const;
};

// The defaults, overridden by `dir`/whatsapp_selectors.json when it exists and by the
// environment's web address; logs once which file, if any, was applied, and every member it
// ignored.
WhatsAppSelectors load_whatsapp_selectors(const std::filesystem::path& dir);

}  // namespace zovik
