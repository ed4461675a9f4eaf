#include "platform/code_page.h"

namespace zovik::platform {

// Character sets are read through ICU off Windows; there are no system code pages here.
std::optional<std::string> code_page_to_utf8(std::string_view, unsigned) { return std::nullopt; }

}  // namespace zovik::platform
