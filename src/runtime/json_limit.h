#pragma once
// JSON read from files and peers with a nesting limit: a value nested thousands of levels deep
// would overflow the stack of whatever walks it later (copies, dump(), comparisons). The depth
// is checked while the parser runs, so such a value is never built.
#include <nlohmann/json.hpp>

#include <string_view>

namespace zovik {

// Deeper than any file or message of the program nests (the settings file has the same limit).
inline constexpr int JSON_MAX_DEPTH = 32;

// The parsed value, or a discarded one (is_discarded()) when the text is not JSON or nests
// deeper than `max_depth`. Never throws.
template <class J = nlohmann::ordered_json>
J parse_json_bounded(std::string_view text, int max_depth = JSON_MAX_DEPTH) {
    struct TooDeep {};
    try {
        return J::parse(
            text.begin(), text.end(),
            [max_depth](int depth, typename J::parse_event_t, J&) {
                if (depth > max_depth) throw TooDeep{};
                return true;
            },
            /*allow_exceptions=*/false);
    } catch (...) {
        return J(J::value_t::discarded);
    }
}

}  // namespace zovik
