/*
 * Keeps a one-entry JSON record on disk while a file is converted and reads back what a dead run
 * left. After a restart, left_over() has to be read before the first set(), which replaces the
 * record. Its result goes through carry() into `carried_`, from where set() writes the count back
 * for the same file.
 */
#include "converter/converting_record.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "converter/path_text.h"
#include "platform/replace_file.h"
#include "runtime/clock.h"
#include "runtime/config.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/json_limit.h"

namespace zovik {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("watcher"); }

constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;

}  // namespace

ConvertingRecord::ConvertingRecord(fs::path record_file)
    : record_file_(record_file.empty() ? paths().DATA_DIR / "converting.json"
                                       : std::move(record_file)) {}

bool ConvertingRecord::set(const fs::path& file) {
    Json record = Json::object();
    const std::string name = path_utf8(fs::absolute(file));
    record["file"] = name;
    record["started"] = timefmt::utc_iso(system_clock().now());
    // Compared as absolute path text; a different file is recorded without a count.
    if (carried_ && path_utf8(fs::absolute(carried_->file)) == name)
        record["interrupted_runs"] = carried_->interrupted_runs;
    std::string error;
    if (platform::write_file_atomic(
            record_file_, record.dump(4, ' ', false, Json::error_handler_t::replace), &error)) {
        return true;
    }
    logger()->warn("Could not record the file being converted in {}: {}", path_utf8(record_file_),
                   error);
    return false;
}

void ConvertingRecord::clear() {
    std::error_code ec;
    fs::remove(record_file_, ec);
}

std::optional<ConvertingRecord::LeftOver> ConvertingRecord::left_over() const {
    std::error_code ec;
    // A failed file_size returns the largest possible value, so it is refused here too.
    if (!fs::is_regular_file(record_file_, ec) ||
        fs::file_size(record_file_, ec) > MAX_RECORD_BYTES)
        return std::nullopt;
    std::ifstream in(record_file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const Json record = parse_json_bounded<Json>(text.str());
    if (!record.is_object() || !record.contains("file") || !record["file"].is_string())
        return std::nullopt;
    LeftOver left{utf8_path(record["file"].get<std::string>()), 1};
    const auto runs = record.find("interrupted_runs");
    // The stored count covers earlier deaths, and the record's presence adds one: no count gives
    // 1, a stored 1 gives 2. Negative counts are taken as 0.
    if (runs != record.end() && runs->is_number_integer())
        left.interrupted_runs = std::max(0, runs->get<int>()) + 1;
    return left;
}

}  // namespace zovik
