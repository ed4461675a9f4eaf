// The panel window driven as an operator drives it: mouse clicks and keys sent to the real
// window (under Xvfb when a display is given), on seeded databases in the private home.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QTcpServer>
#include <QTest>
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include "build_dirs.h"
#include "runtime/constants.h"
#include "runtime/clock.h"
#include "runtime/event.h"
#include "senders/wa_ipc.h"
#include "senders/whatsapp_sender.h"
#include "test_support.h"
#include "ui/app/panel_shell.h"
#include "ui/state/app_state.h"

namespace zovik::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path shot_dir() {
    const char* dir = std::getenv("ZOVIK_SCREENSHOT_DIR");
    fs::path out = dir && *dir ? fs::path(dir) : test::binary_dir() / "screenshots";
    fs::create_directories(out);
    return out;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
        QTest::qWait(10);
    }
    return done();
}

void collect(QQuickItem* item, std::vector<QQuickItem*>& out) {
    out.push_back(item);
    for (QQuickItem* child : item->childItems()) collect(child, out);
}

// Every visible item that is on screen in the window, popups included.
bool shown(QQuickItem* item) {
    for (QQuickItem* p = item; p; p = p->parentItem())
        if (!p->isVisible() || p->opacity() <= 0.0) return false;
    return true;
}

// Seeds `count` jobs of today (local date) with one transaction; `status` and `reason` for all.
void seed_jobs(int count, const std::string& status = "sent", const std::string& reason = "",
               const std::string& name = "Patient") {
    SQLite::Database db(paths().JOBS_DATABASE_PATH.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db);
    SQLite::Statement ins(db,
                          "INSERT INTO jobs (patient_name, patient_id, jpg_path, status, "
                          "error_message, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    const std::string now = timefmt::utc_iso(system_clock().now());
    for (int i = 0; i < count; ++i) {
        ins.bind(1, count == 1 ? name : fmt::format("{} {}", name, i + 1));
        ins.bind(2, fmt::format("P{:04d}", i + 1));
        ins.bind(3, "/nowhere/a.jpg");
        ins.bind(4, status);
        ins.bind(5, reason);
        ins.bind(6, now);
        ins.bind(7, now);
        ins.exec();
        ins.reset();
    }
    tx.commit();
}

class PanelWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::error_code ec;
        for (const auto& p : {paths().JOBS_DATABASE_PATH, paths().DATABASE_PATH,
                              paths().SETTINGS_FILE_PATH})
            fs::remove(p, ec);
        fs::remove_all(paths().WHATSAPP_SESSION_DIR, ec);
        state_ = std::make_unique<AppState>();
    }
    void TearDown() override {
        close_window();
        shell_.reset();
    }
    // Closes the window and lets the engine go (a new open() builds both afresh).
    void close_window() {
        if (window_) window_->close();
        pump_until([] { return false; }, 100ms);
        engine_.reset();
        window_ = nullptr;
    }

    // Opens the window on `page`, in `lang` and `theme`, at `size`.
    void open(const char* page, const char* lang = "en", const char* theme = "light",
              QSize size = {1180, 760}) {
        close_window();
        shell_.reset();
        state_->set_setting("language", lang);
        state_->set_setting("theme_mode", theme);
        state_->set_setting("window_width", size.width());
        state_->set_setting("window_height", size.height());
        setenv("ZOVIK_UI_PAGE", page, 1);
        shell_ = std::make_unique<PanelShell>(*state_);
        engine_ = std::make_unique<QQmlApplicationEngine>();
        engine_->addImportPath(QStringLiteral("qrc:/"));
        engine_->setInitialProperties(
            {{"shell", QVariant::fromValue(static_cast<QObject*>(shell_.get()))}});
        engine_->load(qml_module_url(QStringLiteral("app/Main.qml")));
        ASSERT_FALSE(engine_->rootObjects().isEmpty());
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().constFirst());
        ASSERT_NE(window_, nullptr);
        window_->resize(size);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
        pump_until([] { return false; }, 600ms);
    }

    std::vector<QQuickItem*> items() const {
        std::vector<QQuickItem*> out;
        collect(window_->contentItem()->parentItem() ? window_->contentItem()->parentItem()
                                                     : window_->contentItem(),
                out);
        return out;
    }
    QQuickItem* named(const char* name) const {
        for (QQuickItem* i : items())
            if (i->objectName() == QLatin1String(name)) return i;
        return nullptr;
    }
    // The shown item whose `text` is exactly `text` (a button, label or field).
    QQuickItem* with_text(const QString& text) const {
        for (QQuickItem* i : items())
            if (shown(i) && i->property("text").toString() == text) return i;
        return nullptr;
    }
    // The texts of the shown items (labels, buttons, fields, placeholders).
    QStringList texts() const {
        QStringList out;
        for (QQuickItem* i : items()) {
            if (!shown(i)) continue;
            // An icon's ligature name is a picture, not a word.
            if (i->property("font").value<QFont>().family() == "Material Icons") continue;
            // What a field holds is the operator's data; its placeholder is the panel's.
            const bool field = i->inherits("QQuickTextInput") || i->inherits("QQuickTextEdit");
            const QString t = field ? QString() : i->property("text").toString();
            if (!t.isEmpty()) out << t;
            const QString p = i->property("placeholderText").toString();
            if (!p.isEmpty() && t.isEmpty()) out << p;
            const QString d = field ? QString() : i->property("displayText").toString();
            if (!d.isEmpty()) out << d;
        }
        return out;
    }
    bool shows(const QString& part) const {
        for (const QString& t : texts())
            if (t.contains(part)) return true;
        return false;
    }
    QString snack() const {
        QQuickItem* s = named("snackText");
        return s && shown(s) ? s->property("text").toString() : QString();
    }

    void click(QQuickItem* item) {
        ASSERT_NE(item, nullptr);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, {}, centre.toPoint());
        pump_until([] { return false; }, 150ms);
    }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = {}) {
        QTest::keyClick(window_, k, mods);
        QCoreApplication::processEvents();
    }
    // Clicks into a field, selects what it holds and types `text`, then leaves it with Tab.
    void type_into(QQuickItem* field, const QString& text) {
        click(field);
        key(Qt::Key_A, Qt::ControlModifier);
        for (const QChar c : text) QTest::keyClick(window_, c.toLatin1());
        key(Qt::Key_Tab);
        pump_until([] { return false; }, 150ms);
    }
    std::string shot(const std::string& name) {
        const fs::path file = shot_dir() / name;
        window_->grabWindow().save(QString::fromStdString(file.string()));
        return file.string();
    }

    std::unique_ptr<AppState> state_;
    std::unique_ptr<PanelShell> shell_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
};

// The cards' list: scrolled to its end it holds all 1,000 jobs and shows the oldest one last.
TEST_F(PanelWindowTest, JobLogScrollsAThousandJobsToTheEnd) {
    seed_jobs(1000);
    open("logs");
    QQuickItem* list = nullptr;
    for (QQuickItem* i : items())
        if (QString(i->metaObject()->className()).startsWith("QQuickListView")) list = i;
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(shows("Showing 1000 job(s)"));
    // Drag the scroll bar's handle to the bottom, as the operator does, until the list has no
    // more rows to fetch and stays at its end.
    QQuickItem* bar = nullptr;
    for (QQuickItem* i : items())
        if (i->inherits("QQuickScrollBar") && shown(i) &&
            (i->parentItem() == list || i->parentItem() == list->parentItem()))
            bar = i;
    ASSERT_NE(bar, nullptr);
    int last_count = -1;
    for (int round = 0; round < 20; ++round) {
        const double pos = bar->property("position").toDouble();
        const double size = bar->property("size").toDouble();
        const QPointF handle = bar->mapToScene(
            QPointF(bar->width() / 2, bar->height() * (pos + size / 2)));
        const QPointF bottom = bar->mapToScene(QPointF(bar->width() / 2, bar->height() - 1));
        QTest::mousePress(window_, Qt::LeftButton, {}, handle.toPoint());
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(window_, (handle + (bottom - handle) * step / 10.0).toPoint());
        QTest::mouseRelease(window_, Qt::LeftButton, {}, bottom.toPoint());
        pump_until([] { return false; }, 150ms);
        const int count = list->property("count").toInt();
        if (count == last_count && list->property("atYEnd").toBool()) break;
        last_count = count;
    }
    EXPECT_EQ(list->property("count").toInt(), 1000);
    EXPECT_TRUE(with_text("#1") && with_text("Patient 1")) << "the oldest card is not on screen";
    shot("logs_scrolled_to_end.png");
}


// A failed job's card tells why, with the status as a word of the page's language, at local time.
TEST_F(PanelWindowTest, FailedCardShowsReasonStatusWordAndLocalTime) {
    seed_jobs(1, "error", "The file is not a DICOM image.", "Maria Lopez");
    const std::string local = timefmt::local(system_clock().now(), "%H:%M");
    const struct {
        const char* lang;
        const char* word;
        const char* convert_again;
    } looks[] = {{"en", "Failed", "Convert again"}, {"ar", "فشل", "تحويل مرة أخرى"}};
    for (const auto& look : looks) {
        open("logs", look.lang);
        EXPECT_TRUE(shows("The file is not a DICOM image.")) << look.lang;
        EXPECT_TRUE(shows(QString::fromUtf8(look.word))) << look.lang;
        EXPECT_FALSE(shows("error")) << look.lang << ": a raw status code is shown";
        EXPECT_TRUE(shows(QString::fromStdString(local))) << look.lang << ": not local time";
        // A failed conversion can be converted again from its card.
        EXPECT_NE(with_text(QString::fromUtf8(look.convert_again)), nullptr)
            << look.lang << ": no Convert again button";
        shot(std::string("logs_failed_card_") + look.lang + ".png");
        close_window();
    }
}

// Home says "linked" only for a real login: a failed start that left the worker's lock file and
// a browser profile is not one. Its chips follow the gateway without Refresh.
TEST_F(PanelWindowTest, HomeChipsTellTheTruthAndFollowTheGateway) {
    fs::create_directories(paths().WHATSAPP_SESSION_DIR / "Default");
    for (const char* name : {"zovik_worker.lock", "lockfile", "Local State"})
        std::ofstream(paths().WHATSAPP_SESSION_DIR / name) << "";
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const quint16 port = listener.serverPort();
    listener.close();
    state_->set_setting("scp_port", port);
    open("dashboard");
    EXPECT_TRUE(pump_until([&] { return shows("WhatsApp: not linked"); }, 5s));
    EXPECT_FALSE(shows("WhatsApp: linked"));
    EXPECT_TRUE(shows("DICOM Gateway: not running"));
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, port));
    EXPECT_TRUE(pump_until([&] { return shows("listening on port"); }, 15s))
        << "Home did not notice the gateway without Refresh";
    shot("home_chips.png");
}

// Home's WhatsApp chip follows the running gateway's session through its request files, without
// Refresh, in English light and Arabic dark.
TEST_F(PanelWindowTest, HomesWhatsAppChipFollowsTheGatewaysSession) {
    class StatedWhatsApp : public WhatsAppSender {
      public:
        bool is_ready() const override { return true; }
        bool is_logged_in() const override { return state() == "linked"; }
        std::string state() const override {
            std::lock_guard lock(mutex_);
            return state_;
        }
        void set(std::string state) {
            std::lock_guard lock(mutex_);
            state_ = std::move(state);
        }

      private:
        mutable std::mutex mutex_;
        std::string state_;
    };
    auto wa = std::make_shared<StatedWhatsApp>();
    ManualResetEvent stop;
    auto gateway = start_worker([wa] { return wa; }, stop);
    const struct {
        const char* lang;
        const char* theme;
        std::vector<std::pair<const char*, const char*>> steps;  // state, chip text
    } looks[] = {
        {"en",
         "light",
         {{"waiting_for_qr", "WhatsApp: waiting for QR scan"},
          {"crashed", "WhatsApp: crashed (restarting)"},
          {"linked", "WhatsApp: linked"}}},
        {"ar",
         "dark",
         {{"waiting_for_qr", "واتساب: بانتظار مسح رمز QR"},
          {"crashed", "واتساب: توقف (جارٍ إعادة التشغيل)"},
          {"linked", "واتساب: مرتبط"}}},
    };
    for (const auto& look : looks) {
        wa->set(look.steps.front().first);
        open("dashboard", look.lang, look.theme);
        for (const auto& [state, chip] : look.steps) {
            wa->set(state);
            EXPECT_TRUE(pump_until([&] { return shows(QString::fromUtf8(chip)); }, 15s))
                << look.lang << " " << state << ": " << texts().join(" | ").toStdString();
            shot(std::string("home_wa_") + state + "_" + look.lang + ".png");
        }
        close_window();
    }
    stop.set();
    EXPECT_TRUE(gateway->stop_and_wait(5s));
}

// Settings never stores another value than the one typed: the field, what is allowed, and
// nothing written; a value the rule only trims is shown as stored.
TEST_F(PanelWindowTest, SettingsRefusesValuesTheRulesWouldChange) {
    open("settings");
    const struct {
        const char* field;
        const char* typed;
        const char* key;
        const char* says;
    } refused[] = {
        {"portField", "70000", "scp_port", "SCP port"},
        {"aeField", "my scp!! with a long name", "ae_title", "AE Title"},
        {"qualityField", "0", "jpg_quality", "JPG quality"},
    };
    for (const auto& r : refused) {
        const Json before = ConfigManager().get(r.key, nullptr);
        QQuickItem* field = named(r.field);
        ASSERT_NE(field, nullptr) << r.field;
        type_into(field, QString::fromUtf8(r.typed));
        EXPECT_TRUE(pump_until([&] { return snack().contains(r.says); }, 3s))
            << r.field << ": " << snack().toStdString();
        EXPECT_FALSE(snack().startsWith("Saved")) << r.field;
        EXPECT_EQ(ConfigManager().get(r.key, nullptr), before) << r.field;
    }
    type_into(named("aeField"), "  LAB_SCP  ");
    EXPECT_EQ(named("aeField")->property("text").toString(), "LAB_SCP");
    EXPECT_EQ(ConfigManager().get("ae_title", "").get<std::string>(), "LAB_SCP");
    // No gateway runs here: the new title is used when it starts.
    EXPECT_TRUE(snack().contains("not running") && snack().contains("when it starts"))
        << snack().toStdString();
    shot("settings_refused.png");
}

// A contact is deleted only after the operator confirmed its name; a double click on the trash
// icon deletes nothing by itself, and the list keeps its place.
TEST_F(PanelWindowTest, DeletingAContactAsksFirstAndKeepsThePlace) {
    for (int i = 1; i <= 8; ++i)
        state_->contacts->add_contact(fmt::format("Contact {}", i),
                                      fmt::format("+2010012345{:02d}", i), "whatsapp");
    open("contacts");
    QQuickItem* list = named("contactList");
    ASSERT_NE(list, nullptr);
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    pump_until([] { return false; }, 200ms);
    const double y = list->property("contentY").toDouble();
    QQuickItem* trash = nullptr;
    for (QQuickItem* i : items())
        if (i->objectName() == "deleteContact" && shown(i)) trash = i;  // the last shown card
    ASSERT_NE(trash, nullptr);
    const QPointF at = trash->mapToScene(QPointF(trash->width() / 2, trash->height() / 2));
    QTest::mouseDClick(window_, Qt::LeftButton, {}, at.toPoint());
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(state_->contacts->list_contacts(std::nullopt, false).size(), 8u);
    QQuickItem* confirm = named("confirmDelete");
    ASSERT_NE(confirm, nullptr);
    ASSERT_TRUE(pump_until([&] { return shown(confirm); }, 3s));
    EXPECT_TRUE(shows("Contact 1")) << "the question does not name the contact";
    shot("contacts_confirm_delete.png");
    click(confirm);
    EXPECT_TRUE(pump_until([&] {
        return state_->contacts->list_contacts(std::nullopt, false).size() == 7u;
    }));
    pump_until([] { return false; }, 300ms);
    EXPECT_GT(list->property("contentY").toDouble(), y / 2) << "the list jumped to the top";
}

// Letters in the phone number are refused with a message; nothing is saved.
TEST_F(PanelWindowTest, PhoneFieldRefusesLetters) {
    open("contacts");
    type_into(named("contactName"), "Lab");
    type_into(named("contactPhone"), "010abc0199x9");
    click(named("saveContact"));
    EXPECT_TRUE(pump_until([&] { return !snack().isEmpty(); }, 3s));
    EXPECT_FALSE(snack().contains("added")) << snack().toStdString();
    EXPECT_TRUE(state_->contacts->list_contacts(std::nullopt, false).empty());
}

// Every page in Arabic: no Latin letters outside names, numbers, paths, technical words and the
// product name.
TEST_F(PanelWindowTest, EveryPageInArabicHasNoEnglishText) {
    seed_jobs(3, "send_failed", "", "Maria Lopez");
    state_->contacts->add_contact("Dr Zaid", "+966501234567", "both", true, "555000111");
    const QRegularExpression allowed(QStringLiteral(
        "ZOVIK DICOM Gateway|ZOVIK Medical Systems|ZOVIK|GCC|Clang|Maria Lopez[ 0-9]*|Dr Zaid|DICOM|JPG|PDF|AE|SCP|QR|Chat ID|"
        "WhatsApp|Telegram|English|[A-Za-z]:?[/\\\\][^ ]*|/[^ ]*|https?://[^ ]*|[^ ]+@[^ ]+|"
        "v[0-9.]+|P[0-9]{4}|[A-Z][A-Z]?"));
    const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    for (const char* page : {"dashboard", "settings", "contacts", "logs", "reports", "support"}) {
        open(page, "ar", "dark");
        for (QString text : texts()) {
            if (text.size() > 400) continue;  // the manual's own text
            text.remove(allowed);
            EXPECT_FALSE(text.contains(latin)) << page << ": \"" << text.toStdString() << "\"";
        }
        shot(std::string("arabic_walk_") + page + ".png");
        close_window();
    }
}

// Tab reaches the rail and Home's Refresh; in Settings the focused field is scrolled into view.
TEST_F(PanelWindowTest, KeyboardReachesEveryControlAndScrollsToIt) {
    open("dashboard");
    bool rail = false, refresh = false;
    for (int i = 0; i < 40 && !(rail && refresh); ++i) {
        key(Qt::Key_Tab);
        QQuickItem* f = window_->activeFocusItem();
        for (QQuickItem* p = f; p; p = p->parentItem()) {
            if (p->objectName() == "railDestination") rail = true;
            if (p->property("text").toString() == "Refresh") refresh = true;
        }
    }
    EXPECT_TRUE(rail) << "Tab never reached the rail";
    EXPECT_TRUE(refresh) << "Tab never reached Refresh";
    close_window();

    open("settings", "en", "light", {1024, 600});
    int off_screen = 0;
    for (int i = 0; i < 60; ++i) {
        key(Qt::Key_Tab);
        pump_until([] { return false; }, 60ms);
        QQuickItem* f = window_->activeFocusItem();
        if (!f || f == window_->contentItem()) continue;
        const QRectF r = f->mapRectToScene(QRectF(0, 0, f->width(), f->height()));
        if (r.bottom() > window_->height() + 1 || r.top() < 0) {
            ++off_screen;
            ADD_FAILURE() << f->metaObject()->className() << " " << f->objectName().toStdString()
                          << " at " << r.top() << ".." << r.bottom();
        }
    }
    EXPECT_EQ(off_screen, 0) << "the focus moved off screen";
}

// At 1024x600 every page is usable: the lists take the remaining height.
TEST_F(PanelWindowTest, EveryPageIsUsableAt1024x600) {
    seed_jobs(30);
    for (int i = 1; i <= 8; ++i)
        state_->contacts->add_contact(fmt::format("Contact {}", i),
                                      fmt::format("+2010012345{:02d}", i), "whatsapp");
    const struct {
        const char* page;
        const char* list;
        double min_height;
    } pages[] = {{"contacts", "contactList", 150}, {"reports", "reportList", 80},
                 {"support", "manualBox", 80}, {"logs", "jobList", 150}};
    for (const auto& p : pages) {
        open(p.page, "en", "light", {1024, 600});
        EXPECT_LE(window_->width(), 1024);
        QQuickItem* list = named(p.list);
        ASSERT_NE(list, nullptr) << p.page;
        EXPECT_GE(list->height(), p.min_height) << p.page;
        shot(std::string(p.page) + "_1024x600.png");
        close_window();
    }
}


// "Export PDF" opens a save dialog in Documents with the proposed name and a Save button, and
// the confirmation names a clean path; "Browse…" opens a folder dialog at the field's folder.
TEST_F(PanelWindowTest, ExportAndBrowseOpenTheirDialogs) {
    seed_jobs(3);
    const fs::path docs = fs::path(std::getenv("HOME")) / "Documents";
    fs::create_directories(docs);
    open("reports");
    QQuickItem* busy = named("reportsBusy");
    ASSERT_NE(busy, nullptr);
    ASSERT_TRUE(pump_until([&] { return !busy->property("running").toBool(); }));
    click(named("exportButton"));
    QQuickItem* save = nullptr;
    ASSERT_TRUE(pump_until([&] { return (save = with_text("Save")) != nullptr; }, 5s))
        << "no dialog with a Save button";
    QObject* dialog = engine_->rootObjects().constFirst()->findChild<QObject*>("saveDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->property("currentFolder").toUrl().toLocalFile().toStdString(),
              docs.string());
    const std::string name = "zovik_report_" + timefmt::local_date(system_clock().now()) + ".pdf";
    EXPECT_EQ(dialog->property("selectedFile").toUrl().toLocalFile().toStdString(),
              (docs / name).string());
    shot("reports_save_dialog.png");
    click(save);
    EXPECT_TRUE(pump_until([&] { return snack().startsWith("Report saved"); }, 15s))
        << snack().toStdString();
    EXPECT_EQ(snack().toStdString(), "Report saved: " + (docs / name).string());
    EXPECT_TRUE(fs::exists(docs / name));
    close_window();

    const fs::path images = fs::path(std::getenv("HOME")) / "scans";
    fs::create_directories(images);
    state_->set_setting("images_directory", images.string());
    open("settings");
    // Focus brings the button into view (the page scrolls to it), then the click.
    named("browseImages")->forceActiveFocus(Qt::TabFocusReason);
    pump_until([] { return false; }, 200ms);
    click(named("browseImages"));
    QObject* folders = engine_->rootObjects().constFirst()->findChild<QObject*>("folderDialog");
    ASSERT_NE(folders, nullptr);
    EXPECT_TRUE(pump_until([&] { return with_text("Choose this folder") != nullptr; }, 5s));
    EXPECT_EQ(folders->property("currentFolder").toUrl().toLocalFile().toStdString(),
              images.string());
    shot("settings_folder_dialog.png");
    key(Qt::Key_Escape);
}

// Every page in English light and Arabic dark, at 1180x760 and at 1024x600, on realistic data;
// the screenshots are kept for looking at. A page that failed to build leaves its QML error.
TEST_F(PanelWindowTest, EveryPageIsPhotographedInBothLooksAndSizes) {
    seed_jobs(12, "sent", "", "Maria Lopez");
    seed_jobs(1, "error", "The file is not a DICOM image.", "يوسف حسن");
    seed_jobs(2, "send_failed", "WhatsApp did not answer in time.", "د. أحمد منصور");
    const char* names[] = {"د. أمل حسن", "Dr Zaid Al-Harbi", "Radiology group", "مختبر النور",
                           "Clinic 4",   "سارة أحمد",        "Jean Dupont",     "Ward 7"};
    for (int i = 0; i < 8; ++i)
        state_->contacts->add_contact(names[i], fmt::format("+2010012345{:02d}", i),
                                      i % 3 == 2 ? "both" : "whatsapp", true,
                                      i % 3 == 2 ? fmt::format("55500011{}", i) : "");
    const struct {
        const char* lang;
        const char* theme;
    } looks[] = {{"en", "light"}, {"ar", "dark"}};
    const QSize sizes[] = {{1180, 760}, {1024, 600}};
    for (const auto& look : looks)
        for (const QSize& size : sizes)
            for (const char* page :
                 {"dashboard", "settings", "contacts", "logs", "reports", "support"}) {
                open(page, look.lang, look.theme, size);
                pump_until([] { return false; }, 1600ms);  // Home's probe, the reports' read
                EXPECT_EQ(window_->width(), size.width());
                shot(fmt::format("page_{}_{}_{}_{}x{}.png", page, look.lang, look.theme,
                                 size.width(), size.height()));
                close_window();
            }
}

// The shown labels of a line laid out in parts, in reading order.
std::vector<QQuickItem*> parts_of(QQuickItem* line) {
    std::vector<QQuickItem*> out;
    for (QQuickItem* child : line->childItems())
        if (child->inherits("QQuickText") && shown(child)) out.push_back(child);
    return out;
}

QRectF scene_rect(QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// Failures where `items` (in reading order) do not follow one another from the line's starting
// side: from the right on a right-to-left page, from the left otherwise.
std::string reading_order_faults(const std::vector<QQuickItem*>& items, bool rtl) {
    std::string faults;
    for (std::size_t i = 1; i < items.size(); ++i) {
        const QRectF before = scene_rect(items[i - 1]), after = scene_rect(items[i]);
        const bool in_order =
            rtl ? after.right() <= before.left() + 0.5 : after.left() >= before.right() - 0.5;
        if (!in_order)
            faults +=
                fmt::format("\"{}\" ({:.0f}..{:.0f}) then \"{}\" ({:.0f}..{:.0f}); ",
                            items[i - 1]->property("text").toString().toStdString(), before.left(),
                            before.right(), items[i]->property("text").toString().toStdString(),
                            after.left(), after.right());
    }
    return faults;
}

// Lines that mix words with dates, numbers and names read in the page's direction: on an Arabic
// page the summary's "from" date lies right of its "to" date, each date a text of its own in
// its own order; a card's number lies right of the name, and a report line's time right of a
// Latin name, a support detail's value left of its caption. Each line starts at the page's
// starting side. English reads from the left.
TEST_F(PanelWindowTest, MixedLinesReadInThePageDirection) {
    seed_jobs(1, "sent", "", "Maria Lopez");
    seed_jobs(1, "error", "The file is not a DICOM image.", "يوسف_حسن");
    const QString today = QString::fromStdString(timefmt::local_date(system_clock().now()));
    const struct {
        const char* lang;
        const char* theme;
        bool rtl;
    } looks[] = {{"en", "light", false}, {"ar", "dark", true}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.lang);
        open("logs", look.lang, look.theme);
        QQuickItem* from = named("logsFrom");
        ASSERT_NE(from, nullptr);
        type_into(from, "2026-12-01");
        click(from);
        key(Qt::Key_Return);
        QQuickItem* summary = named("logsSummary");
        ASSERT_NE(summary, nullptr) << "the summary is not laid out in parts";
        ASSERT_TRUE(pump_until([&] { return parts_of(summary).size() >= 5; }));
        std::vector<QQuickItem*> values;
        for (QQuickItem* part : parts_of(summary))
            if (part->objectName() == "lineValue") values.push_back(part);
        ASSERT_EQ(values.size(), 3u);
        EXPECT_EQ(values[0]->property("text").toString(), "2");
        EXPECT_EQ(values[1]->property("text").toString(), "2026-12-01");
        EXPECT_EQ(values[2]->property("text").toString(), today);
        EXPECT_EQ(reading_order_faults(parts_of(summary), look.rtl), "");
        const QRectF line = scene_rect(summary), first = scene_rect(parts_of(summary).front());
        EXPECT_NEAR(look.rtl ? first.right() : first.left(), look.rtl ? line.right() : line.left(),
                    1.0)
            << "the summary does not start at the page's starting side";

        int titles = 0;
        for (QQuickItem* number : items()) {
            if (number->objectName() != "jobNumber" || !shown(number)) continue;
            QQuickItem* patient = nullptr;
            for (QQuickItem* sibling : number->parentItem()->childItems())
                if (sibling->objectName() == "jobPatient") patient = sibling;
            ASSERT_NE(patient, nullptr);
            EXPECT_EQ(reading_order_faults({number, patient}, look.rtl), "");
            ++titles;
        }
        EXPECT_EQ(titles, 2);
        shot(fmt::format("mixed_lines_logs_{}_{}.png", look.lang, look.theme));

        open("reports", look.lang, look.theme);
        QQuickItem* busy = named("reportsBusy");
        ASSERT_NE(busy, nullptr);
        ASSERT_TRUE(pump_until([&] { return !busy->property("running").toBool(); }));
        int lines = 0;
        for (QQuickItem* report : items()) {
            if (report->objectName() != "reportLine" || !shown(report)) continue;
            const auto parts = parts_of(report);
            ASSERT_GE(parts.size(), 4u);
            EXPECT_EQ(reading_order_faults(parts, look.rtl), "")
                << report->property("text").toString().toStdString();
            const QRectF row = scene_rect(report), start = scene_rect(parts.front());
            EXPECT_NEAR(look.rtl ? start.right() : start.left(),
                        look.rtl ? row.right() : row.left(), 1.0);
            ++lines;
        }
        EXPECT_EQ(lines, 2);
        shot(fmt::format("mixed_lines_reports_{}_{}.png", look.lang, look.theme));

        open("support", look.lang, look.theme);
        int details = 0;
        for (QQuickItem* row : items()) {
            if (row->objectName() != "supportInfo" || !shown(row)) continue;
            EXPECT_EQ(reading_order_faults(parts_of(row), look.rtl), "");
            ++details;
        }
        EXPECT_EQ(details, 6);
        shot(fmt::format("mixed_lines_support_{}_{}.png", look.lang, look.theme));
        close_window();
    }
}

// The relative luminance of a colour (sRGB).
double luminance(const QColor& c) {
    const auto lin = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

QColor over(const QColor& top, double alpha, const QColor& under) {
    return QColor::fromRgbF(top.redF() * alpha + under.redF() * (1 - alpha),
                            top.greenF() * alpha + under.greenF() * (1 - alpha),
                            top.blueF() * alpha + under.blueF() * (1 - alpha));
}

// Every text on every page reads at 4.5:1 or better against what it is drawn on (the filled
// control behind it, else the window), in both themes.
TEST_F(PanelWindowTest, TextContrastIsAtLeastFourAndAHalfInBothThemes) {
    seed_jobs(2, "error", "The file is not a DICOM image.");
    state_->contacts->add_contact("Lab", "+201001234567", "both", true, "555000111");
    for (const char* theme : {"light", "dark"}) {
        for (const char* page : {"dashboard", "settings", "contacts", "logs", "reports", "support"}) {
            open(page, "en", theme);
            const QColor window_bg = window_->color();
            for (QQuickItem* i : items()) {
                if (!i->inherits("QQuickText") || !shown(i)) continue;
                if (i->property("text").toString().trimmed().isEmpty()) continue;
                if (i->property("font").value<QFont>().family() == "Material Icons") continue;
                bool enabled = true;
                double alpha = 1;
                QColor behind = window_bg;
                bool found = false;
                for (QQuickItem* p = i; p; p = p->parentItem()) {
                    enabled = enabled && p->isEnabled();
                    alpha *= p->opacity();
                    if (found) continue;
                    QQuickItem* bg = p->property("background").value<QQuickItem*>();
                    for (QQuickItem* b : {bg, p->inherits("QQuickRectangle") ? p : nullptr}) {
                        if (!b || found || !b->isVisible()) continue;
                        const QColor c = b->property("color").value<QColor>();
                        if (c.isValid() && c.alphaF() * b->opacity() >= 0.5) {
                            behind = c;
                            found = true;
                        }
                    }
                }
                if (!enabled) continue;  // a disabled control is dimmed on purpose
                const QColor fg = i->property("color").value<QColor>();
                const QColor drawn = over(fg, fg.alphaF() * alpha, behind);
                const double l1 = luminance(drawn), l2 = luminance(behind);
                const double ratio = (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
                EXPECT_GE(ratio, 4.5) << theme << " " << page << ": \""
                                      << i->property("text").toString().toStdString() << "\" "
                                      << drawn.name().toStdString() << " on "
                                      << behind.name().toStdString();
            }
            close_window();
        }
    }
}

// Save, Link WhatsApp and Refresh QR carry their icons; the job log's From and To keep their
// labels once they hold dates.
TEST_F(PanelWindowTest, ButtonsCarryIconsAndDateFieldsKeepTheirLabels) {
    open("settings");
    for (const char* label : {"Save settings", "Link WhatsApp", "Refresh QR"}) {
        QQuickItem* text = with_text(label);
        ASSERT_NE(text, nullptr) << label;
        QQuickItem* button = text;
        while (button && !button->inherits("QQuickAbstractButton")) button = button->parentItem();
        ASSERT_NE(button, nullptr) << label;
        std::vector<QQuickItem*> inside;
        collect(button, inside);
        const bool icon = std::any_of(inside.begin(), inside.end(), [](QQuickItem* i) {
            return i->property("font").value<QFont>().family() == "Material Icons" &&
                   !i->property("text").toString().isEmpty();
        });
        EXPECT_TRUE(icon) << label << " has no icon";
    }
    open("logs");
    type_into(named("logsFrom"), "2026-03-01");
    EXPECT_EQ(named("logsFrom")->property("text").toString(), "2026-03-01");
    EXPECT_NE(with_text("From"), nullptr);
    EXPECT_NE(with_text("To"), nullptr);
}
}  // namespace
}  // namespace zovik::ui

// The display drivers keep allocations the leak checker reports from unloaded modules; the
// view models' own leaks are checked by ui_views_test.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
    // Times in the window are local: a zone east of UTC shows whether they are.
    setenv("TZ", "UTC-3", 1);
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/ui/fonts/MaterialIcons-Regular.ttf"));
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new zovik::test::PrivateHomeEnvironment("zovik_ui_window"));
    return RUN_ALL_TESTS();
}
