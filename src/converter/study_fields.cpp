/*
 * Reads and normalises the text of a DICOM data set. convert_text_to_utf8() walks the elements and
 * nested items and rewrites text as UTF-8 in place. element_text() is the single read path used by
 * extract_study_fields(), which builds the naming fields, and by pdf_header_text(), which builds
 * the header line. The character set conversion changes the data set itself, so it has to run
 * before the readers.
 */
#include "converter/study_fields.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <optional>

#include "runtime/dicom_charset.h"
#include "runtime/text.h"

namespace zovik {

void read_unknown_vr_as_dictionary_vr() { dcmEnableUnknownVRConversion.set(OFTrue); }

namespace {

// Value representations whose values are in the data set's character set.
bool is_specific_text_vr(DcmEVR vr) {
    // These are the VRs whose bytes depend on the data set's character set; dates, UIDs and code
    // strings use the default repertoire and are not touched.
    return vr == EVR_PN || vr == EVR_LO || vr == EVR_SH || vr == EVR_ST || vr == EVR_LT ||
           vr == EVR_UT || vr == EVR_UC;
}

// Converts every such element of `item` and of its sequences' items from `term`; false when the
// character set cannot be read here.
bool convert_item(DcmItem& item, const std::string& term) {
    for (unsigned long i = 0; i < item.card(); ++i) {
        DcmElement* element = item.getElement(i);
        if (element == nullptr) continue;
        // Sequences are descended into before the text test below, which would otherwise skip
        // them, since SQ is not a text VR.
        if (element->ident() == EVR_SQ) {
            auto* sequence = static_cast<DcmSequenceOfItems*>(element);
            for (unsigned long j = 0; j < sequence->card(); ++j) {
                DcmItem* nested = sequence->getItem(j);
                if (nested != nullptr && !convert_item(*nested, term)) return false;
            }
            continue;
        }
        if (!is_specific_text_vr(element->ident())) continue;
        OFString value;
        // The whole value is read with its backslashes and written back as one string, so a
        // multi-valued element keeps its values.
        if (element->getOFStringArray(value).bad()) continue;
        const std::string_view bytes(value.c_str(), value.length());
        bool ascii = true;
        for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) continue;
        const std::optional<std::string> utf8 = dicom_text_to_utf8(bytes, term);
        if (!utf8) return false;
        element->putString(utf8->c_str(), static_cast<Uint32>(utf8->size()));
    }
    return true;
}

}  // namespace

bool convert_text_to_utf8(DcmItem& dataset) {
    OFString term;
    if (dataset.findAndGetOFStringArray(DCM_SpecificCharacterSet, term).bad()) return false;
    const std::string name = text::trim(std::string_view(term.c_str(), term.length()));
    // Nothing to convert, or nothing this build can read: the elements stay as they are.
    if (!dicom_text_to_utf8("", name)) return false;
    if (!convert_item(dataset, name)) return false;
    // Marked only after every element was converted; marking earlier would leave a failed
    // conversion labelled as UTF-8.
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    return true;
}

std::string element_text(DcmItem& item, const DcmTagKey& tag) {
    OFString value;
    if (item.findAndGetOFStringArray(tag, value).bad()) return {};
    return text::repair_utf8(std::string_view(value.c_str(), value.length()));
}

StudyFields extract_study_fields(DcmItem& dataset, std::string_view source_stem) {
    StudyFields f;
    f.patient_id = _safe_token(element_text(dataset, DCM_PatientID), "UNKNOWN");
    f.patient_name = _dicom_person_name(element_text(dataset, DCM_PatientName));
    // Needs patient_id to be filled already: with no usable name, a file for ID 4711 is named
    // after that ID.
    if (f.patient_name.empty()) f.patient_name = f.patient_id;
    f.study_date = _dicom_date(element_text(dataset, DCM_StudyDate));
    std::string time;
    // The first non-empty time wins, before it is parsed, so an odd StudyTime still hides
    // AcquisitionTime and ContentTime.
    for (const DcmTagKey& tag : {DCM_StudyTime, DCM_AcquisitionTime, DCM_ContentTime}) {
        time = element_text(dataset, tag);
        if (!time.empty()) break;
    }
    f.study_time = _dicom_time(time);
    f.unique_id = _unique_id(element_text(dataset, DCM_SOPInstanceUID), source_stem);
    return f;
}

std::string pdf_header_text(DcmItem& dataset) {
    std::string header;
    // Adds the bar only when something precedes it, so with ID and date missing the text reads
    // "Patient: DOE^JANE | Modality: CR". Names appear as stored.
    const auto part = [&](const char* label, const DcmTagKey& tag) {
        const std::string value = element_text(dataset, tag);
        if (value.empty()) return;
        if (!header.empty()) header += " | ";
        header += label;
        header += value;
    };
    part("Patient: ", DCM_PatientName);
    part("ID: ", DCM_PatientID);
    part("Date: ", DCM_StudyDate);
    part("Modality: ", DCM_Modality);
    return header;
}

}  // namespace zovik
