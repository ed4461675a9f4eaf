#pragma once
// The support page's logic: the product and support details, the user manual's text in the
// panel's language, and the openers (manual, e-mail, website, log and data folders).
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zovik::views {

// The manual file for `lang` under app_root/docs: "USER_MANUAL.ar.md" when lang starts with
// "ar", else "USER_MANUAL.md"; the English file when the chosen one is not a file.
std::filesystem::path manual_path(const std::filesystem::path& app_root, const std::string& lang);

// The manual's text as stored (Markdown marks included), repaired where it is not valid UTF-8;
// "" when it cannot be read.
std::string _manual_text(const std::filesystem::path& app_root, const std::string& lang);

// "file://" address of an absolute path, with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_url(const std::filesystem::path& path);

// The info lines: label key and value, in the order the page shows them.
std::vector<std::pair<std::string, std::string>> support_info();

// The build line shown under the version: compiler, build type and date.
std::string build_info();

class SupportActions {
  public:
    using Opener = std::function<bool(const std::string&)>;
    // `open` opens a file with its registered application, `browse` a URL in the web browser,
    // `mail` a mailto: address; all default to the system's opener.
    SupportActions(std::filesystem::path app_root, std::string lang, Opener open = {},
                   Opener browse = {}, Opener mail = {});

    // Opens the manual; when the system refuses, sends the browser to its file address.
    void open_manual() const;
    void mail_support() const;
    void open_url(const std::string& url) const;
    // Opens a folder (the log or data folder), creating it first when missing.
    bool open_folder(const std::filesystem::path& folder) const;

  private:
    std::filesystem::path app_root_;
    std::string lang_;
    Opener open_, browse_, mail_;
};

}  // namespace zovik::views
