/*
 * Binds a language, by copy, into a lookup function that converts the argument map to the type
 * ui::t takes.
 */
#include "ui/views/page_text.h"

#include "ui/i18n/i18n.h"

namespace zovik::views {

Translate page_translator(const std::string& lang) {
    return [lang](const std::string& key, const TextArgs& args) {
        if (args.empty()) return ui::t(lang, key);
        return ui::t(lang, key, ui::TextArgs(args.begin(), args.end()));
    };
}

}  // namespace zovik::views
