#pragma once
// Text in one of the system's single- or multi-byte code pages, turned into UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace zovik::platform {

// `bytes` read in the Windows code page `code_page` (28596 for ISO 8859-6, ...) as UTF-8; absent
// when the system cannot read that code page. Only Windows has these code pages: elsewhere the
// answer is always absent.
std::optional<std::string> code_page_to_utf8(std::string_view bytes, unsigned code_page);

}  // namespace zovik::platform
