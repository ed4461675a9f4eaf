#include "runtime/dicom_charset.h"

#include <gtest/gtest.h>

namespace zovik {
namespace {

TEST(DicomCharset, ReadsTheNamedCharacterSetOrSaysItCannot) {
    const struct {
        const char* term;
        std::string bytes;
        std::optional<std::string> utf8;
    } cases[] = {
        // "محمد" in ISO 8859-6; the term as DCMTK may return it, padded.
        {"ISO_IR 127", "\xE5\xCD\xE5\xCF", "\xd9\x85\xd8\xad\xd9\x85\xd8\xaf"},
        {"ISO_IR 127 ", "\xE5\xCD\xE5\xCF^Ali", "\xd9\x85\xd8\xad\xd9\x85\xd8\xaf^Ali"},
        {"ISO_IR 100", "M\xFCller^Ren\xE9", "M\xc3\xbcller^Ren\xc3\xa9"},
        {"ISO_IR 144", "\xB8\xD2\xD0\xDD", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"},  // "Иван"
        // Nothing to convert, code extensions, a term nobody defined.
        {"", "abc", std::nullopt},
        {"ISO_IR 6", "abc", std::nullopt},
        {"ISO_IR 192", "\xd9\x85", std::nullopt},
        {"ISO 2022 IR 127", "\xE5", std::nullopt},
        {"ISO_IR 999", "\xE5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        EXPECT_EQ(dicom_text_to_utf8(c.bytes, c.term), c.utf8);
    }
}

}  // namespace
}  // namespace zovik
