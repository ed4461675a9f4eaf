/*
 * Checks the settings page's view model by driving it as a user would and then reading the result
 * back from three places: the notice texts, the in-memory config and a fresh load of
 * settings.json. A fixture gives a test its own temporary folder and a set of hooks, which
 * make_view copies into a new view, so a test fills in hooks before it builds the view that should
 * use them. Notices appear as bracketed string keys, so the expectations don't depend on wording.
 * The later tests cover the WhatsApp QR area, where a link task runs in the background and the
 * test pumps the event loop until that task has ended.
 */
#include "ui/views/settings_view.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/constants.h"
#include "runtime/sanitize.h"
#include "test_support.h"
#include "view_test_support.h"

using namespace std::chrono_literals;

namespace zovik::ui {
namespace {

constexpr const char* TOKEN = "123456789:AAFakeTokenForLocalTests_0123456789xyz";
// The same token with two spaces before it and one after, so a save that trims must store exactly
// TOKEN.
constexpr const char* PADDED_TOKEN = "  123456789:AAFakeTokenForLocalTests_0123456789xyz ";

class SettingsViewTest : public ::testing::Test {
  protected:
    // Reads dir, so dir has to stay declared above config: members are built in declaration order
    // and destroyed in reverse.
    SettingsViewTest() : config(dir / "settings.json") {}

    // Works on a copy of hooks, so changing the fixture's hooks later does not reach a view
    // already built. The lambdas capture the fixture, which is why chrome_reloads adds up over the
    // views of one test and gateway_running can be switched between saves.
    std::unique_ptr<SettingsView> make_view() {
        SettingsHooks h = hooks;
        h.t = test::bracket_keys();
        h.qr_path = dir / "qr.png";
        h.link_pause = 5ms;
        h.reload_chrome = [this] { ++chrome_reloads; };
        h.gateway_running = [this] { return gateway_running; };
        auto view = std::make_unique<SettingsView>(config, h);
        // The signal carries only text, so the error flag is recorded as false and last_error()
        // says nothing useful in these tests.
        QObject::connect(view.get(), &SettingsView::notify, [this](const QString& m) {
            notices.seen.push_back({m.toStdString(), false});
        });
        return view;
    }
    // What the gateway reads from the file.
    Json on_disk() {
        // A second manager on the same path sees only what reached the file, while the fixture's
        // config could still answer from memory.
        ConfigManager gateway(dir / "settings.json");
        return gateway.load();
    }
    // Writes the 8-byte PNG signature plus filler, so the file size equals the argument from 8
    // upwards: 20 gives 8 + 12 bytes. A smaller argument still gives 8. Opening the stream
    // truncates, so a second call replaces the first file.
    void write_qr(std::size_t bytes) {
        std::ofstream out(dir / "qr.png", std::ios::binary);
        out << "\x89PNG\r\n\x1a\n" << std::string(bytes > 8 ? bytes - 8 : 0, 'q');
    }

    test::TempDir dir;
    ConfigManager config;
    SettingsHooks hooks;
    test::Notices notices;
    int chrome_reloads = 0;
    bool gateway_running = false;
};

TEST_F(SettingsViewTest, OneFieldIsSavedThroughItsValueRule) {
    struct Case {
        const char* key;
        const char* typed;
        bool integer;
        const char* notice;
        Json stored;
        const char* field_after;
        bool gateway = false;  // a gateway runs
    } cases[] = {
        // A value the rule would change is refused and the field keeps what was typed; a value
        // the rule only trims is stored and shown trimmed. A new port or AE title is taken up by
        // the running gateway, else at the next start.
        {"scp_port", "abc", true, "[set.bad_port]", 5104, "abc"},
        {"scp_port", " 6000 ", true, "[set.saved_next_start]", 6000, "6000"},
        {"scp_port", "6001", true, "[set.saved_listener_moves]", 6001, "6001", true},
        {"scp_port", "5104", true, "[set.saved]", 5104, "5104", true},
        {"scp_port", "5104", true, "[set.saved]", 5104, "5104"},  // unchanged: no restart
        {"scp_port", "70000", true, "[set.bad_port]", 5104, "70000"},
        {"jpg_quality", "12.5", true, "[set.bad_quality]", 95, "12.5"},
        {"jpg_quality", "0", true, "[set.bad_quality]", 95, "0"},
        {"jpg_quality", "+80", true, "[set.saved]", 80, "80"},
        {"ae_title", "   ", false, "[set.bad_ae]", "ZOVIK_SCP", "   "},
        {"ae_title", "my scp!! with a long name", false, "[set.bad_ae]", "ZOVIK_SCP",
         "my scp!! with a long name"},
        {"ae_title", " CT_ROOM ", false, "[set.saved_next_start]", "CT_ROOM", "CT_ROOM"},
        {"ae_title", "CT_ROOM_2", false, "[set.saved_listener_moves]", "CT_ROOM_2", "CT_ROOM_2",
         true},
        {"telegram_bot_token", PADDED_TOKEN, false, "[set.saved]", TOKEN, nullptr},
        {"telegram_bot_token", "1234 56789:AAFakeToken with spaces", false, "[set.bad_token]",
         TOKEN, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " <- '" + c.typed + "'");
        // Port and quality go back to known values for each row, but the AE title and token do
        // not. The row order therefore matters: the refused titles expect ZOVIK_SCP and must come
        // before CT_ROOM is stored, and the refused token expects the TOKEN saved by the row above
        // it.
        config.set("scp_port", 5104);
        config.set("jpg_quality", 95);
        gateway_running = c.gateway;
        auto view = make_view();
        // saveText returns the text the field should show next: " 6000 " comes back as "6000",
        // while the refused "70000" comes back as typed.
        const QString shown = view->saveText(c.key, QString::fromUtf8(c.typed), c.integer);
        EXPECT_EQ(notices.last(), c.notice);
        EXPECT_EQ(on_disk()[c.key], c.stored);
        EXPECT_EQ(config.get(c.key), c.stored);
        // A null field_after, as in the token rows, leaves the returned text unchecked.
        if (c.field_after) {
            EXPECT_EQ(shown.toStdString(), c.field_after);
        }
    }
}

TEST_F(SettingsViewTest, FoldersAreStoredOnlyWhenTheyCanBeCreated) {
    auto view = make_view();
    const std::string before = value_text(config.get("images_directory"));

    view->saveFolder("images_directory", "   ");
    EXPECT_TRUE(notices.seen.empty());  // an empty field stores nothing and says nothing

    // A regular file used as a parent makes creating the folder fail whatever the user's
    // permissions are, so the test also holds when run as root.
    std::ofstream(dir / "plain_file") << "x";
    view->saveFolder("images_directory",
                     QString::fromStdString((dir / "plain_file" / "images").string()));
    EXPECT_EQ(notices.last(), "[set.bad_folder]");
    EXPECT_EQ(value_text(on_disk()["images_directory"]), before);

    const auto chosen = dir / "chosen images";
    EXPECT_EQ(
        view->folderChosen("images_directory", QString::fromStdString("file://" + chosen.string()))
            .toStdString(),
        chosen.string());
    EXPECT_EQ(notices.last(), "[set.saved]");
    EXPECT_EQ(value_text(on_disk()["images_directory"]), chosen.string());
    EXPECT_TRUE(std::filesystem::is_directory(chosen));
    EXPECT_EQ(view->folderDialogTitle("pdfs_directory").toStdString(), "[set.pdfs_folder]");
}

TEST_F(SettingsViewTest, SaveAllWritesWhatTheGatewayThenLoads) {
    config.set("selected_printer", "lab");
    auto view = make_view();
    // values() hands out a map that the test edits freely; nothing is saved until it is passed to
    // saveAll.
    QVariantMap fields = view->values();
    EXPECT_EQ(fields["scp_port"].toString(), "5104");
    EXPECT_EQ(fields["language"].toString(), "en");
    EXPECT_EQ(fields["theme_mode"].toString(), "light");

    // An unparsable number stores nothing at all.
    const std::string file_before = test::read_file(dir / "settings.json");
    // The third character is the letter o, not a zero. The AE title below is acceptable by itself,
    // so a save that stored fields one by one would leave it in the file, and the comparison with
    // file_before would catch that.
    fields["scp_port"] = "51o4";
    fields["ae_title"] = "NEVER_STORED";
    EXPECT_FALSE(view->saveAll(fields));
    EXPECT_EQ(notices.last(), "[set.bad_port]");
    EXPECT_EQ(test::read_file(dir / "settings.json"), file_before);
    EXPECT_EQ(chrome_reloads, 0);

    // A quality the rule would clamp is refused as well, and nothing is written.
    fields["scp_port"] = " 11112 ";
    fields["jpg_quality"] = "250";
    EXPECT_FALSE(view->saveAll(fields));
    EXPECT_EQ(notices.last(), "[set.bad_quality]");
    EXPECT_EQ(test::read_file(dir / "settings.json"), file_before);

    fields["jpg_quality"] = "100";
    fields["ae_title"] = "  WARD ";
    fields["telegram_bot_token"] = TOKEN;
    fields["images_directory"] = "";  // an emptied folder becomes the default folder
    fields["language"] = "ar";
    fields["theme_mode"] = "dark";
    fields["whatsapp_headless"] = true;
    fields["selected_printer"] = "office";  // no printers: the choice is not on the page
    ASSERT_TRUE(view->saveAll(fields));
    EXPECT_EQ(notices.last(), "[set.saved_next_start]");  // a new port and AE title
    // Language and theme changed together, yet the chrome is reloaded once; the two refused saves
    // before added nothing.
    EXPECT_EQ(chrome_reloads, 1);

    const Json disk = on_disk();
    // Compares the whole settings object, so a key that loading would alter or drop shows up even
    // if it is not listed below.
    EXPECT_EQ(disk, config.settings);
    EXPECT_EQ(disk["scp_port"], 11112);
    EXPECT_EQ(disk["jpg_quality"], 100);
    EXPECT_EQ(disk["ae_title"], "WARD");
    EXPECT_EQ(disk["telegram_bot_token"], TOKEN);
    EXPECT_EQ(disk["images_directory"], paths().IMAGES_FOLDER);
    EXPECT_EQ(disk["language"], "ar");
    EXPECT_EQ(disk["theme_mode"], "dark");
    EXPECT_EQ(disk["whatsapp_headless"], true);
    // No list_printers hook is set here, so the "office" sent with the fields is ignored and the
    // earlier choice survives.
    EXPECT_EQ(disk["selected_printer"], "lab");

    view->reload();  // the rebuilt page shows the stored values
    EXPECT_EQ(view->values()["images_directory"].toString().toStdString(), paths().IMAGES_FOLDER);
    EXPECT_EQ(view->values()["jpg_quality"].toString(), "100");
    EXPECT_EQ(view->values()["language"].toString(), "ar");
}

TEST_F(SettingsViewTest, PrinterChoiceAndSwitchesAndLanguage) {
    hooks.list_printers = [] { return std::vector<std::string>{"office", "lab"}; };
    config.set("selected_printer", "lab");
    auto view = make_view();
    EXPECT_EQ(view->printers(), (QStringList{"office", "lab"}));
    EXPECT_EQ(view->printer(), "lab");
    // A stored printer that is not in the list falls back to the first entry, so "gone" shows as
    // "office".
    config.set("selected_printer", "gone");
    view->reload();
    EXPECT_EQ(view->printer(), "office");

    QVariantMap fields = view->values();
    fields["selected_printer"] = "lab";
    ASSERT_TRUE(view->saveAll(fields));
    EXPECT_EQ(on_disk()["selected_printer"], "lab");

    view->saveBool("telegram_pdf_enabled", false);
    EXPECT_EQ(on_disk()["telegram_pdf_enabled"], false);
    EXPECT_EQ(notices.last(), "[set.saved]");

    const auto count = notices.seen.size();
    view->setLanguage("ar");
    // An empty theme ends up as "light" on disk, not as an empty string.
    view->setTheme("");
    EXPECT_EQ(on_disk()["language"], "ar");
    EXPECT_EQ(on_disk()["theme_mode"], "light");
    // Counted from the start of the test, so it includes the saveAll above as well as the language
    // and theme choices.
    EXPECT_EQ(chrome_reloads, 3);
    EXPECT_EQ(notices.seen.size(), count);  // neither choice shows a snack bar
}

TEST_F(SettingsViewTest, AnUnreadableFileIsShownWithTheValuesItWillSave) {
    // The text holds a readable port before it breaks off, yet the page must show 5104 and not
    // 7000: nothing is salvaged from a file that does not parse.
    std::ofstream(dir / "settings.json") << "{\"scp_port\": 7000, broken";
    auto view = make_view();
    EXPECT_EQ(view->values()["scp_port"].toString(), "5104");
    EXPECT_EQ(view->values()["ae_title"].toString(), "ZOVIK_SCP");
    ASSERT_TRUE(view->saveAll(view->values()));
    EXPECT_EQ(on_disk()["scp_port"], 5104);
    // 5104 is also what the page showed while the file was broken, so the port alone would not
    // prove a rewrite. Parsing the raw text does.
    EXPECT_TRUE(Json::accept(test::read_file(dir / "settings.json")));
}

TEST_F(SettingsViewTest, QrFileIsShownFromDiskAndRefreshFindsTheLinkedState) {
    auto view = make_view();
    EXPECT_FALSE(view->qrVisible());
    write_qr(20);  // caught half-written
    EXPECT_FALSE(view->applyQrImage());
    write_qr(400);
    auto again = make_view();  // a QR file left on disk is shown as soon as the page is built
    EXPECT_TRUE(again->qrVisible());
    // Strips the data URL prefix and decodes the rest; 400 bytes means the whole file was
    // embedded.
    const QByteArray png = QByteArray::fromBase64(
        again->qrSource().mid(QString("data:image/png;base64,").size()).toLatin1());
    EXPECT_EQ(png.size(), 400);

    bool gateway_linked = false;
    // The timeout is in seconds. The answer reads gateway_linked by reference, so the test can
    // change the state after the view has copied the hook.
    hooks.query_status = [&](double timeout) -> std::optional<Json> {
        EXPECT_DOUBLE_EQ(timeout, 1.5);
        return Json{{"ok", true}, {"ready", true}, {"logged_in", gateway_linked}};
    };
    auto refreshing = make_view();
    refreshing->refreshQr();
    EXPECT_TRUE(refreshing->qrVisible());
    EXPECT_EQ(refreshing->hint(), "");
    std::filesystem::remove(dir / "qr.png");
    refreshing->refreshQr();
    EXPECT_EQ(refreshing->hint(), "[set.wa_no_qr]");
    // The hint now moves from "no QR" to "linked" although the file on disk has not changed since
    // the last refresh, so the gateway's answer alone decides it.
    gateway_linked = true;
    refreshing->refreshQr();
    EXPECT_FALSE(refreshing->qrVisible());
    EXPECT_EQ(refreshing->hint(), "[set.wa_linked]");
}

TEST_F(SettingsViewTest, LinkTaskEndsInTheStateTheWorkerReports) {
    struct Case {
        const char* name;
        std::pair<bool, std::string> start;
        int qr_after;      // attempts before the QR file appears; -1 never
        int linked_after;  // status queries before the gateway reports logged in; -1 never
        const char* hint;
        bool qr_visible;
    } cases[] = {
        {"gateway without WhatsApp",
         {false, "WhatsApp is not running"},
         -1,
         -1,
         "WhatsApp is not running",
         false},
        {"already linked", {true, "already_linked"}, 0, -1, "[set.wa_linked]", false},
        {"QR written by the worker", {true, "running"}, 2, -1, "", true},
        {"phone linked while waiting", {true, "running"}, -1, 3, "[set.wa_linked]", false},
        {"no QR within the attempts", {true, "running"}, -1, -1, "[set.wa_no_qr]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by the previous row would be shown as soon as the next view is built.
        std::filesystem::remove(dir / "qr.png");
        int queries = 0;
        hooks.link_attempts = 6;
        hooks.start_whatsapp_for_qr = [&](const Json&) { return c.start; };
        hooks.query_status = [&](double) -> std::optional<Json> {
            ++queries;
            // With qr_after at 2 the file appears during the third query. The "already linked" row
            // would get its file at the first query and its queries say not logged in, so its
            // result has to come from the start status.
            if (c.qr_after >= 0 && queries > c.qr_after) write_qr(300);
            return Json{{"ok", true},
                        {"ready", true},
                        {"logged_in", c.linked_after >= 0 && queries >= c.linked_after}};
        };
        auto view = make_view();
        view->linkWhatsApp();
        // The hooks capture locals of this loop, so the task must have ended before the row does
        // and before queries is read.
        ASSERT_TRUE(test::pump_until([&] { return view->running_link_tasks() == 0; }));
        test::pump_until([] { return false; }, 30ms);  // deliver the last posted change
        EXPECT_EQ(view->hint().toStdString(), c.hint);
        EXPECT_EQ(view->qrVisible(), c.qr_visible);
        if (std::string(c.name) == "no QR within the attempts") {
            // Pins one status query per attempt: link_attempts is 6, so giving up takes exactly 6.
            EXPECT_EQ(queries, 6);
        }
    }
}

}  // namespace
}  // namespace zovik::ui
