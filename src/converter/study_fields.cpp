#include "converter/study_fields.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcvr.h>

#include "runtime/text.h"

namespace zovik {

void read_unknown_vr_as_dictionary_vr() { dcmEnableUnknownVRConversion.set(OFTrue); }

std::string element_text(DcmItem& item, const DcmTagKey& tag) {
    OFString value;
    if (item.findAndGetOFStringArray(tag, value).bad()) return {};
    return text::repair_utf8(std::string_view(value.c_str(), value.length()));
}

StudyFields extract_study_fields(DcmItem& dataset, std::string_view source_stem) {
    StudyFields f;
    f.patient_id = _safe_token(element_text(dataset, DCM_PatientID), "UNKNOWN");
    f.patient_name = _dicom_person_name(element_text(dataset, DCM_PatientName));
    if (f.patient_name.empty()) f.patient_name = f.patient_id;
    f.study_date = _dicom_date(element_text(dataset, DCM_StudyDate));
    std::string time;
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
