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

// The text elements of the data set (and of its sequences' items) read in the character set its
// element (0008,0005) names and stored as UTF-8, the set then marked "ISO_IR 192": for builds of
// DCMTK without character set conversion. False when the set names no character set that needs
// converting or one that cannot be read here; elements are then left as they are.
bool convert_text_to_utf8(DcmItem& dataset);

// The element's value as UTF-8 (all values, "\"-separated); empty when absent.
std::string element_text(DcmItem& item, const DcmTagKey& tag);

StudyFields extract_study_fields(DcmItem& dataset, std::string_view source_stem);

// "Patient: {name} | ID: {id} | Date: {date} | Modality: {modality}", each part only when set.
std::string pdf_header_text(DcmItem& dataset);

}  // namespace zovik
