#pragma once
// How the page view models look their interface strings up. The Settings and Phone book models
// take a key-only lookup (ui::Translate) and fill placeholders themselves; the Job log, Reports and
// Support models take a lookup with arguments (views::Translate). The panel passes the string table
// in the page's language; tests pass small tables of their own.
#include <functional>
#include <map>
#include <string>

namespace zovik::ui {

using Translate = std::function<std::string(const std::string& key)>;

// Replaces the first "{name}" in `text` with `value`.
std::string fill_placeholder(std::string text, const std::string& name, const std::string& value);

}  // namespace zovik::ui

namespace zovik::views {

using TextArgs = std::map<std::string, std::string>;
// The text of `key` with each "{name}" replaced by its argument; the key itself when unknown.
using Translate = std::function<std::string(const std::string& key, const TextArgs& args)>;

// The panel's string table (ui::t) in `lang`.
Translate page_translator(const std::string& lang);

}  // namespace zovik::views
