#pragma once
// Helpers shared by the two databases: one connection per operation, timestamps, row access.
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "runtime/clock.h"

namespace zovik::records_detail {

// A fresh read-write connection that waits up to busy_timeout for another connection's lock.
SQLite::Database open_database(const std::filesystem::path& path,
                               std::chrono::milliseconds busy_timeout);

// A write transaction that takes the write lock up front. Taking it on the first write instead
// would let two connections that both read first fail at once without waiting.
class WriteTransaction {
  public:
    explicit WriteTransaction(SQLite::Database& db)
        : tx_(db, SQLite::TransactionBehavior::IMMEDIATE) {}
    void commit() { tx_.commit(); }

  private:
    SQLite::Transaction tx_;
};

// UTC ISO 8601: date, "T", time to the second, ".ffffff" only when the microseconds are
// non-zero, then "+00:00".
std::string utc_timestamp(TimePoint t);

std::set<std::string> column_names(SQLite::Database& db, const std::string& table);

// A column of the current row by name: its text (null as "") or integer (null or absent as 0).
class RowReader {
  public:
    explicit RowReader(SQLite::Statement& stmt);
    std::string text(const char* name) const;
    std::int64_t integer(const char* name) const;
    bool has(const char* name) const;

  private:
    SQLite::Statement& stmt_;
    std::set<std::string, std::less<>> names_;
};

}  // namespace zovik::records_detail
