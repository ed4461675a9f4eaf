#pragma once
// Console output and the blocking fatal-error box.
#include <string>

namespace zovik::platform {

// Writes one UTF-8 line to standard output. False when the console's encoding cannot represent
// the text (nothing is written then).
bool write_console_line(const std::string& utf8_line);

// Makes the console (when there is one) show UTF-8 text: Windows consoles otherwise read bytes
// written to them (the log's lines on standard error) in the OEM code page, so Arabic shows as
// mojibake. Does nothing elsewhere.
void use_utf8_console();

// A blocking error box (MessageBoxW, MB_ICONERROR, caption = the program name) on Windows; does
// nothing elsewhere. Never fails.
void show_fatal_error(const std::string& message);

}  // namespace zovik::platform
