/*
 * Runs ContactsDB against real SQLite files, each in its own temporary folder, from cleaning and
 * validation through defaults, listing, updates and deletion to broken or locked files. Tests on
 * the shared fixture start with an empty, already opened database, while those that prepare or
 * damage the file build their own folder and choose when to open it. Results are mostly checked by
 * reading the row back, not just by trusting the returned value. The failure tests also capture
 * the log, because several operations report an SQLite error only there and hand the caller an
 * empty result.
 */
#include "records/contacts_db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>

#include "records_test_support.h"

namespace zovik {
namespace {

using test::LogCapture;
using test::TempDir;

// The member order matters: db_path is built from dir, and db opens db_path. Destruction runs in
// reverse, so the database object goes before the folder it lives in.
class ContactsDBTest : public ::testing::Test {
  protected:
    TempDir dir;
    // The fixture does not create the data folder itself; it only hands the nested path to
    // ContactsDB.
    std::filesystem::path db_path = dir / "data" / "contacts.db";
    ContactsDB db{db_path};
};

// One row of the cleaning table. A non-empty error means the add must be refused with exactly that
// text, and the three expected outputs are then ignored. The empty initialisers let such rows stop
// after the error.
struct AddCase {
    const char* label;
    std::string name{};
    std::string address{};
    std::string channel{};
    std::string chat{};
    // expected: either an error message, or the stored address, channel and chat id
    std::string error{};
    std::string address_out{};
    std::string channel_out{};
    std::string chat_out{};
};

class ContactCleaningTest : public ContactsDBTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(ContactCleaningTest, CleansAndValidatesInOrder) {
    const AddCase& c = GetParam();
    if (!c.error.empty()) {
        try {
            db.add_contact(c.name, c.address, c.channel, true, c.chat);
            FAIL() << "expected a validation error";
        } catch (const ContactValidationError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // A refused contact must leave no row behind, not even an inactive one, hence the listing
        // without the active filter.
        EXPECT_TRUE(db.list_contacts(std::nullopt, false).empty());
        return;
    }
    const Contact added = db.add_contact(c.name, c.address, c.channel, true, c.chat);
    EXPECT_GT(added.id, 0);
    EXPECT_EQ(added.address, c.address_out);
    EXPECT_EQ(added.channel, c.channel_out);
    EXPECT_EQ(added.telegram_chat_id, c.chat_out);
    // Being the first contact of a channel does not make it the default; that takes a separate
    // set_default call.
    EXPECT_FALSE(added.is_default);
    const auto stored = db.get_contact(added.id);
    ASSERT_TRUE(stored);
    // Compares the whole contact, so whatever add_contact returns must match what a fresh read
    // gives, including fields the table rows do not list.
    EXPECT_EQ(*stored, added);
}

// Each of these letters takes two bytes in UTF-8, which makes a cut by bytes tell itself apart
// from a cut by characters.
std::string arabic_letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ب";
    return s;
}

// Rows with two faults fix the order of the checks: name first, then address, then channel. The
// digit rows mark the length limits: 7 digits are refused, 15 accepted, 16 refused. A leading 00
// turns into a plus, so 0020 100 123 4567 is stored as +201001234567. For telegram a chat id takes
// the place of the address, and a username given alone fills both fields; for whatsapp an unusable
// chat id is emptied without refusing the contact.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContactCleaningTest,
    ::testing::Values(
        AddCase{"plus_spaces_capital_channel", "  Dr. Ali ", "+20 100 123 4567", "WhatsApp", "", "",
                "+201001234567", "whatsapp", ""},
        AddCase{"international_zeros_on_both", "Clinic", "0020 100 123 4567", "  BOTH ", "", "",
                "+201001234567", "both", ""},
        AddCase{"seven_digits", "Ali", "+2010012", "whatsapp", "", "Contact address is required."},
        AddCase{"sixteen_digits", "Ali", "+2010012345678901", "whatsapp", "",
                "Contact address is required."},
        AddCase{"fifteen_digits", "Ali", "+201001234567890", "whatsapp", "", "", "+201001234567890",
                "whatsapp", ""},
        AddCase{"arabic_indic_digits_stored_ascii", "علي", "+٢٠ ١٠٠ ١٢٣ ٤٥٦٧", "whatsapp", "", "",
                "+201001234567", "whatsapp", ""},
        AddCase{"arabic_indic_seven_digits", "علي", "٠١٠٠١٢٣", "whatsapp", "",
                "Contact address is required."},
        AddCase{"extended_arabic_indic_digits", "Ali", "۰۹۱۲۳۴۵۶۷۸۹", "both", "", "",
                "+09123456789", "both", ""},
        AddCase{"empty_name", "", "+201001234567", "whatsapp", "", "Contact name is required."},
        AddCase{"control_only_name", "\x01\n\t ", "+201001234567", "whatsapp", "",
                "Contact name is required."},
        AddCase{"name_before_address", "", "12", "whatsapp", "", "Contact name is required."},
        AddCase{"invalid_channel", "Ali", "+201001234567", "sms", "",
                "Invalid channel 'sms'. Use: both, telegram, whatsapp"},
        AddCase{"address_before_channel", "Ali", "123", "sms", "", "Contact address is required."},
        AddCase{"telegram_short_username", "Ali", "@ab", "telegram", "",
                "Contact address is required."},
        AddCase{"telegram_chat_only", "Ali", "", "telegram", "-1001234567", "", "-1001234567",
                "telegram", "-1001234567"},
        AddCase{"telegram_username_only", "Ali", "@doctor_ali", "Telegram", "", "", "@doctor_ali",
                "telegram", "@doctor_ali"},
        AddCase{"telegram_phone_dropped_for_chat", "Ali", "+201001234567", "telegram", "123456789",
                "", "123456789", "telegram", "123456789"},
        AddCase{"whatsapp_keeps_cleaned_chat", "Ali", "+201001234567", "whatsapp", "bad chat", "",
                "+201001234567", "whatsapp", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ContactsDBTest, NameIsCutToEightyCharacters) {
    // The input is 100 letters or 200 bytes. The stored name must hold 80 letters, which is 160
    // bytes; cutting at 80 bytes would leave only 40.
    const Contact c = db.add_contact(arabic_letters(100), "+201001234567");
    EXPECT_EQ(c.name, arabic_letters(80));
}

TEST_F(ContactsDBTest, FreshFileHasEightColumnsIndexAndCheck) {
    // A second, plain connection looks at the schema in the file itself. The fixture has already
    // created it by opening db.
    SQLite::Database raw(db_path, SQLite::OPEN_READWRITE);
    // cid is the column's position, so the comparison below fixes the order of the columns as well
    // as their names.
    SQLite::Statement cols(raw, "SELECT name FROM pragma_table_info('contacts') ORDER BY cid");
    std::vector<std::string> names;
    while (cols.executeStep()) names.push_back(cols.getColumn(0).getString());
    EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "address", "channel", "active",
                                               "created_at", "is_default", "telegram_chat_id"}));
    SQLite::Statement idx(raw,
                          "SELECT \"unique\" FROM pragma_index_list('contacts') WHERE name = ?");
    idx.bind(1, "idx_contacts_address_channel");
    ASSERT_TRUE(idx.executeStep());
    EXPECT_EQ(idx.getColumn(0).getInt(), 1);
    // Direct SQL goes past the validation in add_contact, so the table itself has to refuse the
    // unknown channel.
    EXPECT_THROW(raw.exec("INSERT INTO contacts (name, address, channel, created_at) VALUES ('a', "
                          "'b', 'sms', 'c')"),
                 SQLite::Exception);
}

// Builds files with an older table layout by hand, then opens them with ContactsDB. Existing rows
// must survive, the added columns must hold usable defaults, and the usual rules must apply to the
// old rows too.
TEST(ContactsSchemaTest, OlderFilesGainTheNewColumnsAndStayReadable) {
    struct OldSchema {
        const char* label;
        const char* create;
        const char* insert;
    };
    // The first layout lacks both is_default and telegram_chat_id; the second lacks only
    // telegram_chat_id and already has a default stored.
    const OldSchema schemas[] = {
        {"six_columns",
         "CREATE TABLE contacts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, address "
         "TEXT NOT NULL,"
         " channel TEXT NOT NULL, active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL)",
         "INSERT INTO contacts (name, address, channel, created_at) VALUES"
         " ('Old WA', '+201001234567', 'whatsapp', '2020-01-01T00:00:00+00:00'),"
         " ('Old TG', '@old_chat', 'telegram', '2020-01-02T00:00:00+00:00')"},
        {"seven_columns",
         "CREATE TABLE contacts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, address "
         "TEXT NOT NULL,"
         " channel TEXT NOT NULL, active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL,"
         " is_default INTEGER NOT NULL DEFAULT 0)",
         "INSERT INTO contacts (name, address, channel, created_at, is_default) VALUES"
         " ('Old WA', '+201001234567', 'whatsapp', '2020-01-01T00:00:00+00:00', 1),"
         " ('Old TG', '@old_chat', 'telegram', '2020-01-02T00:00:00+00:00', 0)"},
    };
    for (const auto& schema : schemas) {
        SCOPED_TRACE(schema.label);
        TempDir dir;
        const auto path = dir / "contacts.db";
        {
            // The raw connection lives only in this inner block, so it is closed before ContactsDB
            // opens the same file and changes the table.
            SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            raw.exec(schema.create);
            raw.exec(schema.insert);
        }
        ContactsDB db(path);
        const auto all = db.list_contacts(std::nullopt, false);
        ASSERT_EQ(all.size(), 2u);
        const auto tg = db.list_contacts("telegram", false);
        ASSERT_EQ(tg.size(), 1u);
        EXPECT_EQ(tg[0].name, "Old TG");
        EXPECT_EQ(tg[0].telegram_chat_id, "");
        // With no chat id in the upgraded row, the target falls back to the username kept in the
        // address.
        EXPECT_EQ(tg[0].telegram_target(), "@old_chat");
        EXPECT_FALSE(tg[0].is_default);
        // The default set in the seven-column file has to survive the upgrade. In the six-column
        // file nobody was the default, and the new column must not invent one.
        const bool had_default = std::string(schema.label) == "seven_columns";
        EXPECT_EQ(db.list_contacts("whatsapp")[0].is_default, had_default);
        // the new columns work after the upgrade
        ASSERT_TRUE(db.update_contact(tg[0].id, {.telegram_chat_id = "987654321"}));
        EXPECT_EQ(db.get_contact(tg[0].id)->telegram_target(), "987654321");
        // The number belongs to a row written before the upgrade, so this shows that the duplicate
        // rule covers old rows as well.
        EXPECT_THROW(db.add_contact("Again", "+201001234567"), ContactValidationError);
    }
}

TEST_F(ContactsDBTest, DuplicateAddressPerChannelIsRejected) {
    db.add_contact("A", "+201001234567", "whatsapp");
    LogCapture logs("contacts_db");
    try {
        // The number is written differently, but duplicates are looked for after cleaning: 0020
        // 100 123 4567 becomes +201001234567, which A already holds.
        db.add_contact("B", "0020 100 123 4567", "whatsapp");
        FAIL() << "expected a duplicate error";
    } catch (const ContactValidationError& e) {
        EXPECT_STREQ(e.what(), "Contact already exists for address=+201001234567 channel=whatsapp");
    }
    EXPECT_NE(logs.text().find("Duplicate contact: "), std::string::npos);
    // Uniqueness applies to the pair of address and channel, so the same number under another
    // channel is a separate contact.
    EXPECT_NO_THROW(db.add_contact("C", "+201001234567", "both"));
    EXPECT_EQ(db.list_contacts(std::nullopt, false).size(), 2u);
}

// Whatsapp and telegram each have their own default. A contact on both channels fills both places,
// so making it the default clears the others, and making a single-channel contact the default
// clears it in turn.
TEST_F(ContactsDBTest, SetDefaultFollowsTheChannelRules) {
    const auto wa = db.add_contact("WA", "+201001111111", "whatsapp");
    const auto wa2 = db.add_contact("WA2", "+201002222222", "whatsapp");
    const auto tg = db.add_contact("TG", "@telegram_one", "telegram");
    const auto both = db.add_contact("Both", "+201003333333", "both");
    // Reads the flag from the database each time, since the contacts above are copies from before
    // the first set_default.
    auto is_default = [&](const Contact& c) { return db.get_contact(c.id)->is_default; };

    ASSERT_TRUE(db.set_default(both.id));
    ASSERT_TRUE(db.set_default(tg.id));  // clears the both default, keeps nothing else
    EXPECT_FALSE(is_default(both));
    EXPECT_TRUE(is_default(tg));

    ASSERT_TRUE(db.set_default(both.id));
    const auto result = db.set_default(wa.id);  // clears a both default, keeps the telegram one
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_default);
    EXPECT_FALSE(is_default(both));
    EXPECT_FALSE(is_default(tg));  // set_default(both) had cleared it
    // Telegram gets its default back first, so the switch from wa to wa2 can show that it leaves
    // the other channel's default alone.
    ASSERT_TRUE(db.set_default(tg.id));
    ASSERT_TRUE(db.set_default(wa2.id));
    EXPECT_FALSE(is_default(wa));
    EXPECT_TRUE(is_default(wa2));
    EXPECT_TRUE(is_default(tg));

    ASSERT_TRUE(db.set_default(both.id));  // the only default of all
    for (const auto& c : db.list_contacts(std::nullopt, false))
        EXPECT_EQ(c.is_default, c.id == both.id) << c.name;

    // inactive contacts may be defaults; deactivation keeps the flag
    ASSERT_TRUE(db.deactivate(both.id));
    EXPECT_TRUE(is_default(both));
    // An unknown id gives an empty result, not an exception.
    EXPECT_FALSE(db.set_default(9999));
}

TEST_F(ContactsDBTest, ListFiltersByChannelAndOrdersDefaultFirstThenNoCaseName) {
    db.add_contact("bob", "@bob_chat", "telegram");
    db.add_contact("Alice", "+201001111111", "both");
    const auto zed = db.add_contact("zed", "@zed_chat", "telegram");
    db.add_contact("carol", "@carol_chat", "telegram");
    // The last argument stores the contact as inactive, so it shows up only in lists that ask for
    // inactive contacts too.
    db.add_contact("aaron", "@aaron_chat", "telegram", false);
    db.add_contact("Wally", "+201002222222", "whatsapp");
    ASSERT_TRUE(db.set_default(zed.id));

    auto names = [](const std::vector<Contact>& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c.name);
        return out;
    };
    // Alice is stored under both, so she belongs to the telegram list and also to the whatsapp
    // list further down.
    EXPECT_EQ(names(db.list_contacts("telegram")),
              (std::vector<std::string>{"zed", "Alice", "bob", "carol"}));
    // The filter accepts the channel in capitals. This list also proves that case is ignored in
    // sorting: in plain byte order Alice would come before aaron.
    EXPECT_EQ(names(db.list_contacts("TELEGRAM", false)),
              (std::vector<std::string>{"zed", "aaron", "Alice", "bob", "carol"}));
    EXPECT_EQ(names(db.list_contacts("whatsapp")), (std::vector<std::string>{"Alice", "Wally"}));
    // Without a channel filter the active-only rule still holds: six contacts were added and one
    // is inactive, which leaves five.
    EXPECT_EQ(db.list_contacts().size(), 5u);
}

TEST_F(ContactsDBTest, UpdateMergesCleansAndValidates) {
    const auto both = db.add_contact("Both", "+201003333333", "both");
    const auto other = db.add_contact("Other", "+201004444444", "both");
    ASSERT_TRUE(db.set_default(both.id));

    // Fields left out of the change keep their stored values, so linking a chat touches neither
    // the address nor the default flag.
    const auto linked = db.update_contact(both.id, {.telegram_chat_id = "123456789"});
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->address, "+201003333333");
    EXPECT_EQ(linked->telegram_chat_id, "123456789");
    EXPECT_EQ(linked->telegram_target(), "123456789");
    EXPECT_TRUE(linked->is_default);
    EXPECT_EQ(linked->created_at, both.created_at);

    const auto moved =
        db.update_contact(both.id, {.address = "0020 100 555 6666", .active = false});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->address, "+201005556666");
    EXPECT_FALSE(moved->active);

    struct BadUpdate {
        ContactUpdate change;
        const char* message;
    };
    // Values are cleaned before they are judged, so a name of blanks and a line break counts as
    // missing. Update reports a bad name and a bad address with one shared message, unlike add. In
    // the last row the number is already held by Other under the same channel.
    const BadUpdate bad[] = {
        {{.name = " \n"}, "Name and address are required."},
        {{.address = "12345"}, "Name and address are required."},
        {{.channel = "fax"}, "Invalid channel 'fax'."},
        {{.address = "+201004444444"}, "Another contact already uses that address/channel."},
    };
    for (const auto& b : bad) {
        try {
            db.update_contact(both.id, b.change);
            // ADD_FAILURE records the problem and goes on, so the remaining rows are still tried.
            ADD_FAILURE() << "expected " << b.message;
        } catch (const ContactValidationError& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    EXPECT_EQ(*db.get_contact(both.id), *moved);  // failed updates changed nothing
    EXPECT_EQ(db.get_contact(other.id)->address, "+201004444444");

    EXPECT_FALSE(db.update_contact(9999, {.name = "Nobody"}));
    EXPECT_EQ(db.list_contacts(std::nullopt, false).size(), 2u);
}

TEST_F(ContactsDBTest, DeleteHardAndSoft) {
    const auto a = db.add_contact("A", "+201001111111");
    const auto b = db.add_contact("B", "+201002222222");
    // Passing false asks for a soft delete: the row stays and only becomes inactive. Without that
    // argument the row is removed, as the second contact shows.
    EXPECT_TRUE(db.delete_contact(a.id, false));
    const auto soft = db.get_contact(a.id);
    ASSERT_TRUE(soft);
    EXPECT_FALSE(soft->active);
    EXPECT_TRUE(db.delete_contact(b.id));
    EXPECT_FALSE(db.get_contact(b.id));
    EXPECT_FALSE(db.delete_contact(9999));
    EXPECT_FALSE(db.delete_contact(9999, false));
    EXPECT_FALSE(db.deactivate(9999));
}

// The chat id comes first; without one, only a telegram contact may fall back to its address. A
// both contact without a chat id therefore has an empty target, because its address is a phone
// number.
TEST(ContactTest, TelegramTargetIsNeverAPhoneNumber) {
    struct Case {
        const char* channel;
        const char* address;
        const char* chat;
        const char* target;
    };
    const Case cases[] = {
        {"telegram", "@someone", "", "@someone"},
        {"telegram", "@someone", "555555", "555555"},
        {"both", "+201001234567", "", ""},
        {"both", "+201001234567", "-100123456", "-100123456"},
        {"whatsapp", "+201001234567", "", ""},
    };
    for (const auto& c : cases) {
        // Filled in by hand without a database, so the values reach telegram_target exactly as the
        // table gives them.
        Contact contact;
        contact.channel = c.channel;
        contact.address = c.address;
        contact.telegram_chat_id = c.chat;
        EXPECT_EQ(contact.telegram_target(), c.target) << c.channel << " " << c.chat;
    }
}

TEST(ContactsFailureTest, FileThatIsNotSQLite) {
    TempDir dir;
    const auto path = dir / "contacts.db";
    std::ofstream(path)
        << "this is not a database, just some text long enough to be read as a header\n";
    // The capture has to start before the constructor runs, since the message is logged while the
    // constructor fails.
    LogCapture logs("contacts_db");
    EXPECT_THROW(ContactsDB{path}, SQLite::Exception);
    EXPECT_NE(logs.text().find("Failed to initialize contacts DB: "), std::string::npos)
        << logs.text();
}

// Fixes how each operation reports a broken file. Listing, lookup, set_default, deactivate and
// delete log the error and return an empty or false result, while add and update log it and also
// throw, so a caller cannot mistake a lost write for success.
TEST(ContactsFailureTest, FileBrokenAfterStartGivesTheEmptyResults) {
    TempDir dir;
    const auto path = dir / "contacts.db";
    ContactsDB db(path);
    const auto c = db.add_contact("A", "+201001111111");
    // On POSIX systems a handle opened earlier would go on reading the removed file. The calls
    // below meet the junk content only if they open the path again.
    std::filesystem::remove(path);
    std::ofstream(path) << std::string(4096, 'z');
    LogCapture logs("contacts_db");
    EXPECT_TRUE(db.list_contacts().empty());
    EXPECT_FALSE(db.get_contact(c.id));
    EXPECT_FALSE(db.set_default(c.id));
    EXPECT_FALSE(db.deactivate(c.id));
    EXPECT_FALSE(db.delete_contact(c.id));
    EXPECT_THROW(db.add_contact("B", "+201002222222"), SQLite::Exception);
    EXPECT_THROW(db.update_contact(c.id, {.name = "X"}), SQLite::Exception);
    const std::string text = logs.text();
    // The messages name contact 1 because the contact added above is the first row of a fresh
    // table.
    for (const std::string expected :
         {"Failed to list contacts: ", "Failed to get contact 1: ",
          "Failed to set default contact 1: ", "Failed to deactivate contact 1: ",
          "Failed to delete contact 1: ", "Failed to add contact: ",
          "Failed to update contact 1: "}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

TEST(ContactsFailureTest, LockHeldPastTheBusyTimeout) {
    TempDir dir;
    const auto path = dir / "contacts.db";
    // The short busy timeout bounds how long each blocked call waits for the lock, which keeps the
    // test quick.
    ContactsDB db(path, std::chrono::milliseconds(150));
    const auto c = db.add_contact("A", "+201001111111");
    SQLite::Database holder(path, SQLite::OPEN_READWRITE);
    // An exclusive transaction shuts out readers too, unless the file is in WAL mode, where reads
    // would still succeed. The locked read expected below therefore depends on the journal mode.
    holder.exec("BEGIN EXCLUSIVE");
    LogCapture logs("contacts_db");
    EXPECT_TRUE(db.list_contacts().empty());
    EXPECT_FALSE(db.set_default(c.id));
    EXPECT_THROW(db.add_contact("B", "+201002222222"), SQLite::Exception);
    EXPECT_NE(logs.text().find("Failed to list contacts: database is locked"), std::string::npos)
        << logs.text();
    holder.exec("ROLLBACK");
    // The same object works again once the lock is gone, and the count of one shows that the
    // refused add left nothing behind.
    EXPECT_EQ(db.list_contacts().size(), 1u);
}

}  // namespace
}  // namespace zovik
