/*
 * Writes a console line and retries once in ASCII when that fails, one question mark per decoded
 * character rather than per byte.
 */
#include "runtime/console.h"

#include "platform/console.h"
#include "runtime/text.h"

namespace zovik {

std::string ascii_fallback(const std::string& message) {
    std::string out;
    for (char32_t c : text::decode(message)) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

void safe_print(const std::string& message) {
    if (!platform::write_console_line(message)) platform::write_console_line(ascii_fallback(message));
}

}  // namespace zovik
