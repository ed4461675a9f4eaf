#pragma once
// Administrator rights: the test for an administrator token and the elevated relaunch of a
// development launch through the UAC prompt.
#include <filesystem>
#include <string>
#include <vector>

namespace zovik::shell {

// True off Windows; on Windows the answer of IsUserAnAdmin (false when it fails).
bool is_windows_admin();

// Why no elevation is needed, in the order the checks are made; `elevate` when none applies.
enum class ElevationCheck {
    not_windows,
    packaged_build,
    skip_env,
    skip_argument,
    already_admin,
    elevate
};

struct ElevationInputs {
    bool windows = false;
    bool development = false;
    bool skip_env = false;  // ZOVIK_SKIP_ADMIN switched on
    bool admin = false;
};
ElevationCheck _elevation_check(const ElevationInputs& in, const std::vector<std::string>& args);

// The elevated copy's command line: the arguments after the program name, each quoted by the
// Windows rules, joined by spaces.
std::string _elevation_parameters(const std::vector<std::string>& args);

inline constexpr const char* ELEVATION_UNAVAILABLE =
    "Administrator privileges are required. Right-click the program and choose Run as "
    "administrator. / البرنامج يحتاج صلاحيات Administrator.";
inline constexpr const char* ELEVATION_DECLINED =
    "Administrator approval was declined or elevation failed. / تم رفض صلاحيات Administrator.";

// Starts `program` elevated with the parameters of `args` in `working_dir` and gives the exit
// status this process must end with: 0 when the elevated copy is starting, 1 (after writing the
// reason to standard error) when the call failed or was declined.
int _relaunch_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& working_dir);

// Returns when no elevation is needed; otherwise relaunches elevated and ends this process.
// `args` are the arguments after the program name.
void ensure_windows_admin(const std::vector<std::string>& args);

}  // namespace zovik::shell
