#pragma once
// The top-level text values a conversion reads: naming fields and the PDF header.
#include <string>
#include <string_view>

#include "converter/naming.h"

class DcmItem;
class DcmTagKey;

namespace zovik {

// Has DCMTK read elements stored with VR UN as the VR its data dictionary gives them, so a name
// or a date sent as UN reads as text rather than as bytes. Process-wide; call before reading.
void read_unknown_vr_as_dictionary_vr();

// The element's value as UTF-8 (all values, "\"-separated); empty when absent.
std::string element_text(DcmItem& item, const DcmTagKey& tag);

StudyFields extract_study_fields(DcmItem& dataset, std::string_view source_stem);

// "Patient: {name} | ID: {id} | Date: {date} | Modality: {modality}", each part only when set.
std::string pdf_header_text(DcmItem& dataset);

}  // namespace zovik
