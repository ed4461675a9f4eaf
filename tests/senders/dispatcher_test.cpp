/*
 * Sends finished conversions through a real MessageDispatcher and checks the counts it returns,
 * the lines it logs and the requests that leave it. Telegram traffic ends at a local fake Bot API,
 * and WhatsApp is absent unless a test puts a recording sender in its place. A test fills the
 * contacts database and the settings file first, then calls dispatch_conversion, which reloads
 * that file, picks a contact per channel and attempts the photo and the document as separate
 * steps. Automatic and operator sends draw on one rate limiter whose clock moves by hand, so
 * waiting for a minute takes no real time.
 */
#include "senders/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_bot_api.h"
#include "runtime/rate_limit.h"
#include "senders_test_support.h"

namespace zovik {
namespace {

using namespace std::chrono_literals;

// The settings store resolves the data locations from HOME: point it at a private folder before
// any test runs, so no test touches the developer's own data.
const bool private_home = [] {
    // Static, so the folder object lives until the process exits and not just until this lambda
    // returns; the paths handed to use_private_home stay in use for the whole run.
    static test::TempDir home;
    std::filesystem::create_directories(home.path() / "tmp");
    test::use_private_home(home.path(), home.path() / "tmp");
    return true;
}();

// One row of the dispatch table: which contacts exist, what the settings say, which files the
// conversion produced, and what must come out. Members with defaults let a row stop early, but the
// order matters because the rows are positional initializers.
struct Case {
    // Also becomes the last part of the gtest name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    std::string name;
    // Names a setup that the switch in the Stats test builds. A new value needs its own branch
    // there, or the row runs with an empty phone book.
    enum Contacts {
        default_telegram,
        none,
        three_without_default,
        unlinked,
        unlinked_with_bound
    } contacts;
    Json settings;  // written over the fixture's settings file
    bool jpg = true;
    bool pdf = true;
    std::string status = "ok";
    // Positions are WhatsApp sent, Telegram sent, errors, then WhatsApp photo, WhatsApp document,
    // Telegram photo, Telegram document. {0, 2, 0, 0, 0, 1, 1} therefore reads as two Telegram
    // sends, one of them the photo and one the document, with no error.
    DispatchStats expected;
    std::size_t photos = 0;
    std::size_t documents = 0;
};

// Owns everything a dispatcher needs, in an order that matters: the folder comes before the
// contacts database opened inside it, and the clock and the wait list come before the limiter that
// captures them. Tests hold the dispatcher as a local, so it is gone before the members its
// callbacks reach through this.
class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        jpg = (dir / "out" / "Patient_20260101.jpg").string();
        pdf = (dir / "out" / "Patient_20260101.pdf").string();
        test::write_file(jpg, "jpeg");
        test::write_file(pdf, "%PDF");
        write_settings(Json::object());
    }

    // Rewrites the whole file from the base settings plus the overrides. Overrides of an earlier
    // call do not add up: a key left out of the next call returns to its base value or vanishes.
    void write_settings(const Json& overrides) {
        Json s{{"telegram_bot_token", FAKE_BOT_TOKEN},
               {"images_directory", (dir / "out").string()},
               {"pdfs_directory", (dir / "out").string()}};
        // Replaces whole values by key, with no deep merge. Empty overrides run the loop zero
        // times and leave the base settings.
        for (auto it = overrides.begin(); it != overrides.end(); ++it) s[it.key()] = it.value();
        test::write_file(dir / "settings.json", s.dump(2));
    }

    // Builds the dispatcher without a WhatsApp sender; a test that wants one assigns the whatsapp
    // member afterwards. The live settings are shared with the fixture, so a test can change or
    // read them while the dispatcher uses them.
    std::unique_ptr<MessageDispatcher> make_dispatcher() {
        TelegramSenderOptions so;
        so.api.base_url = fake.base_url();
        so.send_wait = 10s;
        // Both callbacks go to the same limiter, so an operator's send and an automatic one count
        // against the same window. They differ only when it is full: allow refuses, allow_waiting
        // waits.
        so.allow = [this](std::string_view k, int m, double w) { return limiter.allow(k, m, w); };
        so.allow_waiting = [this](std::string_view k, int m, double w) {
            return limiter.allow_waiting(k, m, w);
        };
        auto sender = std::make_shared<TelegramSender>(settings, so);
        DispatcherOptions o;
        o.settings_path = dir / "settings.json";
        return std::make_unique<MessageDispatcher>(settings, nullptr, sender, contacts, o);
    }

    // A conversion that succeeded, with the files chosen by the flags. A flag set to false leaves
    // the path unset, which is how a missing photo or document looks to the dispatcher.
    ConversionResult result(bool with_jpg = true, bool with_pdf = true) const {
        ConversionResult r;
        r.status = "ok";
        r.patient_id = "P123";
        r.patient_name = "Doe^John";
        if (with_jpg) r.jpg = jpg;
        if (with_pdf) r.pdf = pdf;
        return r;
    }

    test::TempDir dir;
    FakeBotApi fake;
    // The rate limit's clock: waiting for the window moves it on instead of sleeping.
    double clock_now = 5000.0;
    // The length of each wait the limiter asked for, in seconds. An unchanged size proves that a
    // send did not wait.
    std::vector<double> waits;
    RateLimiter limiter{[this] { return clock_now; },
                        [this](double s) {
                            // Recording and advancing happen together. Without the advance the
                            // limiter would look at the same full window again after its wait.
                            waits.push_back(s);
                            clock_now += s;
                        }};
    std::shared_ptr<LiveSettings> settings = std::make_shared<LiveSettings>();
    std::shared_ptr<ContactsDB> contacts = std::make_shared<ContactsDB>(dir / "contacts.db");
    std::string jpg;
    std::string pdf;
};

// Found by gtest through the type's namespace; a failing row then shows its name instead of a dump
// of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DispatcherStats : public DispatcherTest, public ::testing::WithParamInterface<Case> {};

// Builds the contacts, then the settings file, then the dispatcher, and dispatches once. The
// returned counts and the requests the fake received are checked separately, so a step counted as
// sent without a request, or sent without being counted, fails the row.
TEST_P(DispatcherStats, Stats) {
    const Case& c = GetParam();
    std::string expected_chat = "555000111";
    switch (c.contacts) {
        case Case::default_telegram: {
            // The default sorts last by name: only the default flag can pick it.
            contacts->add_contact("Aaron", "555000998", "telegram");
            // In a case-blind order the names run Aaron, alice, Dr T. Picking the first name, or
            // the first or last contact added, would reach one of the two other chats and fail the
            // chat check.
            const Contact t = contacts->add_contact("Dr T", "555000111", "telegram");
            contacts->set_default(t.id);
            contacts->add_contact("alice", "555000999", "telegram");
            break;
        }
        case Case::none:
            contacts->add_contact("WA", "+201001234567", "whatsapp");
            break;
        // The names go in as zed, Bob, alice and alice must win. That needs a case-blind sort: by
        // byte value the capital B of Bob would come before the small a.
        case Case::three_without_default:
            contacts->add_contact("zed", "555000301", "telegram");
            contacts->add_contact("Bob", "555000302", "telegram");
            contacts->add_contact("alice", "555000303", "telegram");
            expected_chat = "555000303";
            break;
        case Case::unlinked:
            // Reachable on both channels by type, but with only a phone number and no chat id.
            // Telegram steps for this contact must end as errors and not use the number as a chat.
            contacts->add_contact("Dr B", "+201001234567", "both");
            break;
        case Case::unlinked_with_bound:
            contacts->add_contact("Dr B", "+201001234567", "both");
            // Stores a chat through the process-wide inbox, not through anything the fixture
            // passes to the dispatcher. It tempts the dispatcher with a chat that belongs to no
            // contact in the phone book.
            telegram_inbox().save_bind(Json{{"chat_id", "555000777"}});
            break;
    }
    write_settings(c.settings);
    auto dispatcher = make_dispatcher();
    ConversionResult r = result(c.jpg, c.pdf);
    r.status = c.status;

    EXPECT_EQ(dispatcher->dispatch_conversion(r), c.expected);
    const auto photos = fake.calls("sendPhoto");
    const auto documents = fake.calls("sendDocument");
    EXPECT_EQ(photos.size(), c.photos);
    EXPECT_EQ(documents.size(), c.documents);
    // Passes trivially when nothing was sent; the counts checked just before are what catch a
    // missing request.
    for (const auto& call : photos) EXPECT_EQ(call.params["chat_id"], expected_chat);
    for (const auto& call : documents) EXPECT_EQ(call.params["chat_id"], expected_chat);
    if (!photos.empty()) {
        EXPECT_EQ(photos[0].params["caption"], "ZOVIK DICOM Gateway - Patient Doe^John");
    }
}

// Used with a default Telegram contact and a valid token, so the zero counts of that row can come
// only from the switches.
const Json all_off{{"whatsapp_image_enabled", false},
                   {"whatsapp_pdf_enabled", false},
                   {"telegram_image_enabled", false},
                   {"telegram_pdf_enabled", false}};

// Errors count steps, not contacts. With no WhatsApp sender, the lone WhatsApp contact gives 2
// errors, photo and document, while Telegram has nobody to reach and adds none. The unlinked
// contact is of type both, so 2 WhatsApp steps and 2 Telegram steps give 4. Without a token the
// Telegram contact gives 2. A status other than ok leaves all counts at zero.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherStats,
    ::testing::Values(
        // WhatsApp absent: a step with contacts to reach is an error, one without is not tried.
        Case{"default_telegram",
             Case::default_telegram,
             {},
             true,
             true,
             "ok",
             {0, 2, 0, 0, 0, 1, 1},
             1,
             1},
        Case{"no_contact", Case::none, {}, true, true, "ok", {0, 0, 2, 0, 0, 0, 0}, 0, 0},
        Case{"telegram_pdf_off",
             Case::default_telegram,
             {{"telegram_pdf_enabled", false}},
             true,
             true,
             "ok",
             {0, 1, 0, 0, 0, 1, 0},
             1,
             0},
        Case{"whatsapp_off",
             Case::default_telegram,
             {{"whatsapp_image_enabled", false}, {"whatsapp_pdf_enabled", 0}},
             true,
             true,
             "ok",
             {0, 2, 0, 0, 0, 1, 1},
             1,
             1},
        Case{"all_off", Case::default_telegram, all_off, true, true, "ok", {}, 0, 0},
        Case{
            "only_jpg", Case::default_telegram, {}, true, false, "ok", {0, 1, 0, 0, 0, 1, 0}, 1, 0},
        Case{"not_ok", Case::default_telegram, {}, true, true, "error", {}, 0, 0},
        Case{"no_token",
             Case::default_telegram,
             {{"telegram_bot_token", ""}},
             true,
             true,
             "ok",
             {0, 0, 2, 0, 0, 0, 0},
             0,
             0},
        Case{"first_by_name",
             Case::three_without_default,
             {},
             true,
             true,
             "ok",
             {0, 2, 0, 0, 0, 1, 1},
             1,
             1},
        Case{"unlinked_contact", Case::unlinked, {}, true, true, "ok", {0, 0, 4, 0, 0, 0, 0}, 0, 0},
        // The chat bound for someone else is not lent to a contact without its own.
        Case{"unlinked_ignores_bound_chat",
             Case::unlinked_with_bound,
             {},
             true,
             true,
             "ok",
             {0, 0, 4, 0, 0, 0, 0},
             0,
             0}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Follows one phone book from two contacts to none, and then to no token, to pin the exact line an
// operator sees for each reason that nothing was sent.
TEST_F(DispatcherTest, LogLines) {
    contacts->add_contact("Dr B", "+201001234567", "both");
    contacts->add_contact("Dr C", "555000111", "telegram");
    auto dispatcher = make_dispatcher();
    test::LogCapture logs;
    ConversionResult r = result();
    // With both the id and the name empty, the summary line has to fall back to UNKNOWN.
    r.patient_id = "";
    r.patient_name = "";
    dispatcher->dispatch_conversion(r);
    const std::string t = logs.text();
    EXPECT_NE(t.find("warning|WhatsApp sender unavailable; skip " + jpg), std::string::npos) << t;
    EXPECT_NE(t.find("warning|No default telegram contact; using the first active contact."),
              std::string::npos)
        << t;
    // Dr B comes first by name and has no chat. The dispatcher reports that and stops; it does not
    // move on to Dr C, who does have one, as the empty call list below confirms.
    EXPECT_NE(t.find("error|Skip Telegram contact Dr B (+201001234567): chat is not linked."),
              std::string::npos);
    EXPECT_NE(t.find("info|Dispatch finished for patient UNKNOWN: WA=0 TG=0"), std::string::npos)
        << t;
    EXPECT_EQ(fake.calls().size(), 0u);

    // The database is new for this test, so the two contacts added above have the ids 1 and 2.
    contacts->delete_contact(1);
    contacts->delete_contact(2);
    test::LogCapture more;
    r.status = "skipped";
    dispatcher->dispatch_conversion(r);
    EXPECT_TRUE(more.contains("info|Skipping dispatch; conversion status=skipped"));
    r.status = "ok";
    dispatcher->dispatch_conversion(r);
    EXPECT_TRUE(more.contains(
        "warning|No telegram contact; auto-send skipped. Add a contact in Phone book."));
    // The phone book is empty by now, yet the missing token is what gets reported, once for the
    // photo and once for the document.
    write_settings({{"telegram_bot_token", ""}});
    dispatcher->dispatch_conversion(r);
    EXPECT_TRUE(more.contains("warning|Telegram not configured; skip photo " + jpg));
    EXPECT_TRUE(more.contains("warning|Telegram not configured; skip document " + pdf));
}

// The photo goes out and the document is refused, which gives {0, 1, 1, 0, 0, 1, 0}: one sent, one
// error, and only the photo counter raised. The failure of one step neither stops nor undoes the
// other.
TEST_F(DispatcherTest, FailedSendIsAnErrorPerStep) {
    contacts->add_contact("Aaron", "555000998", "telegram");
    const Contact t = contacts->add_contact("Dr T", "555000111", "telegram");
    contacts->set_default(t.id);
    fake.fail("sendDocument", FakeFailure::chat_not_found);
    auto dispatcher = make_dispatcher();
    test::LogCapture logs;
    EXPECT_EQ(dispatcher->dispatch_conversion(result()), (DispatchStats{0, 1, 1, 0, 0, 1, 0}));
    EXPECT_TRUE(logs.contains("error|Telegram document failed for Dr T (555000111)"))
        << logs.text();
    EXPECT_EQ(dispatcher->telegram->last_error_code, "tg_chat");
}

// The new caption and the switched-off document reach a dispatcher that already exists, because
// dispatch_conversion reads the file itself.
TEST_F(DispatcherTest, SettingsFileChangesApplyAtTheNextDispatch) {
    const Contact t = contacts->add_contact("Dr T", "555000111", "telegram");
    contacts->set_default(t.id);
    auto dispatcher = make_dispatcher();
    // Set in memory only and never written to the file. It must survive the reload, so the file's
    // values are laid over the live settings and do not replace them as a whole.
    settings->set("unrelated_key", "stays");
    write_settings(
        {{"send_caption_template", "Study {patient_id}"}, {"telegram_pdf_enabled", false}});
    EXPECT_EQ(dispatcher->dispatch_conversion(result()).telegram_sent, 1);
    EXPECT_EQ(fake.calls("sendPhoto").at(0).params["caption"], "Study P123");
    EXPECT_EQ(settings->get("unrelated_key"), "stays");
    EXPECT_EQ(settings->get("send_caption_template"), "Study {patient_id}");
}

TEST_F(DispatcherTest, UnreadableSettingsFileKeepsTheSettingsInUse) {
    const Contact t = contacts->add_contact("Dr T", "555000111", "telegram");
    contacts->set_default(t.id);
    auto dispatcher = make_dispatcher();
    write_settings(
        {{"send_caption_template", "Study {patient_id}"}, {"telegram_pdf_enabled", false}});
    // This first dispatch is needed: it loads the good file, so that the broken one afterwards has
    // settings to leave in place.
    EXPECT_EQ(dispatcher->dispatch_conversion(result()).telegram_sent, 1);
    test::write_file(dir / "settings.json", "{ broken");
    test::LogCapture logs;
    EXPECT_EQ(dispatcher->dispatch_conversion(result()).telegram_sent, 1);  // PDF still off
    EXPECT_EQ(fake.calls("sendPhoto").at(1).params["caption"], "Study P123");
    EXPECT_TRUE(logs.contains("Could not reload settings before dispatch")) << logs.text();
    EXPECT_EQ(settings->get("send_caption_template"), "Study {patient_id}");
}

// Ten prints in a row with photo and document: twenty sends against a limit of twelve a minute.
// The automatic deliveries wait for the window instead of failing; an operator's send is still
// refused at once.
TEST_F(DispatcherTest, AutomaticDeliveriesWaitForTheRateLimitInsteadOfFailing) {
    // WhatsApp is switched off below so that each print makes exactly two sends. The first twelve
    // go out at clock 5000, the thirteenth waits about 60 seconds, and sends thirteen to twenty
    // then share the new window.
    const Contact t = contacts->add_contact("Dr T", "555000111", "telegram");
    contacts->set_default(t.id);
    write_settings({{"whatsapp_image_enabled", false}, {"whatsapp_pdf_enabled", false}});
    auto dispatcher = make_dispatcher();
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const DispatchStats stats = dispatcher->dispatch_conversion(result());
        EXPECT_EQ(stats.telegram_sent, 2);
        EXPECT_EQ(stats.errors, 0);
    }
    EXPECT_EQ(fake.calls("sendPhoto").size() + fake.calls("sendDocument").size(), 20u);
    ASSERT_FALSE(waits.empty());
    // One wait never exceeds the window of 60 seconds; the extra hundredth leaves room for a small
    // margin on top.
    for (double w : waits) EXPECT_LE(w, 60.01);
    EXPECT_GE(clock_now - 5000.0, 60.0);  // the thirteenth send waited for the first to age out
    const std::size_t waited = waits.size();
    // Twelve less the eight sends still in the window leaves four. The bound of 13 ends the loop
    // even if nothing is ever refused.
    int accepted = 0;
    while (accepted < 13 && dispatcher->send_telegram_to("555000111", jpg)) ++accepted;
    EXPECT_EQ(accepted, 4);  // the window holds the last eight automatic sends
    EXPECT_EQ(dispatcher->telegram->last_error_code, "rate");
    EXPECT_EQ(waits.size(), waited);  // refused at once, no waiting
}

// Templates follow the rules of Python's format strings, reduced to two fields. Doubled braces
// print one brace, so {{{patient_id}}} gives {P123}. An unknown or empty field, a lone brace or a
// conversion such as !r drops the whole template for the standard caption. Outer blanks are
// trimmed, and a template of blanks counts as none.
TEST_F(DispatcherTest, CaptionTemplates) {
    auto dispatcher = make_dispatcher();
    const std::string fallback = "ZOVIK DICOM Gateway - Patient Doe^John";
    const struct {
        Json tmpl;
        std::string caption;
    } cases[] = {
        {nullptr, fallback},
        {"", fallback},
        {"Study for {patient_name}", "Study for Doe^John"},
        {"{patient_id} / {patient_name}", "P123 / Doe^John"},
        {"{{patient_name}}", "{patient_name}"},
        {"{{{patient_id}}}", "{P123}"},
        {"{name}", fallback},
        {"{0}", fallback},
        {"{}", fallback},
        {"Study {patient_name", fallback},
        {"Study } here", fallback},
        {"{patient_name!r}", fallback},
        {"   {patient_id}   ", "P123"},
        {"   ", fallback},
    };
    for (const auto& c : cases) {
        if (c.tmpl.is_null()) {
            settings->merge(Json{{"send_caption_template", nullptr}});
        } else {
            settings->set("send_caption_template", c.tmpl);
        }
        EXPECT_EQ(dispatcher->_build_caption("P123", "Doe^John"), c.caption) << c.tmpl.dump();
    }
    settings->set("send_caption_template", "{patient_name}");
    EXPECT_EQ(dispatcher->_build_caption("P", "  "),
              "ZOVIK DICOM Gateway - Patient");  // cleaned: trimmed
}

// A WhatsApp channel that delivers every file except those named in `failing`.
class FakeWhatsApp : public WhatsAppSender {
  public:
    bool is_ready() const override { return ready; }
    bool send_file(const std::string& address, const std::filesystem::path& file,
                   const std::string& caption, SendKind kind) override {
        // Recorded before the outcome is decided, so failed attempts appear in the list too.
        sent.push_back(address + "|" + file.filename().string() + "|" + caption);
        kinds.push_back(kind);
        return file.filename() != failing;
    }
    bool ready = true;
    std::string failing;
    std::vector<std::string> sent;
    std::vector<SendKind> kinds;
};

// Covers the WhatsApp side with a recording sender: both files delivered, one refused, then a
// channel that is not ready. Telegram is off, so the counts come from WhatsApp alone.
TEST_F(DispatcherTest, WhatsAppStepsCountPerFile) {
    // The default sorts last by name: only the default flag can pick it.
    contacts->add_contact("Aaron", "+201001234569", "whatsapp");
    const Contact w = contacts->add_contact("Dr W", "+201001234567", "whatsapp");
    contacts->set_default(w.id);
    contacts->add_contact("alice", "+201001234568", "whatsapp");
    write_settings({{"telegram_image_enabled", false}, {"telegram_pdf_enabled", false}});
    auto wa = std::make_shared<FakeWhatsApp>();
    auto dispatcher = make_dispatcher();
    dispatcher->whatsapp = wa;
    const std::string caption = "ZOVIK DICOM Gateway - Patient Doe^John";

    test::LogCapture logs;
    EXPECT_EQ(dispatcher->dispatch_conversion(result()), (DispatchStats{2, 0, 0, 1, 1, 0, 0}));
    EXPECT_EQ(wa->sent,
              (std::vector<std::string>{"+201001234567|Patient_20260101.jpg|" + caption,
                                        "+201001234567|Patient_20260101.pdf|" + caption}));
    EXPECT_TRUE(logs.contains("info|WhatsApp sent to Dr W (+201001234567): Patient_20260101.jpg"))
        << logs.text();
    // A print's deliveries wait for the rate window; only an operator's send may be refused.
    EXPECT_EQ(wa->kinds, (std::vector<SendKind>{SendKind::automatic, SendKind::automatic}));

    wa->failing = "Patient_20260101.pdf";
    // The photo still goes out: one sent, one error, and only the WhatsApp photo counter raised.
    EXPECT_EQ(dispatcher->dispatch_conversion(result()), (DispatchStats{1, 0, 1, 1, 0, 0, 0}));
    EXPECT_TRUE(logs.contains("error|WhatsApp failed for Dr W (+201001234567)")) << logs.text();
    EXPECT_FALSE(dispatcher->send_whatsapp_to("+201001234567", pdf, "c"));
    EXPECT_TRUE(dispatcher->send_whatsapp_to("+201001234599", jpg));
    // A left-out caption arrives as empty text; the patient caption belongs to dispatches only.
    EXPECT_EQ(wa->sent.back(), "+201001234599|Patient_20260101.jpg|");
    EXPECT_EQ(wa->kinds.back(), SendKind::operator_request);

    wa->ready = false;
    const std::size_t before = wa->sent.size();
    // A channel that is not ready gives the same two errors as an absent one. The size check below
    // proves that the sender was not even asked.
    EXPECT_EQ(dispatcher->dispatch_conversion(result()), (DispatchStats{0, 0, 2, 0, 0, 0, 0}));
    EXPECT_FALSE(dispatcher->send_whatsapp_to("+201001234567", jpg, "c"));
    EXPECT_EQ(wa->sent.size(), before);
}

// Checks how an operator's send picks the request. REPORT.PDF goes as a document although its
// extension is in capitals, the jpg goes as a photo, and the same jpg goes as a document when
// asked, which makes two documents and one photo.
TEST_F(DispatcherTest, SingleAddressSends) {
    settings->set("telegram_bot_token", FAKE_BOT_TOKEN);  // no dispatch, so no reload from the file
    auto dispatcher = make_dispatcher();
    const std::string upper_pdf = (dir / "out" / "REPORT.PDF").string();
    test::write_file(upper_pdf, "%PDF");
    EXPECT_TRUE(dispatcher->send_telegram_to("555000111", upper_pdf, "c"));
    EXPECT_TRUE(dispatcher->send_telegram_to("555000111", jpg, "c"));
    EXPECT_TRUE(dispatcher->send_telegram_to("555000111", jpg, "", /*as_document=*/true));
    EXPECT_EQ(fake.calls("sendDocument").size(), 2u);
    EXPECT_EQ(fake.calls("sendPhoto").size(), 1u);
    EXPECT_FALSE(dispatcher->send_whatsapp_to("+201001234567", jpg, "c"));  // no WhatsApp sender

    // The token is read at the time of the send, so clearing it stops the dispatcher that is
    // already built; the call total stays at three.
    settings->set("telegram_bot_token", "");
    EXPECT_FALSE(dispatcher->send_telegram_to("555000111", jpg));
    EXPECT_EQ(fake.calls().size(), 3u);
}

}  // namespace
}  // namespace zovik
