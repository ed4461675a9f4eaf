#include "senders/whatsapp_selectors.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/env.h"
#include "runtime/logger.h"
#include "runtime/json_limit.h"

namespace zovik {

namespace {

auto& log() {
    static auto l = get_logger("whatsapp_selectors");
    return *l;
}

std::map<std::string, std::string WhatsAppSelectors::*> text_members() {
    return {{"web_url", &WhatsAppSelectors::web_url},
            {"chat_url", &WhatsAppSelectors::chat_url},
            {"qr_canvas", &WhatsAppSelectors::qr_canvas},
            {"logged_in", &WhatsAppSelectors::logged_in},
            {"search_box", &WhatsAppSelectors::search_box},
            {"message_box", &WhatsAppSelectors::message_box},
            {"invalid_number", &WhatsAppSelectors::invalid_number},
            {"attach_button", &WhatsAppSelectors::attach_button},
            {"file_input", &WhatsAppSelectors::file_input},
            {"send_icon", &WhatsAppSelectors::send_icon},
            {"button_ancestor", &WhatsAppSelectors::button_ancestor},
            {"caption_box", &WhatsAppSelectors::caption_box},
            {"sent_status", &WhatsAppSelectors::sent_status},
            {"pending_status", &WhatsAppSelectors::pending_status},
            {"message_bubble", &WhatsAppSelectors::message_bubble},
            {"chat_header", &WhatsAppSelectors::chat_header},
            {"use_here", &WhatsAppSelectors::use_here}};
}

bool has_text(const nlohmann::ordered_json& v) {
    return v.is_string() && !v.get<std::string>().empty();
}

}  // namespace

// Fills the phone into chat_url and puts web_url in front unless the result is already a full
// address. With "/send?phone={phone}" and the phone 123, the result is web_url followed by
// "/send?phone=123".
std::string WhatsAppSelectors::chat_address(const std::string& phone) const {
    std::string url = chat_url;
    // Replaces every occurrence; 7 is the length of "{phone}". The search starts from the front
    // each time, so the phone must not contain that text itself.
    for (size_t at; (at = url.find("{phone}")) != std::string::npos;) url.replace(at, 7, phone);
    if (url.find("://") != std::string::npos) return url;
    std::string base = web_url;
    // The base gets a slash if it lacks one and the route loses its leading ones, so the two parts
    // do not join with a doubled or missing slash.
    if (!base.empty() && base.back() != '/') base.push_back('/');
    while (!url.empty() && url.front() == '/') url.erase(0, 1);
    return base + url;
}

// Leaves out the two addresses, which are not selectors. List entries carry their index, as in
// "document_choice[0]", so that a message can name the exact one.
std::vector<std::pair<std::string, std::string>> WhatsAppSelectors::named_selectors() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, member] : text_members())
        if (name != "web_url" && name != "chat_url") out.emplace_back(name, this->*member);
    for (size_t i = 0; i < document_choice.size(); ++i)
        out.emplace_back("document_choice[" + std::to_string(i) + "]", document_choice[i]);
    return out;
}

WhatsAppSelectors load_whatsapp_selectors(const std::filesystem::path& dir) {
    WhatsAppSelectors s;
    const auto path = dir / WHATSAPP_SELECTORS_FILE;
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_regular_file(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto doc = parse_json_bounded<nlohmann::ordered_json>(text.str());
        if (doc.is_discarded() || !doc.is_object()) {
            log().warn(
                "WhatsApp selectors file {} is not a JSON object; using the built-in selectors",
                path.string());
        } else {
            const auto members = text_members();
            std::vector<std::string> applied;
            for (const auto& [key, value] : doc.items()) {
                if (auto it = members.find(key); it != members.end()) {
                    if (!has_text(value)) {
                        log().warn(
                            "WhatsApp selectors file: member {} is not a non-empty text; ignored",
                            key);
                        continue;
                    }
                    if (key == "chat_url" &&
                        value.get<std::string>().find("{phone}") == std::string::npos) {
                        log().warn(
                            "WhatsApp selectors file: member chat_url has no {{phone}}; ignored");
                        continue;
                    }
                    s.*(it->second) = value.get<std::string>();
                    applied.push_back(key);
                } else if (key == "document_choice") {
                    bool ok = value.is_array() && !value.empty();
                    for (const auto& v : value) ok = ok && has_text(v);
                    if (!ok) {
                        log().warn(
                            "WhatsApp selectors file: member document_choice is not a list of "
                            "texts; ignored");
                        continue;
                    }
                    s.document_choice = value.get<std::vector<std::string>>();
                    applied.push_back(key);
                } else {
                    log().warn("WhatsApp selectors file: unknown member {} ignored", key);
                }
            }
            std::string list;
            for (const auto& a : applied) list += (list.empty() ? "" : ", ") + a;
            log().info("WhatsApp selectors loaded from {} ({})", path.string(),
                       list.empty() ? "no members" : list);
        }
    } else {
        log().info("WhatsApp selectors: built-in defaults (no {})", path.string());
    }
    if (auto env = platform::get_env(WHATSAPP_WEB_URL_ENV); env && !env->empty()) {
        s.web_url = *env;
        log().info("WhatsApp Web address from {}: {}", WHATSAPP_WEB_URL_ENV, s.web_url);
    }
    return s;
}

}  // namespace zovik
