/*
 * Picks and reads the manual, turns paths into file addresses, lists the product details, and
 * hands files, folders and addresses to openers. manual_path serves both _manual_text and
 * open_manual, so the text on the page and the file opened follow the same language fallback.
 * SupportActions holds its folder, language and openers from construction on, and its methods
 * change none of them, so they can be called in any order.
 */
#include "ui/views/support_model.h"

#include <fmt/format.h>

#include <cstdlib>

#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/opener.h"
#include "runtime/constants.h"
#include "runtime/text.h"

namespace zovik::views {
namespace fs = std::filesystem;

// Only the prefix counts, so "ar" and "ar-EG" both choose the Arabic file. The English fallback is
// returned unchecked: the path may not exist, and callers must cope with that.
fs::path manual_path(const fs::path& app_root, const std::string& lang) {
    const fs::path docs = app_root / "docs";
    const fs::path chosen =
        docs / (lang.starts_with("ar") ? "USER_MANUAL.ar.md" : "USER_MANUAL.md");
    // With an error code, a failed lookup counts as "not a file" instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(chosen, ec)) return chosen;
    return docs / "USER_MANUAL.md";
}

std::string _manual_text(const fs::path& app_root, const std::string& lang) {
    std::ifstream in(manual_path(app_root, lang), std::ios::binary);
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return "";
    return text::repair_utf8(text.str());
}

std::string file_url(const fs::path& path) {
    const std::string generic = text::path_text(fs::path(fs::absolute(path).generic_u8string()));
    std::string out = "file://";
    if (!generic.starts_with("/")) out += "/";  // C:/... on Windows
    // Unsigned, because std::isalnum is undefined for negative values, which UTF-8 bytes can be in
    // a signed char.
    for (unsigned char c : generic) {
        const bool plain =
            std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
        if (plain)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> support_info() {
    return {{"help.product", APP_NAME},    {"help.version", APP_VERSION},
            {"help.build", build_info()},  {"help.manufacturer", MANUFACTURER_NAME},
            {"help.email", SUPPORT_EMAIL}, {"help.web", SUPPORT_WEBSITE}};
}

std::string build_info() {
#if defined(__clang__)
    const std::string compiler = fmt::format("Clang {}.{}", __clang_major__, __clang_minor__);
#elif defined(__GNUC__)
    const std::string compiler = fmt::format("GCC {}.{}", __GNUC__, __GNUC_MINOR__);
#else
    const std::string compiler = "C++";
#endif
    // The build date as digits ("Jan  2 2027" would be English on an Arabic page).
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // __DATE__ is "Mmm dd yyyy" with a space before a one-digit day. "Jan  2 2027" gives year
    // "2027", month 1 and day " 2", whose space atoi skips: 2027-01-02.
    const std::string date = __DATE__;
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (date.compare(0, 3, months[i]) == 0) month = i + 1;
    return fmt::format("{} · {}-{:02d}-{:02d}", compiler, date.substr(7, 4), month,
                       std::atoi(date.substr(4, 2).c_str()));
}

// An empty opener is replaced here, since calling an empty std::function would throw.
SupportActions::SupportActions(fs::path app_root, std::string lang, Opener open, Opener browse,
                               Opener mail)
    : app_root_(std::move(app_root)),
      lang_(std::move(lang)),
      open_(open ? std::move(open) : Opener(platform::open_with_system)),
      browse_(browse ? std::move(browse) : Opener(platform::open_with_system)),
      mail_(mail ? std::move(mail) : Opener(platform::open_with_system)) {}

void SupportActions::open_manual() const {
    const fs::path manual = manual_path(app_root_, lang_);
    std::error_code ec;
    // Both a missing manual and an opener that answers false lead on to the browser, whose own
    // answer is dropped.
    if (fs::is_regular_file(manual, ec) && open_(text::path_text(manual))) return;
    browse_(file_url(manual));
}

void SupportActions::mail_support() const {
    // Appended: GCC 12 warns falsely (-Warray-bounds) on std::string(literal) + ... here when the
    // file is compiled with the precompiled header.
    std::string url = "mailto:";
    url.append(SUPPORT_EMAIL);
    mail_(url);
}

void SupportActions::open_url(const std::string& url) const { browse_(url); }

bool SupportActions::open_folder(const fs::path& folder) const {
    std::error_code ec;
    // A failure here is not reported by itself; the opener is still asked, and its answer is the
    // result.
    fs::create_directories(folder, ec);
    return open_(text::path_text(folder));
}

}  // namespace zovik::views
