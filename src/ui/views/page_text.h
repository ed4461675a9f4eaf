#pragma once
// The texts of the job log, reports and support pages in English and Arabic, and the lookup the
// page models call. A model takes any Translate function (the panel passes its string table);
// page_text is the table for these pages' own keys.
#include <functional>
#include <map>
#include <string>

namespace zovik::views {

using TextArgs = std::map<std::string, std::string>;
// The text of `key` with each "{name}" replaced by its argument; the key itself when unknown.
using Translate = std::function<std::string(const std::string& key, const TextArgs& args)>;

// This table's text for `key` in `lang` ("ar..." for Arabic, English otherwise, English for a key
// the Arabic table lacks); the key itself when neither table has it.
std::string page_text(const std::string& lang, const std::string& key, const TextArgs& args = {});

// A Translate bound to page_text in one language.
Translate page_translator(const std::string& lang);

// "{name}" replaced by its argument for every argument; other braces kept.
std::string fill_args(std::string text, const TextArgs& args);

}  // namespace zovik::views
