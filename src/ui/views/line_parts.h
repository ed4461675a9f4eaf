#pragma once
// A line that mixes the page's words with dates, numbers and names, cut into parts that the
// panel lays out side by side in the page's direction (a Row mirrors for Arabic). Each part holds
// one kind of text, so the text engine never has to order a date or a name inside a sentence:
// Qt 6.4 showed "2026-12-01" as "01-12-2026" inside an Arabic sentence, and a Latin name and the
// time beside it traded places in an Arabic report line.
#include <string>
#include <vector>

#include "ui/views/translate.h"

namespace zovik::views {

struct LinePart {
    std::string text;    // without the spaces around it
    bool value = false;  // an argument's value (a date, a number, a name), not the page's words
    int gap = 0;         // the spaces before it in the line
    bool operator==(const LinePart&) const = default;
};
using LineParts = std::vector<LinePart>;

// `pattern` (a string-table text with {name} placeholders) filled with `args`, in parts: the
// pattern's words between the values, and each value. A number sign written against a value
// ("#{id}") stays with it ("#431"); punctuation after a value (the full stop) is a part of its
// own without a gap, so it ends the line on the line's side.
LineParts line_parts(const std::string& pattern, const TextArgs& args);
// The parts joined with their spaces: the whole line as one text.
std::string line_text(const LineParts& parts);

}  // namespace zovik::views
