/*
 * Keeps the address book of WhatsApp and Telegram recipients in a SQLite table. The object holds a
 * path and a busy timeout but no connection: each operation opens the database and works in a
 * transaction of its own, and the constructor brings the schema up to date beforehand. Adding and
 * updating share one route: clean the fields, check the channel, normalize WhatsApp addresses,
 * then let a unique index reject duplicates. Errors differ by operation: construction, adding and
 * updating throw, while listing, lookup, setting a default and removal log the error and return an
 * empty or false result.
 */
#include "records/contacts_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "records/db_session.h"
#include "records/phone.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"

namespace zovik {

using records_detail::open_database;
using records_detail::RowReader;
using records_detail::WriteTransaction;

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("contacts_db");
    return *logger;
}

// Fields after cleaning but before the final checks: an empty name or address marks rejected
// input, and the channel may still be an unknown word.
struct CleanContact {
    std::string name;
    std::string address;
    std::string channel;
    std::string telegram_chat_id;
};

// Counts characters and not bytes, and accepts digits of any script; plus signs, spaces and
// brackets do not count.
std::size_t count_digits(const std::string& s) {
    std::size_t n = 0;
    for (char32_t c : text::decode(s)) {
        if (text::is_decimal_digit(c)) ++n;
    }
    return n;
}

// Cleans without throwing, so that adding and updating can each word their own errors. The channel
// has to be cleaned before the address, because it decides which address rules apply.
CleanContact _clean_contact(const std::string& name, const std::string& address,
                            const std::string& channel, const std::string& telegram_chat_id) {
    CleanContact c;
    c.name = sanitize_contact_name(name);
    // Lower case lets "WhatsApp" pass the channel check and the table's CHECK constraint, which
    // both compare exactly.
    c.channel = text::to_lower(sanitize_text(channel, 16));
    c.telegram_chat_id = sanitize_telegram_chat(telegram_chat_id);
    if (c.channel == "telegram") {
        c.address = sanitize_telegram_chat(address);
        // For Telegram, address and chat id fill in for each other: given just the chat id
        // "12345", both fields become "12345". If both are blank, the address stays empty and the
        // caller rejects it.
        if (c.address.empty()) c.address = c.telegram_chat_id;
        if (c.telegram_chat_id.empty()) c.telegram_chat_id = c.address;
    } else {
        c.address = sanitize_text(address, 32);
        // A phone number needs 8 to 15 digits: "+49 30 1234567" has 11 and stays, "12345" has 5
        // and is cleared. This branch also takes "both" and unknown channels, so a bad number
        // under an unknown channel is reported as a missing address first.
        const std::size_t digits = count_digits(c.address);
        if (digits < 8 || digits > 15) c.address.clear();
    }
    return c;
}

bool serves_whatsapp(const std::string& channel) {
    return channel == "whatsapp" || channel == "both";
}

// The extended code is needed because CHECK and NOT NULL failures share the primary constraint
// code and must not be reported as duplicates.
bool is_unique_violation(const SQLite::Exception& e) {
    return e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE;
}

std::string valid_channels_text() {
    std::string out;
    for (const auto& ch : VALID_CHANNELS) {  // std::set iterates sorted
        if (!out.empty()) out += ", ";
        out += ch;
    }
    return out;
}

// The current row of a statement read through `row`, which is made once per statement.
Contact read_contact(const RowReader& row) {
    Contact c;
    c.id = row.integer("id");
    c.name = row.text("name");
    c.address = row.text("address");
    c.channel = row.text("channel");
    c.active = row.integer("active") != 0;
    c.created_at = row.text("created_at");
    c.is_default = row.integer("is_default") != 0;
    c.telegram_chat_id = row.text("telegram_chat_id");
    return c;
}

// Runs on the caller's connection, so inside a write transaction it sees changes that are not yet
// committed; updating and setting a default rely on this to return the new row.
std::optional<Contact> find_contact(SQLite::Database& db, std::int64_t id) {
    SQLite::Statement q(db, "SELECT * FROM contacts WHERE id = ?");
    q.bind(1, id);
    const RowReader row(q);
    if (!q.executeStep()) return std::nullopt;
    return read_contact(row);
}

// Runs at each construction and has to be repeatable: every step either tests for what exists or
// uses IF NOT EXISTS. One transaction spans the steps, so a failure midway leaves no half-changed
// schema.
void _ensure_schema(SQLite::Database& db) {
    WriteTransaction tx(db);
    db.exec(
        "CREATE TABLE IF NOT EXISTS contacts ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " name TEXT NOT NULL,"
        " address TEXT NOT NULL,"
        " channel TEXT NOT NULL CHECK (channel IN ('whatsapp', 'telegram', 'both')),"
        " active INTEGER NOT NULL DEFAULT 1,"
        " created_at TEXT NOT NULL,"
        " is_default INTEGER NOT NULL DEFAULT 0)");
    // Read after the CREATE, so it describes a new table as well as an old one. A new table
    // already has `is_default` but gets `telegram_chat_id` from the ALTER below, just as an old
    // one does.
    const auto columns = records_detail::column_names(db, "contacts");
    if (!columns.contains("is_default")) {
        // SQLite accepts a NOT NULL column on an existing table only with a non-null default,
        // which also becomes the value for the rows already there.
        db.exec("ALTER TABLE contacts ADD COLUMN is_default INTEGER NOT NULL DEFAULT 0");
    }
    if (!columns.contains("telegram_chat_id")) {
        db.exec("ALTER TABLE contacts ADD COLUMN telegram_chat_id TEXT NOT NULL DEFAULT ''");
    }
    // Uniqueness covers the pair, so one address may appear once under "whatsapp" and once more
    // under "both". Duplicate detection in adding and updating depends on this index.
    db.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_contacts_address_channel ON contacts (address, "
        "channel)");
    tx.commit();
}

}  // namespace

// An explicit chat id wins over the address. A contact for both channels without a chat id gives
// "", because its address is a phone number and not a chat.
std::string Contact::telegram_target() const {
    if (!telegram_chat_id.empty()) return telegram_chat_id;
    if (channel == "telegram") return address;
    return {};
}

ContactsDB::ContactsDB(std::filesystem::path db_path, std::chrono::milliseconds busy_timeout)
    : db_path_(db_path.empty() ? paths().DATABASE_PATH : std::move(db_path)),
      busy_timeout_(busy_timeout) {
    try {
        // SQLite creates a missing file but not a missing folder. A bare file name has no parent,
        // and the step is skipped for it.
        if (db_path_.has_parent_path()) std::filesystem::create_directories(db_path_.parent_path());
        auto db = open_database(db_path_, busy_timeout_);
        _ensure_schema(db);
    } catch (const std::exception& e) {
        log().error("Failed to initialize contacts DB: {}", e.what());
        // Rethrown so that no object exists whose database could not be prepared.
        throw;
    }
    log().info("Contacts database ready at {}", text::path_text(db_path_));
}

Contact ContactsDB::add_contact(const std::string& name, const std::string& address,
                                const std::string& channel, bool active,
                                const std::string& telegram_chat_id) {
    CleanContact c = _clean_contact(name, address, channel, telegram_chat_id);
    // The checks run in a fixed order, and the first to fail decides the message: name, then
    // address, then channel.
    if (c.name.empty()) throw ContactValidationError("Contact name is required.");
    if (c.address.empty()) throw ContactValidationError("Contact address is required.");
    if (!VALID_CHANNELS.contains(c.channel)) {
        throw ContactValidationError(
            fmt::format("Invalid channel '{}'. Use: {}", c.channel, valid_channels_text()));
    }
    // Normalizing comes before the insert so that the unique index compares normalized addresses;
    // the returned contact carries the stored form too.
    if (serves_whatsapp(c.channel)) c.address = normalize_whatsapp_address(c.address);

    Contact out;
    out.name = c.name;
    out.address = c.address;
    out.channel = c.channel;
    out.active = active;
    out.created_at = records_detail::utc_timestamp(std::chrono::system_clock::now());
    out.is_default = false;
    out.telegram_chat_id = c.telegram_chat_id;
    try {
        auto db = open_database(db_path_, busy_timeout_);
        WriteTransaction tx(db);
        SQLite::Statement ins(
            db,
            "INSERT INTO contacts (name, address, channel, active, created_at, telegram_chat_id)"
            " VALUES (?, ?, ?, ?, ?, ?)");
        ins.bind(1, out.name);
        ins.bind(2, out.address);
        ins.bind(3, out.channel);
        ins.bind(4, active ? 1 : 0);
        ins.bind(5, out.created_at);
        ins.bind(6, out.telegram_chat_id);
        ins.exec();
        // The row id belongs to this connection, so it must be read before the connection closes.
        out.id = db.getLastInsertRowid();
        tx.commit();
    } catch (const SQLite::Exception& e) {
        // A duplicate is the caller's input error and becomes a validation error with a readable
        // text; other SQLite failures are logged and passed on unchanged.
        if (is_unique_violation(e)) {
            log().warn("Duplicate contact: {}", e.what());
            throw ContactValidationError(fmt::format(
                "Contact already exists for address={} channel={}", out.address, out.channel));
        }
        log().error("Failed to add contact: {}", e.what());
        throw;
    }
    log().info("Contact added: id={} name={} channel={} address={}", out.id, out.name, out.channel,
               out.address);
    return out;
}

std::vector<Contact> ContactsDB::list_contacts(const std::optional<std::string>& channel,
                                               bool active_only) {
    std::vector<Contact> out;
    try {
        // The always-true condition lets each filter be appended with AND, whichever of them are
        // present.
        std::string sql = "SELECT * FROM contacts WHERE 1 = 1";
        if (active_only) sql += " AND active = 1";
        // Contacts for both channels match any requested channel. The name is not validated, so an
        // unknown one still returns those contacts.
        if (channel) sql += " AND (channel = ? OR channel = 'both')";
        sql += " ORDER BY is_default DESC, name COLLATE NOCASE ASC, id ASC";
        auto db = open_database(db_path_, busy_timeout_);
        SQLite::Transaction tx(db);
        SQLite::Statement q(db, sql);
        // The placeholder exists just when a channel was given, so the bind must follow the same
        // condition.
        if (channel) q.bind(1, text::to_lower(*channel));
        const RowReader row(q);
        while (q.executeStep()) out.push_back(read_contact(row));
        tx.commit();
    } catch (const std::exception& e) {
        log().error("Failed to list contacts: {}", e.what());
        // Callers cannot tell a failed read from an empty address book except through the log.
        return {};
    }
    return out;
}

// An empty result means either that no row has this id or that the read failed; the latter is
// logged.
std::optional<Contact> ContactsDB::get_contact(std::int64_t contact_id) {
    try {
        auto db = open_database(db_path_, busy_timeout_);
        SQLite::Transaction tx(db);
        auto found = find_contact(db, contact_id);
        tx.commit();
        return found;
    } catch (const std::exception& e) {
        log().error("Failed to get contact {}: {}", contact_id, e.what());
        return std::nullopt;
    }
}

// Unset fields keep their stored values, but the whole record is cleaned and checked again, so
// even a change of the chat id alone fails if the stored name or address no longer passes. An
// unknown id gives an empty result, not an exception.
std::optional<Contact> ContactsDB::update_contact(std::int64_t contact_id,
                                                  const ContactUpdate& changes) {
    try {
        auto db = open_database(db_path_, busy_timeout_);
        WriteTransaction tx(db);
        // Reading the old row inside the write transaction keeps another writer from changing it
        // between this read and the update.
        const auto stored = find_contact(db, contact_id);
        if (!stored) return std::nullopt;

        // Clearing the chat id of a Telegram contact does not leave it blank: cleaning fills it
        // again from the address.
        CleanContact c = _clean_contact(
            changes.name.value_or(stored->name), changes.address.value_or(stored->address),
            changes.channel.value_or(stored->channel),
            changes.telegram_chat_id.value_or(stored->telegram_chat_id));
        const bool active = changes.active.value_or(stored->active);
        if (c.name.empty() || c.address.empty())
            throw ContactValidationError("Name and address are required.");
        if (!VALID_CHANNELS.contains(c.channel)) {
            throw ContactValidationError(fmt::format("Invalid channel '{}'.", c.channel));
        }
        if (serves_whatsapp(c.channel)) c.address = normalize_whatsapp_address(c.address);

        SQLite::Statement upd(db,
                              "UPDATE contacts SET name = ?, address = ?, channel = ?, active = ?, "
                              "telegram_chat_id = ?"
                              " WHERE id = ?");
        upd.bind(1, c.name);
        upd.bind(2, c.address);
        upd.bind(3, c.channel);
        upd.bind(4, active ? 1 : 0);
        upd.bind(5, c.telegram_chat_id);
        upd.bind(6, contact_id);
        try {
            upd.exec();
        } catch (const SQLite::Exception& e) {
            // Changing either the address or the channel can collide with another row, since the
            // index covers the pair.
            if (is_unique_violation(e)) {
                throw ContactValidationError("Another contact already uses that address/channel.");
            }
            throw;
        }
        auto updated = find_contact(db, contact_id);
        tx.commit();
        return updated;
    } catch (const ContactValidationError&) {
        // Stands ahead of the general handler so that rejected input reaches the caller without
        // being logged as a database failure.
        throw;
    } catch (const std::exception& e) {
        log().error("Failed to update contact {}: {}", contact_id, e.what());
        throw;
    }
}

std::optional<Contact> ContactsDB::set_default(std::int64_t contact_id) {
    try {
        auto db = open_database(db_path_, busy_timeout_);
        WriteTransaction tx(db);
        const auto contact = find_contact(db, contact_id);
        if (!contact) return std::nullopt;
        // Clears the defaults that serve the same channel before setting the new one, so each
        // channel has at most one. Choosing a WhatsApp contact clears "whatsapp" and "both" but
        // keeps a Telegram default; choosing a contact for both channels clears all of them.
        // Clearing and setting share a transaction, so a failure between them does not lose the
        // old default.
        if (contact->channel == "whatsapp") {
            db.exec("UPDATE contacts SET is_default = 0 WHERE channel IN ('whatsapp', 'both')");
        } else if (contact->channel == "telegram") {
            db.exec("UPDATE contacts SET is_default = 0 WHERE channel IN ('telegram', 'both')");
        } else {
            db.exec("UPDATE contacts SET is_default = 0");
        }
        SQLite::Statement set(db, "UPDATE contacts SET is_default = 1 WHERE id = ?");
        set.bind(1, contact_id);
        set.exec();
        auto updated = find_contact(db, contact_id);
        tx.commit();
        return updated;
    } catch (const std::exception& e) {
        log().error("Failed to set default contact {}: {}", contact_id, e.what());
        return std::nullopt;
    }
}

namespace {

// Runs one statement that takes a contact id in its own transaction; the number of rows changed.
int exec_for_contact(const std::filesystem::path& db_path, std::chrono::milliseconds busy_timeout,
                     const char* sql, std::int64_t contact_id) {
    // `sql` must contain exactly one placeholder, for the id. A result of 0 means no row has that
    // id; SQLite counts matched rows even when the value stays the same, so deactivating an
    // inactive contact still reports success.
    auto db = open_database(db_path, busy_timeout);
    WriteTransaction tx(db);
    SQLite::Statement stmt(db, sql);
    stmt.bind(1, contact_id);
    const int changed = stmt.exec();
    tx.commit();
    return changed;
}

}  // namespace

bool ContactsDB::deactivate(std::int64_t contact_id) {
    try {
        return exec_for_contact(db_path_, busy_timeout_, "UPDATE contacts SET active = 0 WHERE id = ?",
                                contact_id) > 0;
    } catch (const std::exception& e) {
        log().error("Failed to deactivate contact {}: {}", contact_id, e.what());
        return false;
    }
}

bool ContactsDB::delete_contact(std::int64_t contact_id, bool hard) {
    // Without `hard` the row stays and keeps its address and channel taken, so adding the same
    // pair again is refused as a duplicate. A hard delete frees the pair, while AUTOINCREMENT
    // keeps the old id from being given out again.
    if (!hard) return deactivate(contact_id);
    try {
        return exec_for_contact(db_path_, busy_timeout_, "DELETE FROM contacts WHERE id = ?",
                                contact_id) > 0;
    } catch (const std::exception& e) {
        log().error("Failed to delete contact {}: {}", contact_id, e.what());
        return false;
    }
}

}  // namespace zovik
