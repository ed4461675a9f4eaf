// Lines cut into the parts the panel lays out side by side: the words between the values, each
// value, and the spaces between them.
#include "ui/views/line_parts.h"

#include <gtest/gtest.h>

#include "ui/i18n/i18n.h"

namespace zovik::views {
namespace {

using P = LinePart;

TEST(LineParts, CutAtTheValuesWithTheirGaps) {
    const TextArgs args = {{"count", "430"}, {"start", "2026-12-01"}, {"end", "2026-12-31"},
                           {"id", "431"},    {"name", "يوسف_حسن"},    {"empty", ""}};
    const struct {
        const char* pattern;
        LineParts parts;
    } cases[] = {
        {"Showing {count} job(s) from {start} to {end}.",
         {P{"Showing", false, 0}, P{"430", true, 1}, P{"job(s) from", false, 1},
          P{"2026-12-01", true, 1}, P{"to", false, 1}, P{"2026-12-31", true, 1}, P{".", false, 0}}},
        {"عرض {count} عملية من {start} إلى {end}.",
         {P{"عرض", false, 0}, P{"430", true, 1}, P{"عملية من", false, 1}, P{"2026-12-01", true, 1},
          P{"إلى", false, 1}, P{"2026-12-31", true, 1}, P{".", false, 0}}},
        // A number sign stays with its number; two spaces are a gap of two.
        {"#{id}  {name}", {P{"#431", true, 0}, P{"يوسف_حسن", true, 2}}},
        {"Edit contact #{id}", {P{"Edit contact", false, 0}, P{"#431", true, 1}}},
        // An empty value leaves no part; its spaces stay in the gap.
        {"a {empty} b", {P{"a", false, 0}, P{"b", false, 2}}},
        {"{start}", {P{"2026-12-01", true, 0}}},
        {"no values", {P{"no values", false, 0}}},
        // A text the lookup cannot format stays one part of the page's words.
        {"{count} {missing}", {P{"{count} {missing}", false, 0}}},
    };
    for (const auto& c : cases) {
        const LineParts parts = line_parts(c.pattern, args);
        EXPECT_EQ(parts, c.parts) << c.pattern;
        // Joined, the parts are the line the lookup formats.
        EXPECT_EQ(line_text(parts),
                  ui::format_named(c.pattern, ui::TextArgs(args.begin(), args.end())))
            << c.pattern;
    }
}

}  // namespace
}  // namespace zovik::views
