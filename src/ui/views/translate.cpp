/*
 * Fills placeholders in interface strings and binds the string table to one language.
 */
#include "ui/views/translate.h"

#include "ui/i18n/i18n.h"

namespace zovik::ui {

std::string fill_placeholder(std::string text, const std::string& name, const std::string& value) {
    const std::string marker = "{" + name + "}";
    // Without the marker the text comes back unchanged.
    if (const auto at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), value);
    return text;
}

}  // namespace zovik::ui

namespace zovik::views {

Translate page_translator(const std::string& lang) {
    // The language is captured by copy, so the lookup may outlive the caller's string.
    return [lang](const std::string& key, const TextArgs& args) {
        if (args.empty()) return ui::t(lang, key);
        return ui::t(lang, key, ui::TextArgs(args.begin(), args.end()));
    };
}

}  // namespace zovik::views
