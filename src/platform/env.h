#pragma once
// Inputs of the data locations and small environment helpers.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zovik::platform {

std::optional<std::string> get_env(const std::string& name);  // absent when unset
bool set_env(const std::string& name, const std::string& value);
bool unset_env(const std::string& name);
std::filesystem::path executable_path();
// The program's arguments after its own name, in UTF-8. On Windows they are split from the wide
// command line: main's argv holds them in the ANSI code page, which turns letters outside it
// (Arabic among them) into '?'.
std::vector<std::string> program_arguments(int argc, char** argv);
std::filesystem::path home_dir();
std::filesystem::path system_temp_dir();            // honours TMPDIR (POSIX) / GetTempPathW (Windows)
std::optional<std::filesystem::path> local_app_data();  // LOCALAPPDATA, or AppData\Local under the home
bool drive_d_exists();                               // always false off Windows
bool is_windows();
// Creates a folder (with parents) private to the user where the system has such a notion (0700).
// On POSIX an existing folder is made private too; one owned by another user, or another user's
// link (which they could point elsewhere later), is refused.
bool create_private_dirs(const std::filesystem::path& dir);
// Why `dir` is not a folder this user may keep private files in (another user's, a link, not a
// folder), or empty when it is or does not exist. Used for folders in shared places, where no
// link is taken.
std::string foreign_folder_reason(const std::filesystem::path& dir);
// This user's own temp folder below `base`, created private to the user; empty when none can be
// made. On POSIX it is "<name>-<uid>", a name other users cannot take from a shared /tmp without
// it being refused; when it is taken (by another user's folder or a link), a fresh
// "<name>-<uid>-XXXXXX" is made for this process instead. On Windows it is "<name>" (the temp
// folder is the user's own there).
// `taken`, when given, says why the usual folder was not used (empty when it was).
std::filesystem::path private_temp_folder(const std::filesystem::path& base, const std::string& name,
                                          std::string* taken = nullptr);

// A folder held open from the moment it is checked, so that a folder put in its place later (or a
// link) is noticed instead of followed.
class HeldFolder {
  public:
    // Opens `dir` without following a link; empty with `error` set when it is not a private
    // folder of this user.
    static std::unique_ptr<HeldFolder> open(const std::filesystem::path& dir, std::string* error);
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    // True while the path still names the folder held open and that folder is this user's and
    // private; otherwise false with `error` set.
    bool still_sound(std::string* error) const;
    const std::filesystem::path& path() const { return path_; }

  private:
    HeldFolder() = default;
    std::filesystem::path path_;
    long long handle_ = -1;  // the descriptor (POSIX) or the handle (Windows)
    unsigned long long id_[2] = {0, 0};  // device and inode / volume and file index
};

// A file of a held folder opened for reading without following a link. `read_path()` reads the
// very file opened (through the descriptor on Linux), whatever is put at its name meanwhile.
class OpenedFile {
  public:
    // Empty with `error` set when the name is a link or not a regular file.
    static std::unique_ptr<OpenedFile> open(const std::filesystem::path& file, std::string* error);
    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    const std::filesystem::path& read_path() const { return read_path_; }

  private:
    OpenedFile() = default;
    std::filesystem::path read_path_;
    int fd_ = -1;
};

}  // namespace zovik::platform
