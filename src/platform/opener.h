#pragma once
// Opens a web address, a "mailto:" address or a file with the system's default handler
// (ShellExecuteW "open" on Windows, xdg-open elsewhere). True when the system accepted it.
#include <string>

namespace zovik::platform {

bool open_with_system(const std::string& target);

}  // namespace zovik::platform
