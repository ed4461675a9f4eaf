/*
 * Turns DICOM text values into file name parts and joins them into one stem. The single-value
 * helpers reduce a name, date, time or UID to a plain form, with a substitute where the value is
 * unusable; dates and times fall back to the clock passed in. _build_output_stem then runs the
 * parts through _safe_token again, so it also accepts raw or empty fields, and shortens the
 * patient part to meet the byte limit.
 */
#include "converter/naming.h"

#include <vector>

#include "runtime/text.h"

namespace zovik {
namespace {

// Dots, slashes and spaces fail this test, so a value cannot add a folder or an extension to the
// name.
bool is_name_char(char32_t c) { return c == U'-' || c == U'_' || text::is_letter_or_digit(c); }

std::u32string replace_unsafe(std::u32string s) {
    for (auto& c : s) {
        if (!is_name_char(c)) c = U'_';
    }
    return s;
}

// The decimal digits of the value (any script), as ASCII digits.
std::string digits_of(std::string_view value) {
    std::string out;
    for (char32_t c : text::decode(value)) {
        int d = text::digit_value(c);
        if (d >= 0) out.push_back(static_cast<char>('0' + d));
    }
    return out;
}

}  // namespace

std::string _safe_token(std::string_view value, std::string_view fallback) {
    std::string s = text::trim(value.empty() ? fallback : value);
    // A value of nothing but blanks is not empty at first and becomes so after trimming, hence the
    // second test.
    if (s.empty()) s = std::string(fallback);
    return text::encode(replace_unsafe(text::decode(s)));
}

std::string _dicom_person_name(std::string_view value) {
    const std::u32string trimmed = text::decode(text::trim(value));
    if (trimmed.empty()) return {};
    std::vector<std::u32string> pieces;
    std::u32string piece;
    for (char32_t c : trimmed) {
        if (c == U'^' || c == U'=') {
            // Empty components are dropped, so "Doe^^Jane^" gives "Doe_Jane" without doubled
            // separators.
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    std::u32string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined.push_back(U'_');
        joined += pieces[i];
    }
    if (joined.empty()) joined = trimmed;
    joined = replace_unsafe(std::move(joined));
    const auto first = joined.find_first_not_of(U'_');
    // A value such as "^^" has no usable character and yields an empty name, which
    // _build_output_stem later turns into "UNKNOWN".
    if (first == std::u32string::npos) return {};
    const auto last = joined.find_last_not_of(U'_');
    return text::encode(std::u32string_view(joined).substr(first, last - first + 1));
}

std::string _dicom_date(std::string_view value, const Clock& clock) {
    std::string d = digits_of(value);
    // "2024.03.15" gives "20240315"; "2024-3-5" has just six digits and falls back to today.
    if (d.size() >= 8) return d.substr(0, 8);
    return timefmt::local(clock.now(), "%Y%m%d");
}

std::string _dicom_time(std::string_view value, const Clock& clock) {
    std::string d = digits_of(value);
    if (d.size() >= 6) return d.substr(0, 6);
    // "0930" becomes "093000"; fractions of a second were already cut by the six-digit case above.
    if (d.size() >= 4) return d + std::string(6 - d.size(), '0');
    return timefmt::local(clock.now(), "%H%M%S");
}

std::string _unique_id(std::string_view sop_instance_uid, std::string_view source_stem) {
    std::string uid(sop_instance_uid.empty() ? source_stem : sop_instance_uid);
    std::erase(uid, '.');
    std::string id = text::last(uid, 12);
    // A UID made of dots alone leaves nothing, so the stem is tried and then a fixed "ID".
    if (id.empty()) id = text::first(source_stem, 12);
    if (id.empty()) id = "ID";
    return id;
}

std::string _build_output_stem(const StudyFields& meta, std::string_view source_stem,
                               std::size_t max_bytes) {
    const std::string rest =
        "_" + _safe_token(meta.study_date, "NODATE") + "_" +
        _safe_token(meta.study_time, "NOTIME") + "_" +
        _safe_token(meta.unique_id.empty() ? source_stem : std::string_view(meta.unique_id), "ID");
    std::u32string patient = text::decode(_safe_token(meta.patient_name, "UNKNOWN"));
    // The patient part gives way, whole characters at a time, down to one character; separators
    // left at the cut go with it.
    const std::size_t room = max_bytes > rest.size() ? max_bytes - rest.size() : 0;
    // Bytes are counted, not characters, because the limit is in UTF-8. With a limit of 200 and a
    // 29-byte rest such as "_20240315_093000_401136192553", the patient part has room for 171
    // bytes.
    std::size_t bytes = text::encode(patient).size();
    if (bytes > room) {
        while (patient.size() > 1 && bytes > room) {
            bytes -= text::encode(patient.back()).size();
            patient.pop_back();
        }
        while (patient.size() > 1 && patient.back() == U'_') patient.pop_back();
    }
    return text::encode(patient) + rest;
}

}  // namespace zovik
