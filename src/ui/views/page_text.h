#pragma once
// How the page models look their texts up: any Translate function (tests pass their own); the
// panel passes page_translator, the string table in the page's language.
#include <functional>
#include <map>
#include <string>

namespace zovik::views {

using TextArgs = std::map<std::string, std::string>;
// The text of `key` with each "{name}" replaced by its argument; the key itself when unknown.
using Translate = std::function<std::string(const std::string& key, const TextArgs& args)>;

// The panel's string table (ui::t) in `lang`.
Translate page_translator(const std::string& lang);

}  // namespace zovik::views
