/*
 * Drives the job log's model on real job and contact databases in a temporary folder, with the
 * window replaced by recorders. Each test stores jobs under a settable clock, builds a model
 * through the fixture and reads its cards, summary, choices and notices. Sends and reprints are
 * injected actions that run in the background; their results come back through a test loop, so
 * they take effect only while a test runs run_until. The tests therefore wait on notices or on the
 * busy flag before checking an outcome. Most expectations are exact texts, including the invisible
 * direction marks around numbers and names.
 */
#include "ui/views/job_log_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>

#include "records/actions/job_actions.h"
#include "test_support.h"
#include "ui_loop.h"

namespace zovik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using views::JobLogModel;
using views::Notice;

}  // namespace
namespace views {
// GoogleTest finds this through argument-dependent lookup, so it has to be in the namespace of
// Notice and not in the unnamed one. It makes a failed comparison show the text and whether it was
// an error.
void PrintTo(const Notice& n, std::ostream* os) {
    *os << (n.error ? "error: " : "info: ") << n.text;
}
}  // namespace views
namespace {

// Builds a UTC time from calendar parts, with 10:00 as the default hour. That hour keeps a job on
// the same date in UTC and in nearby zones unless a test asks for something else.
TimePoint utc(int y, unsigned m, unsigned d, int hh = 10, int mm = 0) {
    using namespace std::chrono;
    return TimePoint(sys_days{year{y} / month{m} / day{d}}) + hours{hh} + minutes{mm};
}

// The databases, the loop and the recorders outlive the models a test builds, so a model may be
// destroyed or replaced in mid-test while its results are still collected here.
class JobLogModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings = dir / "settings.json";
        std::ofstream(settings) << "{}";
        jobs = std::make_shared<JobsDB>(dir / "jobs.db", JobsDB::DEFAULT_BUSY_TIMEOUT, &clock);
        contacts = std::make_shared<ContactsDB>(dir / "contacts.db");
    }

    // The database stamps a job from the clock it was given, so the clock has to be set before the
    // insert. It stays at that time afterwards.
    std::int64_t add_at(TimePoint when, NewJob job = {}) {
        clock.set(when);
        return jobs->add_job(job);
    }

    // Builds a model whose "today" is fixed at 2026-03-15, both as the build date and as the local
    // date, so presets and defaults do not depend on the day of the run. With no actions given,
    // only reading and file opening can be tested.
    std::unique_ptr<JobLogModel> model(views::JobLogActions actions = {},
                                       const std::string& lang = "en") {
        JobLogModel::Options o;
        o.jobs = jobs;
        o.contacts = contacts;
        o.settings_path = settings;
        o.today = "2026-03-15";
        o.local_today = [] { return std::string("2026-03-15"); };
        o.t = views::page_translator(lang);
        o.actions = std::move(actions);
        o.post = loop.post();
        o.notify = [this](const Notice& n) { notices.push_back(n); };
        o.open = [this](const std::string& p) {
            // Reports success, so a path in opened means the model chose to open it, and no
            // failure notice is mixed in.
            opened.push_back(p);
            return true;
        };
        o.printers = [] { return std::vector<std::string>{"lab", "office"}; };
        return std::make_unique<JobLogModel>(std::move(o));
    }

    TempDir dir{"zovik_joblog"};
    fs::path settings;
    // Declared before jobs, which keeps a pointer to it; members are destroyed in reverse order,
    // so the clock outlives the database.
    test::SettableClock clock{utc(2026, 3, 15)};
    std::shared_ptr<JobsDB> jobs;
    std::shared_ptr<ContactsDB> contacts;
    test::UiLoop loop;
    std::vector<Notice> notices;
    std::vector<std::string> opened;
};

TEST_F(JobLogModelTest, DateFieldsAreNormalisedOnRefreshAndPresetsCountToday) {
    struct Case {
        const char* from;
        const char* to;
        const char* want_from;
        const char* want_to;
    } cases[] = {
        {"2026-03-10", "2026-03-05", "2026-03-05", "2026-03-10"},  // reversed: swapped
        {"not a date", "2026-03-20", "2026-03-15", "2026-03-20"},  // unreadable: build date
        {"2026-03-01", "", "2026-03-01", "2026-03-15"},
        {"2026-3-2", "2026-02-30", "2026-03-15", "2026-03-15"},  // no zero padding, no such day
    };
    auto m = model();
    // One model serves all cases, and refresh writes the normalised dates back into its fields, so
    // both are set anew each time.
    for (const auto& c : cases) {
        m->from_text = c.from;
        m->to_text = c.to;
        m->refresh();
        EXPECT_EQ(m->from_text, c.want_from) << c.from << " " << c.to;
        EXPECT_EQ(m->to_text, c.want_to) << c.from << " " << c.to;
    }
    // A preset counts today as one of its days. Seven days end on 15 March and start six days
    // earlier, on the 9th; thirty start 29 days earlier, on 14 February, as February 2026 has 28
    // days.
    for (const auto& [days, want_from] :
         {std::pair{1, "2026-03-15"}, std::pair{7, "2026-03-09"}, std::pair{30, "2026-02-14"}}) {
        m->apply_preset(days);
        EXPECT_EQ(m->from_text, want_from) << days;
        EXPECT_EQ(m->to_text, "2026-03-15") << days;
    }
}

TEST_F(JobLogModelTest, JobsArriveNewestFirstPageByPageUpToTheEnd) {
    add_at(utc(2026, 3, 9, 23, 59));  // the day before the range
    // Ninety jobs on each day from the 10th to the 14th. The hour and minutes vary, but the ids
    // grow in the order of insertion, from 2 to 451, since the job before the range took id 1.
    for (int i = 0; i < 450; ++i) add_at(utc(2026, 3, 10 + i % 5, 8, i % 60));
    add_at(utc(2026, 3, 16, 0, 1));  // the day after
    auto m = model();
    m->from_text = "2026-03-10";
    m->to_text = "2026-03-15";
    m->refresh();
    // Pages hold 200 jobs, so 450 need three: 200 from refresh, 200 and then 50 from the two
    // fetch_more calls. The total already covers the whole range after the first page.
    EXPECT_EQ(m->cards().size(), 200u);
    EXPECT_EQ(m->total(), 450);
    EXPECT_EQ(m->summary(), "Showing 450 job(s) from \u200E2026-03-10\u200E to \u200E2026-03-15\u200E.");
    EXPECT_EQ(views::line_text(m->summary_parts()),
              "Showing 450 job(s) from 2026-03-10 to 2026-03-15.");
    EXPECT_EQ(m->summary_parts()[3], (views::LinePart{"2026-03-10", true, 1}));
    EXPECT_TRUE(m->fetch_more());
    EXPECT_TRUE(m->fetch_more());
    EXPECT_TRUE(m->at_end());
    // At the end a further request reports false and must not add cards again.
    EXPECT_FALSE(m->fetch_more());
    ASSERT_EQ(m->cards().size(), 450u);
    std::set<std::int64_t> ids;
    for (std::size_t i = 0; i < m->cards().size(); ++i) {
        ids.insert(m->cards()[i].job.id);
        if (i > 0) {
            // Strictly falling ids across the page borders rule out a job shown twice or a page in
            // the wrong place.
            EXPECT_LT(m->cards()[i].job.id, m->cards()[i - 1].job.id);
        }
    }
    EXPECT_EQ(ids.size(), 450u);
    // Id 1 is the job from 9 March, one minute before the range begins.
    EXPECT_EQ(ids.count(1), 0u);

    // The last page of an empty database and of a range without jobs.
    m->from_text = m->to_text = "2026-01-01";
    m->refresh();
    EXPECT_TRUE(m->cards().empty());
    EXPECT_TRUE(m->at_end());
    EXPECT_EQ(m->summary(), "No jobs in this date range.");
    EXPECT_FALSE(m->fetch_more());
}

TEST_F(JobLogModelTest, PatientAndStatusFiltersNarrowTheList) {
    // All four jobs carry the same time, so the expected order, last added first, cannot come from
    // the time stamp alone.
    add_at(utc(2026, 3, 15), {.patient_name = "محمد عبد الله", .status = "sent"});
    add_at(utc(2026, 3, 15),
           {.patient_name = "Maria Lopez", .patient_id = "P-77", .status = "print_failed"});
    add_at(utc(2026, 3, 15), {.patient_name = "100% Test_Name", .status = "sent"});
    add_at(utc(2026, 3, 15), {.patient_id = "ID-5", .status = "converted"});
    struct Case {
        const char* patient;
        const char* status;
        std::vector<std::string> want;  // display_patient of the cards, newest first
    } cases[] = {
        {"", "", {"ID-5", "100% Test_Name", "Maria Lopez", "محمد عبد الله"}},
        {"عبد", "", {"محمد عبد الله"}},
        {"maria", "", {"Maria Lopez"}},
        {"p-77", "", {"Maria Lopez"}},  // the id, any case
        {"%", "", {"100% Test_Name"}},  // pattern characters are literal
        {"t_n", "", {"100% Test_Name"}},
        {"", "sent", {"100% Test_Name", "محمد عبد الله"}},
        {"maria", "sent", {}},
    };
    auto m = model();
    for (const auto& c : cases) {
        m->patient_filter = c.patient;
        m->status_filter = c.status;
        m->refresh();
        std::vector<std::string> got;
        // The name shown falls back to the patient id, which is why the job without a name appears
        // as ID-5.
        for (const auto& card : m->cards()) got.push_back(card.job.display_patient());
        EXPECT_EQ(got, c.want) << c.patient << " / " << c.status;
        // The total must follow the filters too, not just the date range.
        EXPECT_EQ(m->total(), static_cast<std::int64_t>(c.want.size()));
    }
}

// Number and name isolated (an Arabic name never swaps with "#12"), the time local (UTC+9
// here), the status as a word and the stored reason.
TEST_F(JobLogModelTest, CardsShowFilesFlagsStatusReasonAndLocalTime) {
    // Restored when the test ends. The jobs are stored in UTC, so 07:06 must be shown as 16:06 on
    // the card.
    test::ScopedTimeZone zone{test::ZONE_EAST};
    const auto none = add_at(utc(2026, 3, 15, 7, 5), {.patient_name = "نور",
                                                      .status = "error",
                                                      .error_message = "Not a DICOM file"});
    const auto both = add_at(utc(2026, 3, 15, 7, 6), {.patient_id = "P1",
                                                      .jpg_path = "/x/a.jpg",
                                                      .pdf_path = "/x/a.pdf",
                                                      .status = "sent",
                                                      .printed = 1,
                                                      .telegram_sent = 1,
                                                      .office_print = "printed"});
    auto en = model();
    en->refresh();
    ASSERT_EQ(en->cards().size(), 2u);
    EXPECT_EQ(en->cards()[0].job.id, both);
    // Without a name the title uses the patient id. Left-to-right text is wrapped in U+200E marks
    // and the Arabic name further down in U+200F marks, so neither side reorders the other.
    EXPECT_EQ(en->cards()[0].title, fmt::format("\u200E#{}\u200E  \u200EP1\u200E", both));
    EXPECT_EQ(en->cards()[0].time, "2026-03-15 16:06:00");
    EXPECT_EQ(en->cards()[0].reason, "");
    EXPECT_EQ(en->cards()[0].files,
              "Files: JPG, PDF  ·  Office print: printed  ·  WhatsApp: no  ·  Telegram: yes");
    EXPECT_EQ(en->cards()[0].reason, "");
    EXPECT_EQ(en->cards()[1].title, fmt::format("\u200E#{}\u200E  \u200Fنور\u200F", none));
    EXPECT_EQ(en->cards()[1].status, "Failed");
    EXPECT_EQ(en->cards()[1].reason, "Reason: Not a DICOM file");
    EXPECT_EQ(en->cards()[1].files,
              "Files: -  ·  Office print: -  ·  WhatsApp: no  ·  Telegram: no");
    auto ar = model({}, "ar");
    ar->refresh();
    EXPECT_EQ(ar->cards()[1].files,
              "الملفات: -  ·  طباعة المكتب: -  ·  واتساب: لا  ·  تيليجرام: لا");
    EXPECT_EQ(ar->cards()[1].status, "فشل");
    // Only the label is translated. The stored reason is shown as it was recorded.
    EXPECT_EQ(ar->cards()[1].reason, "السبب: Not a DICOM file");
}

// The office print says what the paper did, and a job that failed or sent nothing says why.
TEST_F(JobLogModelTest, CardsShowTheOfficePrintAndTheReason) {
    // The print's own reason and the job's reason are kept apart: a failed print explains itself
    // in brackets after "failed" and leaves the reason line empty, while error_message fills that
    // line whatever the print did.
    const struct {
        NewJob job;
        const char* office;
        const char* reason;
    } cases[] = {
        {{.status = "sent", .office_print = "off"}, "off", ""},
        {{.status = "sent", .office_print = "pending"}, "waiting", ""},
        {{.status = "sent", .office_print = "failed"},
         "failed (lp did not answer within 30 s)",
         ""},
        {{.status = "send_failed",
          .error_message = "Telegram: chat is not linked for contact Dr X",
          .office_print = "off"},
         "off",
         "Telegram: chat is not linked for contact Dr X"},
        {{.status = "converted", .error_message = "No default contacts: nothing was sent"},
         "-",
         "No default contacts: nothing was sent"},
        {{.status = "error", .error_message = "Not a DICOM file"}, "-", "Not a DICOM file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.office);
        const auto id = add_at(utc(2026, 3, 15, 8, 0), c.job);
        // The print reason is written by an update after the insert, before the model reads the
        // job.
        if (c.job.office_print == "failed")
            jobs->update_job(id, {{"office_print_reason", "lp did not answer within 30 s"}});
        auto m = model();
        m->refresh();
        ASSERT_FALSE(m->cards().empty());
        // The separator after the value is part of the search, so a longer text that merely begins
        // with the expected word does not pass.
        EXPECT_NE(m->cards()[0].files.find(std::string("Office print: ") + c.office + "  ·"),
                  std::string::npos)
            << m->cards()[0].files;
        EXPECT_EQ(m->cards()[0].reason,
                  *c.reason ? std::string("Reason: ") + c.reason : std::string());
    }
}

TEST_F(JobLogModelTest, EastOfUtcAnEarlyLocalJobIsFiledUnderTheUtcDate) {
    test::ScopedTimeZone zone{test::ZONE_EAST};
    add_at(utc(2026, 3, 14, 16, 30));  // 01:30 on the 15th in UTC+9
    auto m = model();
    // A one-day preset covers 15 March only. The job happened on the 15th by local time but is
    // stored as 16:30 on the 14th in UTC, and the filter compares the stored date.
    m->apply_preset(1);
    EXPECT_TRUE(m->cards().empty());
    m->from_text = m->to_text = "2026-03-14";
    m->refresh();
    EXPECT_EQ(m->cards().size(), 1u);
}

TEST_F(JobLogModelTest, ContactChoicesPreselectTheDefaultAndKeyTelegramByItsChat) {
    contacts->add_contact("Zed", "+201001234567", "whatsapp");
    // On both channels and with a known chat, so it is keyed by its phone number in the WhatsApp
    // list and by 123456789 in the Telegram list.
    const auto lab = contacts->add_contact("Lab", "+201009876543", "both", true, "123456789");
    contacts->set_default(lab.id);
    contacts->add_contact("Chat only", "-100777", "telegram");
    auto m = model();
    m->refresh();
    // Name and number isolated: "د. أحمد (+2010…)" keeps its "+" and brackets in place.
    const std::vector<views::ContactChoice> wa_want = {
        {"+201009876543", "\u200ELab\u200E (\u200E+201009876543\u200E)"},
        {"+201001234567", "\u200EZed\u200E (\u200E+201001234567\u200E)"}};
    EXPECT_EQ(m->wa_choices().options, wa_want);
    EXPECT_EQ(m->wa_choices().preselected, "+201009876543");
    // Zed is on WhatsApp only and is left out. "Chat only" has no separate chat id, so its
    // address, -100777, serves as the key.
    const std::vector<views::ContactChoice> tg_want = {
        {"123456789", "\u200ELab\u200E (\u200E123456789\u200E)"},
        {"-100777", "\u200EChat only\u200E (\u200E-100777\u200E)"}};
    EXPECT_EQ(m->tg_choices().options, tg_want);
    EXPECT_EQ(m->tg_choices().preselected, "123456789");
}

TEST_F(JobLogModelTest, NoContactChosenSendsNothing) {
    std::atomic<int> calls{0};
    views::JobLogActions actions;
    // One counting function stands for both channels, so a single counter shows that neither was
    // called.
    actions.send_whatsapp = actions.send_telegram = [&](auto, auto&, auto&) {
        ++calls;
        return JobActionResult{true, "sent", {}, {}};
    };
    auto m = model(actions);
    m->refresh();
    // With an empty phone book nothing is preselected, and the empty address is what reaches
    // handle_wa.
    EXPECT_EQ(m->wa_choices().preselected, "");
    m->handle_wa(1, m->wa_choices().preselected);
    m->handle_tg(1, "");
    const std::vector<Notice> want = {{"Select a WhatsApp contact", true},
                                      {"Select a Telegram contact", true}};
    EXPECT_EQ(notices, want);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(m->busy());
}

TEST_F(JobLogModelTest, OneSendAtATimeAndTheFlagClearsAfterAnException) {
    const auto id = add_at(utc(2026, 3, 15));
    std::promise<void> release;
    // Shared and captured by copy: the actions are stored in copyable function objects, which a
    // plain future could not be part of.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> tg_calls{0};
    std::string seen_address;
    views::JobLogActions actions;
    actions.send_whatsapp = [&, released](std::int64_t, const std::string& address, const Json&) {
        // Holds the first send open until the test releases it, so the second one is certain to
        // arrive while the page is busy.
        released.wait();
        seen_address = address;
        return JobActionResult{true, "WhatsApp sent to +201001234567", {}, {}};
    };
    actions.send_telegram = [&](std::int64_t, const std::string&, const Json&) -> JobActionResult {
        ++tg_calls;
        // An exception in an action has to end as an error notice with its text and must still
        // clear the busy flag, or the page would refuse every later send.
        throw std::runtime_error("bot exploded");
    };
    auto m = model(actions);
    m->refresh();
    m->handle_wa(id, "+201001234567");
    EXPECT_TRUE(m->busy());
    m->handle_tg(id, "123");
    // The refused send never reached the action; it left just the "already in progress" notice.
    EXPECT_EQ(tg_calls, 0);
    release.set_value();
    ASSERT_TRUE(loop.run_until([&] { return !m->busy(); }));
    // Read after busy has cleared, when the background send has returned and no longer writes to
    // it.
    EXPECT_EQ(seen_address, "+201001234567");

    m->handle_tg(id, "123");
    ASSERT_TRUE(loop.run_until([&] { return !m->busy(); }));
    EXPECT_EQ(tg_calls, 1);
    const std::vector<Notice> want = {{"Sending via WhatsApp…", false},
                                      {"A send is already in progress.", true},
                                      {"WhatsApp sent to \u200E+201001234567\u200E.", false},
                                      {"Sending via Telegram…", false},
                                      {"bot exploded", true}};
    // The notices must match in order. In the third, the phone number from the action's message
    // has gained direction marks around it.
    EXPECT_EQ(notices, want);
}

TEST_F(JobLogModelTest, ASendStillRunningFromALeftPageDoesNotBlockTheNextPage) {
    const auto id = add_at(utc(2026, 3, 15));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    views::JobLogActions actions;
    actions.send_whatsapp = [&, released](std::int64_t, const std::string&, const Json&) {
        released.wait();
        finished = true;
        return JobActionResult{true, "late", {}, {}};
    };
    actions.send_telegram = [](std::int64_t, const std::string&, const Json&) {
        return JobActionResult{true, "Telegram sent", {}, {}};
    };
    auto first = model(actions);
    first->handle_wa(id, "+201001234567");
    // Destroying the model must not wait for its send. The send is released only further down, so
    // a destructor that waited would hang here.
    first.reset();  // the operator leaves the page
    auto second = model(actions);
    second->handle_tg(id, "123");
    ASSERT_TRUE(loop.run_until([&] { return !second->busy(); }));
    EXPECT_EQ(notices.back(), (Notice{"Telegram sent", false}));
    release.set_value();
    // The late result still reaches the window; the new page is not affected.
    ASSERT_TRUE(loop.run_until([&] { return notices.back() == Notice{"late", false}; }));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(second->busy());
}

TEST_F(JobLogModelTest, ResultTextsFollowTheCodes) {
    // Each case gives a result and its text in both languages. A known code decides the text and
    // replaces the message; an unknown one such as "tg_upload_odd" leaves the message as it is.
    // The fourth field carries the bot's name for "tg_phone", and without it the message is shown
    // unchanged.
    struct Case {
        JobActionResult result;
        std::string en;
        std::string ar;
    } cases[] = {
        {{false, "Too many reprints. Wait a moment.", "rate", {}},
         "Too many requests. Wait a moment, then try again.",
         "طلبات كثيرة. انتظر قليلاً ثم أعد المحاولة."},
        {{false, "Telegram bot token is missing.", "tg_token", {}},
         "Telegram is not configured.",
         "تيليجرام غير مضبوط."},
        {{false, "Open the Telegram bot, send /start, then retry send.", "tg_phone", "lab_bot"},
         "Telegram is not linked for this contact. Open @lab_bot in Telegram, send /start, then "
         "try "
         "again.",
         "تيليجرام غير مرتبط بجهة الاتصال هذه. افتح @lab_bot في تيليجرام وأرسل /start ثم حاول مرة "
         "أخرى."},
        // No bot name known (getMe never answered): no name is made up.
        {{false, "Open the Telegram bot", "tg_phone", {}},
         "Open the Telegram bot",
         "Open the Telegram bot"},
        {{false, "Telegram link cancelled.", "tg_cancel", {}},
         "Telegram link cancelled.",
         "تم إلغاء ربط تيليجرام."},
        {{false, "Telegram bot could not be reached: Unauthorized", "tg_bot", {}},
         "Telegram bot could not be reached: Unauthorized",
         "Telegram bot could not be reached: Unauthorized"},
        {{false, "Output files missing; cannot send", "tg_fail", {}},
         "Telegram send failed.",
         "فشل إرسال تيليجرام."},
        {{false, "Upload refused by the server", "tg_upload_odd", {}},
         "Upload refused by the server",
         "Upload refused by the server"},
        {{true, "Reprinted job #4", {}, {}}, "Sent to the printer.", "أُرسلت إلى الطابعة."},
        {{false, "", {}, {}}, "", ""},
    };
    auto en = model();
    auto ar = model({}, "ar");
    for (const auto& c : cases) {
        EXPECT_EQ(en->result_text(c.result), c.en) << c.result.message;
        EXPECT_EQ(ar->result_text(c.result), c.ar) << c.result.message;
    }
}

TEST_F(JobLogModelTest, RealActionsReportTheirFailuresAndTheRateLimit) {
    // Neither file exists, so a reprint and a WhatsApp send fail for real, without a printer or a
    // network.
    const auto gone = add_at(utc(2026, 3, 15), {.jpg_path = (dir / "gone.jpg").string(),
                                                .pdf_path = (dir / "gone.pdf").string()});
    int reprints = 0;
    JobActionContext ctx;
    ctx.jobs = jobs.get();
    ctx.contacts = contacts.get();
    ctx.settings_path = settings;
    // Counts reprints only; other keys pass. Because of the short circuit the counter grows just
    // for "job:reprint", and the limit compared is the one the action itself passes in.
    ctx.allow = [&](std::string_view key, int max_calls, double) {
        return key != "job:reprint" || ++reprints <= max_calls;
    };
    auto m = model(views::default_job_actions(ctx));
    m->refresh();
    for (int i = 0; i < 9; ++i) {
        m->handle_reprint(gone);
        // Each reprint gives two notices, a start and a result. Waiting for both before the next
        // one keeps it from being refused as already in progress.
        const std::size_t want = static_cast<std::size_t>(2 * (i + 1));
        ASSERT_TRUE(loop.run_until([&] { return notices.size() >= want; })) << i;
    }
    EXPECT_EQ(notices[0], (Notice{"Sending to the printer…", false}));
    EXPECT_EQ(notices[1], (Notice{"Reprint failed (file missing or printer error).", true}));
    // Index 17 is the second notice of the ninth reprint (2 x 9 - 1), by which time the limit is
    // used up.
    EXPECT_EQ(notices[17], (Notice{"Too many requests. Wait a moment, then try again.", true}));
    EXPECT_EQ(jobs->get_job(gone)->status, "print_failed");
    EXPECT_EQ(m->cards().front().job.status, "print_failed");  // refreshed after the action

    // Emptied so that index 1 is again the result of the next action.
    notices.clear();
    m->handle_tg(gone, "123456");
    ASSERT_TRUE(loop.run_until([&] { return notices.size() >= 2; }));
    EXPECT_EQ(notices[1], (Notice{"Telegram is not configured.", true}));  // no token set
    notices.clear();
    m->handle_wa(gone, "+201001234567");
    ASSERT_TRUE(loop.run_until([&] { return notices.size() >= 2; }));
    EXPECT_EQ(notices[1],
              (Notice{"The output files of this job are missing; nothing was sent.", true}));
}

TEST_F(JobLogModelTest, FilesAreOpenedWhereTheyAreNowOrReportedGone) {
    // Never created: the stored paths point to a folder that is gone, as after the output folders
    // were changed in the settings.
    const fs::path old_dir = dir / "old";
    const fs::path new_dir = dir / "new";
    fs::create_directories(new_dir);
    std::ofstream(new_dir / "scan.pdf") << "%PDF";
    // Doubled braces are literal braces to fmt. Both kinds of file are configured to the new
    // folder, but only the PDF is there.
    std::ofstream(settings) << fmt::format(
        R"({{"pdfs_directory": "{}", "images_directory": "{}"}})", new_dir.string(),
        new_dir.string());
    const auto moved = add_at(utc(2026, 3, 15), {.jpg_path = (old_dir / "scan.jpg").string(),
                                                 .pdf_path = (old_dir / "scan.pdf").string()});
    auto m = model();
    // The stored path no longer exists, so the file is looked up by its name in the configured
    // folder. For "folder" it is the new location that opens.
    m->open_job_file(moved, "pdf");
    m->open_job_file(moved, "folder");
    m->open_job_file(moved, "jpg");  // no JPG of that name anywhere
    // An id without a job gives the same notice as a missing file.
    m->open_job_file(9999, "pdf");
    const std::vector<std::string> want_opened = {(new_dir / "scan.pdf").string(),
                                                  new_dir.string()};
    EXPECT_EQ(opened, want_opened);
    const std::vector<Notice> want = {{"The file of this job is no longer there.", true},
                                      {"The file of this job is no longer there.", true}};
    EXPECT_EQ(notices, want);
}

TEST_F(JobLogModelTest, ThePrinterChoiceIsStoredAtOnce) {
    std::ofstream(settings) << R"({"selected_printer": "office"})";
    auto m = model();
    EXPECT_EQ(m->printer(), "office");
    m->choose_printer("lab");
    // A separate ConfigManager reads the file back, which shows that the choice was written at
    // once and is not merely held in the model.
    EXPECT_EQ(ConfigManager(settings).get("selected_printer", "").get<std::string>(), "lab");
    std::ofstream(settings) << R"({"selected_printer": "gone"})";
    EXPECT_EQ(model()->printer(), "lab");  // not among the printers: the first
}

}  // namespace
}  // namespace zovik
