#pragma once
// Text of DICOM elements in the character set their data set names (element (0008,0005)),
// turned into UTF-8 without DCMTK's own conversion, which some builds lack.
#include <optional>
#include <string>
#include <string_view>

namespace zovik {

// `bytes` read in the character set of one term of element (0008,0005) ("ISO_IR 127", ...) as
// UTF-8. Absent when there is nothing to convert (no term, the default repertoire "ISO_IR 6", or
// "ISO_IR 192", which is UTF-8 already), when the term has code extensions ("ISO 2022 ...", or
// several values) or is not known, and when this system can read that character set in no way.
std::optional<std::string> dicom_text_to_utf8(std::string_view bytes, std::string_view term);

}  // namespace zovik
