#pragma once
// How a page view model looks up its interface strings: the panel passes its string table lookup,
// tests pass a small table of their own.
#include <functional>
#include <string>

namespace zovik::ui {

using Translate = std::function<std::string(const std::string& key)>;

// Replaces the first "{name}" in `text` with `value`.
std::string fill_placeholder(std::string text, const std::string& name, const std::string& value);

}  // namespace zovik::ui
