/*
 * Decides where the program keeps its data and creates the main folders. The machine's facts are
 * gathered into a LocationInputs, resolve_data_locations turns them into paths, and paths() keeps
 * that result for the life of the process. Paths derived from the data folder are built after the
 * choice between the usual folder and its fallback, so they follow whichever was taken. A pointer
 * published beside the cached result lets a caller ask for it without starting the resolution and
 * its folder creation.
 */
#include "runtime/constants.h"

#include "platform/env.h"
#include "runtime/text.h"

#include <atomic>
#include <system_error>

namespace zovik {
namespace fs = std::filesystem;
namespace {

// Null until paths() has finished once. The release store there pairs with the acquire load in
// paths_if_resolved, so a thread that sees the pointer also sees the filled struct.
std::atomic<const DataLocations*> g_resolved{nullptr};

// Either slash counts as a separator already present, so none is doubled and callers can append a
// name by plain concatenation.
std::string with_separator(const fs::path& p) {
    std::string s = text::path_text(p);
    if (s.empty() || (s.back() != '/' && s.back() != '\\')) s += static_cast<char>(fs::path::preferred_separator);
    return s;
}

// Stops at the first failure, so false can still leave some of the folders created.
bool create_data_folders(const fs::path& data_dir) {
    return platform::create_private_dirs(data_dir) && platform::create_private_dirs(data_dir / "logs") &&
           platform::create_private_dirs(data_dir / "ipc");
}

fs::path absolute_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return ec ? p : abs;
}

// A development launch runs from the project tree: walk up from the executable's folder to the
// first folder that holds the project's CMakeLists.txt and src/main.cpp.
std::optional<fs::path> find_project_root(const fs::path& start) {
    std::error_code ec;
    for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
        if (fs::is_regular_file(dir / "CMakeLists.txt", ec) && fs::is_regular_file(dir / "src" / "main.cpp", ec)) {
            return dir;
        }
        // A root folder is its own parent, so without this break the walk would never end.
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

}  // namespace

fs::path default_data_dir(const LocationInputs& in) {
    if (in.dev_project_root) return *in.dev_project_root / "data";
    if (in.windows) {
        const fs::path base = in.local_app_data ? *in.local_app_data : in.home / "AppData" / "Local";
        return base / APP_NAME;
    }
    return in.home / ".local" / "share" / APP_NAME;
}

DataLocations resolve_data_locations(const LocationInputs& in) {
    DataLocations loc;
    loc.APP_ROOT = in.dev_project_root ? *in.dev_project_root : in.app_root;
    loc.DATA_DIR = default_data_dir(in);
    if (!create_data_folders(loc.DATA_DIR)) {
        // Kept for the message below, because DATA_DIR is overwritten with the fallback on the
        // next line.
        const fs::path wanted = loc.DATA_DIR;
        loc.DATA_DIR = in.system_temp / "zovik_dicom_gateway_data";
        // The fallback sits in a folder other users share: one of theirs (or their link) would
        // hand them the settings, the port and the panel's requests, so it is never used.
        const std::string foreign = platform::foreign_folder_reason(loc.DATA_DIR);
        if (!foreign.empty() || !create_data_folders(loc.DATA_DIR)) {
            loc.DATA_DIR_PROBLEM =
                "The data folder " + text::path_text(wanted) + " cannot be created, and the folder " +
                text::path_text(loc.DATA_DIR) + " cannot be used instead: " +
                (foreign.empty() ? std::string("it cannot be created private to this user") : foreign) +
                ". Make the data folder available (or remove that folder) and start again.";
        }
    }
    loc.TEMP_FOLDER =
        platform::private_temp_folder(in.system_temp, "zovik_dicom_gateway", &loc.TEMP_FOLDER_TAKEN);
    if (loc.TEMP_FOLDER.empty()) loc.TEMP_FOLDER = in.system_temp / "zovik_dicom_gateway";

    // With a D: drive on Windows this gives D:\Dicom\image, D:\Dicom\pdf and D:\output; otherwise
    // the same three names sit under the data folder.
    const fs::path output_root = (in.windows && in.drive_d_exists) ? fs::path("D:\\Dicom") : loc.DATA_DIR / "Dicom";
    const fs::path output_parent = (in.windows && in.drive_d_exists) ? fs::path("D:\\") : loc.DATA_DIR;
    loc.DICOM_ROOT = with_separator(output_root);
    // DICOM_ROOT is UTF-8 text: back to a path through the text module, never a narrow conversion.
    loc.IMAGES_FOLDER = with_separator(text::to_path(loc.DICOM_ROOT + "image"));
    loc.PDFS_FOLDER = with_separator(text::to_path(loc.DICOM_ROOT + "pdf"));
    loc.OUTPUT_DIRECTORY = text::path_text(output_parent / "output");

    loc.SETTINGS_FILE_PATH = loc.DATA_DIR / "settings.json";
    loc.DATABASE_PATH = loc.DATA_DIR / "contacts.db";
    loc.JOBS_DATABASE_PATH = loc.DATA_DIR / "jobs.db";
    loc.LOG_DIR = loc.DATA_DIR / "logs";
    loc.IPC_DIR = loc.DATA_DIR / "ipc";
    loc.WHATSAPP_SESSION_DIR = absolute_or_same(loc.DATA_DIR / "whatsapp_session");
    loc.WHATSAPP_QR_PATH = absolute_or_same(loc.DATA_DIR / "whatsapp_qr.png");
    return loc;
}

LocationInputs platform_location_inputs() {
    LocationInputs in;
    in.windows = platform::is_windows();
    const fs::path exe = platform::executable_path();
    in.app_root = exe.parent_path();
    in.local_app_data = platform::local_app_data();
    in.home = platform::home_dir();
    in.system_temp = platform::system_temp_dir();
    in.drive_d_exists = platform::drive_d_exists();
    // Just the exact value "1" counts: an unset variable is an empty optional and compares
    // unequal, as does "true".
    if (platform::get_env("ZOVIK_DEV_LAUNCH") == std::optional<std::string>("1")) {
        in.dev_project_root = find_project_root(in.app_root);
    }
    return in;
}

const DataLocations& paths() {
    // The language runs this initialiser once even when threads race here; the others wait for it.
    // Later calls store the same address again, which changes nothing.
    static const DataLocations resolved = resolve_data_locations(platform_location_inputs());
    g_resolved.store(&resolved, std::memory_order_release);
    return resolved;
}

const DataLocations* paths_if_resolved() { return g_resolved.load(std::memory_order_acquire); }

}  // namespace zovik
