#pragma once
// The rules that turn DICOM text values into the parts of an output file name.
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace zovik {

// The five values a conversion takes from the data set's top level.
struct StudyFields {
    std::string patient_id;
    std::string patient_name;
    std::string study_date;
    std::string study_time;
    std::string unique_id;
};

// The value trimmed (the default when empty); every character that is not a letter or digit of
// any script, "-" or "_" becomes "_".
std::string _safe_token(std::string_view value, std::string_view fallback);
// Person name components joined by "_", unsafe characters replaced, outer "_" removed.
std::string _dicom_person_name(std::string_view value);
// YYYYMMDD from the value's digits, else today's local date.
std::string _dicom_date(std::string_view value, const Clock& clock = system_clock());
// HHMMSS from the value's digits (HHMM padded), else the current local time.
std::string _dicom_time(std::string_view value, const Clock& clock = system_clock());
// Up to 12 characters from the SOP instance UID without dots, else from the source's stem.
std::string _unique_id(std::string_view sop_instance_uid, std::string_view source_stem);
// "{PatientName}_{StudyDate}_{StudyTime}_{UniqueID}", at most max_bytes of UTF-8: a longer
// patient part is cut at a character boundary (it keeps at least one character).
std::string _build_output_stem(const StudyFields& meta, std::string_view source_stem,
                               std::size_t max_bytes = std::string::npos);

}  // namespace zovik
