#include "runtime/dicom_charset.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

#include "platform/code_page.h"
#include "runtime/text.h"

namespace zovik {
namespace {

struct Charset {
    const char* term;       // the value of the data set's element (0008,0005)
    const char* icu_name;   // ICU's converter name
    unsigned windows_code_page;
};

// The single-byte and multi-byte character sets that need no code extensions.
constexpr Charset CHARSETS[] = {
    {"ISO_IR 100", "ISO-8859-1", 28591}, {"ISO_IR 101", "ISO-8859-2", 28592},
    {"ISO_IR 109", "ISO-8859-3", 28593}, {"ISO_IR 110", "ISO-8859-4", 28594},
    {"ISO_IR 144", "ISO-8859-5", 28595}, {"ISO_IR 127", "ISO-8859-6", 28596},
    {"ISO_IR 126", "ISO-8859-7", 28597}, {"ISO_IR 138", "ISO-8859-8", 28598},
    {"ISO_IR 148", "ISO-8859-9", 28599}, {"ISO_IR 203", "ISO-8859-15", 28605},
    {"ISO_IR 166", "TIS-620", 874},      {"ISO_IR 13", "Shift_JIS", 932},
    {"GB18030", "GB18030", 54936},       {"GBK", "GBK", 936},
};

// Through ICU; absent when this ICU has no table for the character set (a build with ICU's stub
// data has only the algorithmic ones, ISO 8859-1 among them).
std::optional<std::string> icu_to_utf8(std::string_view bytes, const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(name, &status), ucnv_close);
    if (U_FAILURE(status) || !conv) return std::nullopt;
    std::vector<UChar> units(bytes.size() * 2 + 1);
    const int32_t n = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()),
                                    bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    icu::UnicodeString(units.data(), n).toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> dicom_text_to_utf8(std::string_view bytes, std::string_view term) {
    const std::string t = text::trim(term);
    for (const Charset& c : CHARSETS) {
        if (t != c.term) continue;
        if (auto out = icu_to_utf8(bytes, c.icu_name)) return out;
        return platform::code_page_to_utf8(bytes, c.windows_code_page);
    }
    return std::nullopt;
}

}  // namespace zovik
