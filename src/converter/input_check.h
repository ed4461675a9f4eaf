#pragma once
// The structure check a DICOM file passes before DCMTK parses it: DCMTK reads sequences by
// recursion, so a file nested thousands of levels deep would overflow the converting thread's
// stack. The check walks the file iteratively (see runtime/dicom_scan.h).
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/dicom_scan.h"

namespace zovik {

// Why the file must not be parsed (too deep, too many elements, broken structure), or nothing
// when it may be. A file that cannot be opened passes: DCMTK reports that itself.
std::optional<std::string> check_dicom_file(const std::filesystem::path& file,
                                            const dicom::ScanLimits& limits = {});

// What DCMTK's data dictionary says of a tag.
dicom::TagKind dicom_dictionary_kind(std::uint16_t group, std::uint16_t element);

}  // namespace zovik
