#pragma once
// Shared pieces of the handler tests: a private data folder for the test process, the temp
// folder's print files, and a log capture on the handlers' logger.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/constants.h"
#include "test_support.h"

namespace zovik::scp::test {

namespace fs = std::filesystem;

// HOME and TMPDIR point at a fresh folder before the data locations are first resolved, so the
// handlers write their temp files there and nothing touches the developer's own folders.
class PrivateDataFolder : public ::zovik::test::PrivateHomeEnvironment {
  public:
    PrivateDataFolder() : PrivateHomeEnvironment("zovik_handlers") {}
};

inline fs::path temp_folder() { return paths().TEMP_FOLDER; }

// The print files in the temp folder, sorted by name.
inline std::vector<fs::path> print_files() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_folder(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("print_") && name.ends_with(".dcm")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

inline void clear_temp_folder() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_folder(), ec))
        fs::remove_all(entry.path(), ec);
}

inline std::string new_uid() {
    char buffer[100];
    dcmGenerateUniqueIdentifier(buffer, SITE_INSTANCE_UID_ROOT);
    return buffer;
}

inline std::string text_of(DcmItem& item, const DcmTagKey& key) {
    OFString value;
    item.findAndGetOFStringArray(key, value);
    return value.c_str();
}

// Keeps the lines the handlers log while it lives ("level - message").
class HandlerLogCapture : public ::zovik::test::ModuleLogCapture {
  public:
    HandlerLogCapture() : ModuleLogCapture({"dicom_scp.handlers"}, "%l - %v", 256) {}
};

}  // namespace zovik::scp::test
