/*
 * Converts in two hops, from the code page to UTF-16 and from there to UTF-8.
 */
#include "platform/code_page.h"

#include "platform/win_util.h"

namespace zovik::platform {

std::optional<std::string> code_page_to_utf8(std::string_view bytes, unsigned code_page) {
    if (!IsValidCodePage(code_page)) return std::nullopt;
    // Answered here because MultiByteToWideChar returns 0 for a zero length, which the check below
    // would take for a failure.
    if (bytes.empty()) return std::string();
    const int size = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), n) != n) return std::nullopt;
    return win::to_utf8(wide);
}

}  // namespace zovik::platform
