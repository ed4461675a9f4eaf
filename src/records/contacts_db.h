#pragma once
// The phone book: one SQLite file shared by the gateway and the panel. Every operation opens its
// own connection, runs one transaction and closes, so one object may be used from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zovik {

inline const std::set<std::string> VALID_CHANNELS = {"both", "telegram", "whatsapp"};

struct Contact {
    std::int64_t id = 0;
    std::string name{};
    std::string address{};  // E.164 for whatsapp/both, chat reference for telegram
    std::string channel{};  // "whatsapp", "telegram" or "both"
    bool active = true;
    std::string created_at{};
    bool is_default = false;
    std::string telegram_chat_id{};

    // The chat the Telegram bot sends to for this contact, never a phone number.
    std::string telegram_target() const;

    bool operator==(const Contact&) const = default;
};

// A rejected contact; its message is shown to the operator as it is. Database failures are
// reported as SQLite::Exception.
class ContactValidationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The fields update_contact may change; a field left empty keeps the stored value.
struct ContactUpdate {
    std::optional<std::string> name{};
    std::optional<std::string> address{};
    std::optional<std::string> channel{};
    std::optional<bool> active{};
    std::optional<std::string> telegram_chat_id{};
};

class ContactsDB {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{5000};

    // db_path empty means DATABASE_PATH. Creates the folder and the schema; throws on failure.
    explicit ContactsDB(std::filesystem::path db_path = {},
                        std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& path() const { return db_path_; }

    // Throws ContactValidationError for bad input or a duplicate, SQLite::Exception otherwise.
    Contact add_contact(const std::string& name, const std::string& address,
                        const std::string& channel = "whatsapp", bool active = true,
                        const std::string& telegram_chat_id = "");
    // Channel absent: every channel; with a channel, "both" rows are always included.
    // Default first, then by name (NOCASE). Empty on a database error.
    std::vector<Contact> list_contacts(const std::optional<std::string>& channel = std::nullopt,
                                       bool active_only = true);
    std::optional<Contact> get_contact(std::int64_t contact_id);
    // Empty when the id does not exist; throws like add_contact.
    std::optional<Contact> update_contact(std::int64_t contact_id, const ContactUpdate& changes);
    // Makes the contact the only default of its channel(s), in one transaction.
    std::optional<Contact> set_default(std::int64_t contact_id);
    bool deactivate(std::int64_t contact_id);
    bool delete_contact(std::int64_t contact_id, bool hard = true);

  private:
    std::filesystem::path db_path_;
    std::chrono::milliseconds busy_timeout_;
};

}  // namespace zovik
