/*
 * Opens SQLite connections, formats UTC timestamps and reads row values by column name. A
 * RowReader takes the column names from a prepared statement once, then reads whichever row that
 * statement currently stands on, so the statement must outlive the reader and the caller does the
 * stepping.
 */
#include "records/db_session.h"

#include <fmt/format.h>

namespace zovik::records_detail {

SQLite::Database open_database(const std::filesystem::path& path,
                               std::chrono::milliseconds busy_timeout) {
    return SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                            static_cast<int>(busy_timeout.count()));
}

std::string utc_timestamp(TimePoint t) {
    using namespace std::chrono;
    // Flooring keeps the remainder between 0 and 999999 even before 1970; 250 microseconds past
    // the second prints as ".000250".
    const auto whole = floor<seconds>(t);
    const auto micros = duration_cast<microseconds>(t - whole).count();
    std::string out = timefmt::utc(whole, "%Y-%m-%dT%H:%M:%S");
    if (micros != 0) out += fmt::format(".{:06d}", micros);
    out += "+00:00";
    return out;
}

std::set<std::string> column_names(SQLite::Database& db, const std::string& table) {
    std::set<std::string> names;
    SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?)");
    info.bind(1, table);
    while (info.executeStep()) names.insert(info.getColumn(0).getString());
    return names;
}

RowReader::RowReader(SQLite::Statement& stmt) : stmt_(stmt) {
    for (int i = 0; i < stmt_.getColumnCount(); ++i) names_.insert(stmt_.getColumnName(i));
}

bool RowReader::has(const char* name) const { return names_.contains(std::string_view(name)); }

std::string RowReader::text(const char* name) const {
    // SQLiteCpp throws for an unknown column name, so this check is what lets an absent column
    // read as empty.
    if (!has(name)) return {};
    const SQLite::Column col = stmt_.getColumn(name);
    return col.isNull() ? std::string() : col.getString();
}

std::int64_t RowReader::integer(const char* name) const {
    if (!has(name)) return 0;
    const SQLite::Column col = stmt_.getColumn(name);
    if (col.isNull()) return 0;
    if (col.isText() && col.getString().empty()) return 0;
    return col.getInt64();
}

}  // namespace zovik::records_detail
