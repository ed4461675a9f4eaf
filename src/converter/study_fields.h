#pragma once
// The top-level text values a conversion reads: naming fields and the PDF header.
#include <string>
#include <string_view>

#include "converter/naming.h"

class DcmItem;
class DcmTagKey;

namespace zovik {

// The element's value as UTF-8 (all values, "\"-separated); empty when absent.
std::string element_text(DcmItem& item, const DcmTagKey& tag);

StudyFields extract_study_fields(DcmItem& dataset, std::string_view source_stem);

// "Patient: {name} | ID: {id} | Date: {date} | Modality: {modality}", each part only when set.
std::string pdf_header_text(DcmItem& dataset);

}  // namespace zovik
