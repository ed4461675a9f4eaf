// POSIX console output: one write per line; the locale's codeset decides whether non-ASCII text
// can be shown.
#include "platform/console.h"

#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <strings.h>

namespace zovik::platform {

namespace {

bool has_non_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

bool codeset_is_utf8() {
    // The codeset of the user's locale (LC_ALL / LC_CTYPE / LANG), read without touching the
    // process-wide locale that the program may never have set.
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return false;
    const char* cs = ::nl_langinfo_l(CODESET, loc);
    bool utf8 = cs && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "UTF8") == 0);
    ::freelocale(loc);
    return utf8;
}

}  // namespace

bool write_console_line(const std::string& utf8_line) {
    if (has_non_ascii(utf8_line) && !codeset_is_utf8()) return false;
    std::fflush(stdout);  // keep the order with anything written through stdio before
    std::string line = utf8_line;
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return true;  // a closed or broken stdout is not an encoding problem
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void use_utf8_console() {}

void show_fatal_error(const std::string&) {}

}  // namespace zovik::platform
