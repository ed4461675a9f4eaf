#pragma once
// Build constants and the data locations, resolved once per process.
#include <filesystem>
#include <optional>
#include <string>

namespace zovik {

inline constexpr const char* APP_NAME = "ZOVIK DICOM Gateway";
inline constexpr const char* APP_VERSION = "1.0.0";
inline constexpr const char* COMPANY_NAME = "ZOVIK";
// The maker and its support addresses, shown on the panel's support page.
inline constexpr const char* MANUFACTURER_NAME = "ZOVIK Medical Systems";
inline constexpr const char* SUPPORT_EMAIL = "support@zovik.example";
inline constexpr const char* SUPPORT_WEBSITE = "https://zovik.example/support";
inline constexpr int DEFAULT_SCP_PORT = 5104;
inline constexpr const char* DEFAULT_AE_TITLE = "ZOVIK_SCP";

struct DataLocations {
    std::filesystem::path APP_ROOT;
    std::filesystem::path DATA_DIR;
    // Why no data folder can be used (the gateway and the panel do not start then); empty when
    // DATA_DIR is this user's own private folder.
    std::string DATA_DIR_PROBLEM;
    // This user's own private temp folder (see platform::private_temp_folder), and why the usual
    // one was not used when it was not (logged at the gateway's start).
    std::filesystem::path TEMP_FOLDER;
    std::string TEMP_FOLDER_TAKEN;
    std::string DICOM_ROOT;     // output root + separator
    std::string IMAGES_FOLDER;  // output root + "image" + separator
    std::string PDFS_FOLDER;    // output root + "pdf" + separator
    std::string OUTPUT_DIRECTORY;
    std::filesystem::path SETTINGS_FILE_PATH;
    std::filesystem::path DATABASE_PATH;
    std::filesystem::path JOBS_DATABASE_PATH;
    std::filesystem::path LOG_DIR;
    std::filesystem::path IPC_DIR;
    std::filesystem::path WHATSAPP_SESSION_DIR;
    std::filesystem::path WHATSAPP_QR_PATH;
};

// What the locations are computed from; the platform layer supplies the real values.
struct LocationInputs {
    bool windows = false;
    std::filesystem::path app_root;               // folder of the executable
    std::optional<std::filesystem::path> local_app_data;  // LOCALAPPDATA (Windows)
    std::filesystem::path home;
    std::filesystem::path system_temp;
    bool drive_d_exists = false;
    std::optional<std::filesystem::path> dev_project_root;  // set for a development launch
};

// Computes the locations and creates the data folder with logs and ipc (falling back to the
// temporary folder when they cannot be created, unless that is not this user's own) and the
// private temp folder.
DataLocations resolve_data_locations(const LocationInputs& in);

// The data folder before any fallback (the development `data` folder, or the per-user folder).
std::filesystem::path default_data_dir(const LocationInputs& in);

// The real inputs of this process (ZOVIK_DEV_LAUNCH=1 marks a development launch).
LocationInputs platform_location_inputs();

// The process's locations, resolved on first use from the real platform inputs.
const DataLocations& paths();

// The locations when paths() has already resolved them, else null (never resolves).
const DataLocations* paths_if_resolved();

}  // namespace zovik
