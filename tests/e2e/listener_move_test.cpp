// The running gateway takes a new port or AE title from its settings file without a restart:
// DCMTK's echoscu and a DCMTK print client play the modality, the settings file is rewritten
// whole as the panel writes it, and the panel's own state reads what the gateway reports.
#include "print_support.h"
#include "runtime/config.h"
#include "runtime/listener_status.h"
#include "tools/print_client.h"
#include "ui/i18n/i18n.h"
#include "ui/state/app_state.h"

namespace zovik::e2e {
namespace {

using testing::PrintClient;

// Rewrites the settings file whole (a temporary file renamed over it), with `edit` applied.
void change_settings(const fs::path& file, const std::function<void(Json&)>& edit) {
    Json settings = Json::parse(read_file(file));
    edit(settings);
    const fs::path temporary = file.string() + ".new";
    write_file(temporary, settings.dump(4));
    fs::rename(temporary, file);
}

bool echo(int port, const std::string& called_ae = "ZOVIK_SCP") {
    const auto r = platform::run_command(
        {"echoscu", "-aet", "MODALITY", "-aec", called_ae, "127.0.0.1", std::to_string(port)}, 20s);
    return r.started && r.exit_code == 0;
}

bool says(const PrintGateway& gw, const std::string& text) {
    return gw.log().find(text) != std::string::npos;
}

// A film begun on an association: its session and film box exist, its image not yet sent.
struct OpenFilm {
    std::string session, film_box, image_box;
};

OpenFilm begin_film(PrintClient& client) {
    OpenFilm film;
    DcmDataset session;
    session.putAndInsertString(DCM_NumberOfCopies, "1");
    film.session = client.n_create(UID_BasicFilmSessionSOPClass, "", &session).affected_instance;
    DcmDataset box;
    box.putAndInsertString(DCM_ImageDisplayFormat, "STANDARD\\1,1");
    DcmItem* ref = nullptr;
    box.findOrCreateSequenceItem(DCM_ReferencedFilmSessionSequence, ref, 0);
    ref->putAndInsertString(DCM_ReferencedSOPClassUID, UID_BasicFilmSessionSOPClass);
    ref->putAndInsertString(DCM_ReferencedSOPInstanceUID, film.session.c_str());
    const testing::DimseReply reply = client.n_create(UID_BasicFilmBoxSOPClass, "", &box);
    film.film_box = reply.affected_instance;
    DcmItem* image_ref = nullptr;
    OFString uid;
    if (reply.dataset &&
        reply.dataset->findAndGetSequenceItem(DCM_ReferencedImageBoxSequence, image_ref, 0).good())
        image_ref->findAndGetOFString(DCM_ReferencedSOPInstanceUID, uid);
    film.image_box = uid.c_str();
    return film;
}

// Sends the image and prints; true when every answer was a success.
bool finish_film(PrintClient& client, const OpenFilm& film) {
    testing::PrintImage image;
    image.patient_id = "MOVED1";
    const auto set = testing::make_image_box_modification(image);
    return client.n_set(UID_BasicGrayscaleImageBoxSOPClass, film.image_box, *set).ok() &&
           client.n_action(UID_BasicFilmBoxSOPClass, film.film_box, 1).ok() &&
           client.n_delete(UID_BasicFilmSessionSOPClass, film.session).ok();
}

std::string printer_name(PrintClient& client) {
    const testing::DimseReply reply =
        client.n_get(UID_PrinterSOPClass, UID_PrinterSOPInstance, {DCM_PrinterName});
    OFString name;
    if (reply.dataset) reply.dataset->findAndGetOFString(DCM_PrinterName, name);
    return name.c_str();
}

ui::AppState panel_state(const PrintGateway& gw) {
    ui::AppStateOptions o;
    o.settings_path = gw.data_dir() / "settings.json";
    o.contacts_path = gw.data_dir() / "contacts.db";
    o.jobs_path = gw.data_dir() / "jobs.db";
    o.whatsapp_session_dir = gw.data_dir() / "whatsapp_session";
    return ui::AppState(o);
}

// What Home says about the listener, in English.
std::vector<std::string> listener_problems(ui::AppState& panel) {
    std::vector<std::string> said;
    for (const auto& p : panel.problems())
        if (p.key == "dash.problem_listener") said.push_back(ui::t("en", p.key, p.args));
    return said;
}

// Moves the gateway's port to a free one and returns it once the gateway listens there (0 when
// it never did). Another process may take the chosen port first; then another one is chosen.
int move_to_free_port(PrintGateway& gw) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = free_port_in(25000);
        change_settings(gw.data_dir() / "settings.json", [&](Json& s) { s["scp_port"] = port; });
        const std::string moved = "DICOM Print SCP now listening on port " + std::to_string(port);
        const std::string failed = "Could not listen on port " + std::to_string(port);
        eventually([&] { return says(gw, moved) || says(gw, failed); }, 20s);
        if (says(gw, moved)) return port;
    }
    return 0;
}

// The port changes under a film in progress: the film's association goes on and its film
// arrives; the new port answers echoes and prints, the old one refuses.
TEST(ListenerMoveE2E, ANewPortIsTakenUpWithoutLosingTheFilmInProgress) {
    TempDir dir;
    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const int old_port = gw.port();

    PrintClient early("127.0.0.1", static_cast<std::uint16_t>(old_port));
    ASSERT_EQ(early.open(false), "");
    const OpenFilm film = begin_film(early);
    ASSERT_FALSE(film.image_box.empty());

    const int new_port = move_to_free_port(gw);
    ASSERT_NE(new_port, 0) << gw.log();
    EXPECT_TRUE(says(gw, "(was port " + std::to_string(old_port) +
                             ", AE title ZOVIK_SCP); 1 association(s) accepted before go on"))
        << gw.log();
    EXPECT_TRUE(echo(new_port));
    EXPECT_FALSE(echo(old_port));

    // The association accepted before the move ends its film as if nothing happened.
    EXPECT_TRUE(finish_film(early, film));
    early.close();
    EXPECT_TRUE(eventually(
        [&] {
            return says(gw, "The associations accepted on the old port " +
                                std::to_string(old_port) + " have ended");
        },
        10s))
        << gw.log();

    testing::PrintImage image;
    image.patient_id = "MOVED2";
    const testing::SessionReport on_new =
        testing::run_print_session("127.0.0.1", static_cast<std::uint16_t>(new_port), image);
    EXPECT_TRUE(on_new.all_success()) << on_new.summary();

    std::vector<JobRow> rows;
    ASSERT_TRUE(eventually(
        [&] {
            rows = job_rows(gw.data_dir() / "jobs.db");
            return rows.size() == 2 && rows[0].status != "pending" && rows[1].status != "pending" &&
                   gw.temp_folder_empty();
        },
        60s))
        << gw.log();
    std::set<std::string> patients;
    for (const JobRow& row : rows) {
        EXPECT_EQ(row.status, "converted") << row.message;
        patients.insert(row.patient_id);
    }
    EXPECT_EQ(patients, (std::set<std::string>{"MOVED1", "MOVED2"}));

    const auto status = read_listener_status(gw.data_dir() / LISTENER_STATUS_FILE);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->port, new_port);
    EXPECT_TRUE(status->reason.empty());
    ui::AppState panel = panel_state(gw);
    EXPECT_TRUE(listener_problems(panel).empty());
}

// A port another program holds: the old port goes on serving, the log and Home say why, and the
// gateway moves once the port is free.
TEST(ListenerMoveE2E, APortInUseLeavesTheOldOneServingAndIsTriedAgain) {
    TempDir dir;
    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const int old_port = gw.port();
    HeldPort taken(HeldPort::Mode::listening);
    ASSERT_NE(taken.port(), 0);
    const std::string wanted = std::to_string(taken.port());

    change_settings(gw.data_dir() / "settings.json",
                    [&](Json& s) { s["scp_port"] = taken.port(); });
    ASSERT_TRUE(eventually([&] { return says(gw, "Could not listen on port " + wanted); }, 20s))
        << gw.log();
    EXPECT_TRUE(says(gw, " - ERROR - Could not listen on port " + wanted +
                             " with AE title ZOVIK_SCP: cannot listen on 0.0.0.0:" + wanted +
                             ": Address already in use. The DICOM listener stays on port " +
                             std::to_string(old_port) + " with AE title ZOVIK_SCP"))
        << gw.log();
    EXPECT_TRUE(echo(old_port));

    ui::AppState panel = panel_state(gw);
    EXPECT_TRUE(panel.gateway_running());
    EXPECT_EQ(panel.probe_services().scp_port, old_port);
    EXPECT_EQ(
        listener_problems(panel),
        std::vector<std::string>{"The gateway cannot listen on port " + wanted +
                                 " with AE title ZOVIK_SCP (cannot listen on 0.0.0.0:" + wanted +
                                 ": Address already in use); it still listens on port " +
                                 std::to_string(old_port) +
                                 " with AE title ZOVIK_SCP and tries again every 10 seconds."});

    // The failure is said once, however often it is tried again; once free, the port is taken.
    taken.release();
    ASSERT_TRUE(eventually(
        [&] { return says(gw, "DICOM Print SCP now listening on port " + wanted); }, 30s))
        << gw.log();
    const std::string log = gw.log();
    EXPECT_EQ(log.find("Could not listen on port " + wanted),
              log.rfind("Could not listen on port " + wanted));
    EXPECT_TRUE(echo(taken.port()));
    EXPECT_FALSE(echo(old_port));
    EXPECT_TRUE(listener_problems(panel).empty());
}

// A new AE title on the same port: the listening socket passes to the new listener, an
// association open across the change keeps the title it was accepted with, new ones get the new
// title, and any called AE title is still accepted.
TEST(ListenerMoveE2E, ANewAeTitleIsTakenUpOnTheSamePort) {
    TempDir dir;
    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const std::uint16_t port = static_cast<std::uint16_t>(gw.port());

    PrintClient early("127.0.0.1", port);
    ASSERT_EQ(early.open(false), "");
    EXPECT_EQ(printer_name(early), "ZOVIK_SCP");

    change_settings(gw.data_dir() / "settings.json", [](Json& s) { s["ae_title"] = "CT_ROOM"; });
    ASSERT_TRUE(eventually(
        [&] {
            return says(gw, "DICOM Print SCP now listening on port " + std::to_string(port) +
                                " with AE title CT_ROOM");
        },
        20s))
        << gw.log();

    EXPECT_EQ(printer_name(early), "ZOVIK_SCP");
    early.close();
    PrintClient later("127.0.0.1", port, "PRINT_SCU", "CT_ROOM");
    ASSERT_EQ(later.open(false), "");
    EXPECT_EQ(printer_name(later), "CT_ROOM");
    later.close();
    for (const char* called : {"CT_ROOM", "ZOVIK_SCP", "ANY_TITLE"})
        EXPECT_TRUE(echo(port, called)) << called;

    const auto status = read_listener_status(gw.data_dir() / LISTENER_STATUS_FILE);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->ae_title, "CT_ROOM");
    EXPECT_EQ(status->port, port);
}

}  // namespace
}  // namespace zovik::e2e
