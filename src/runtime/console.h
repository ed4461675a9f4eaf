#pragma once
// Console lines for the operator.
#include <string>

namespace zovik {

// Writes one line to standard output; when the console cannot represent the text, writes it
// again with every non-ASCII character replaced by "?".
void safe_print(const std::string& message);

// The ASCII form used by safe_print's fallback.
std::string ascii_fallback(const std::string& message);

}  // namespace zovik
