// Hostile input against the real gateway: requests and files that used to kill it (or keep it
// from starting) are answered or set aside, other modalities go on printing, and the next start
// is clean.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "print_support.h"
#include "senders/wa_ipc.h"
#include "support/dicom_bytes.h"
#include "tools/raw_pdu_client.h"

namespace zovik::e2e {
namespace {

namespace b = zovik::test::bytes;
using testing::RawPduClient;
using testing::RawReply;

// Sends deeply nested and very large data to a gateway process, by network and as files on disk,
// and checks that it goes on serving. The helpers build datasets as byte strings, with the content
// first where a header carries its length. A raw client sends these bytes, while the ordinary
// print client stands for a normal modality working beside it. The first test also restarts the
// gateway on the same folders, the second places its files before the start, and the last gives
// each case a folder and gateway of its own.
constexpr const char* GRAYSCALE_BOX = "1.2.840.10008.5.1.1.4";
constexpr const char* FILM_SESSION = "1.2.840.10008.5.1.1.1";
constexpr const char* FILM_BOX = "1.2.840.10008.5.1.1.2";

// An image box modification: the grayscale image sequence with `depth` levels of nesting in its
// item (about 36 bytes a level: 6,000 levels are some 216 KB).
std::string deep_image_box(int depth) {
    // The explicit length 2 keeps the zero byte, which a plain C string would drop. The two bytes
    // are the little-endian value 1.
    return b::short_element(0x2010, 0x0030, "US", std::string("\x01\x00", 2)) +
           b::grayscale_image_sequence(b::nested_sequences(depth));
}

// A film box modification whose Referenced Image Box Sequence has `count` items.
std::string film_box_with_references(int count) {
    std::string items;
    // Only a capacity hint, 12.8 MB for 200,000 items; the string still grows if the items turn
    // out longer.
    items.reserve(static_cast<std::size_t>(count) * 64);
    for (int i = 0; i < count; ++i) {
        // The running number gives every reference its own instance UID, so no two items are
        // duplicates.
        const std::string body =
            b::short_element(0x0008, 0x1150, "UI", GRAYSCALE_BOX) +
            b::short_element(0x0008, 0x1155, "UI", "1.2.826.0.1.3680043.2.77." + std::to_string(i));
        // The item header states the length of its content, so the body has to be complete before
        // the header is written.
        items += b::item_header(static_cast<std::uint32_t>(body.size())) + body;
    }
    return b::long_header(0x2010, 0x0510, "SQ", static_cast<std::uint32_t>(items.size())) + items;
}

// `depth` levels of undefined-length sequences in Implicit VR Little Endian, as a command element
// (0000,5010) would carry them.
std::string implicit_nested(int depth) {
    // All levels are opened first and then closed, which leaves the innermost item empty. Loops
    // instead of recursion keep the test's own stack flat at any depth. A level takes 16 bytes to
    // open and 16 to close, so 10,000 levels make 320,000 bytes.
    std::string out;
    for (int i = 0; i < depth; ++i) {
        b::tag(out, 0x0000, 0x5010);
        b::u32(out, b::UNDEFINED);
        out += b::item_header(b::UNDEFINED);
    }
    for (int i = 0; i < depth; ++i) out += b::item_end() + b::sequence_end();
    return out;
}

std::string uid(int n) { return "1.2.826.0.1.3680043.2.78." + std::to_string(n); }

// A zero timeout polls the process once without waiting; an empty result means that it has not
// ended.
bool still_running(PrintGateway& gw) { return !gw.run().wait(0ms).has_value(); }

TEST(HostileInputE2E, DeepAndHugeRequestsAreAnsweredWhileOtherModalitiesPrint) {
    TempDir dir;
    {
        // The inner block ends this gateway's life before the second one is built on the same
        // folder.
        PrintGateway gw(dir.path());
        ASSERT_TRUE(gw.wait_started()) << gw.log();

        RawPduClient raw("127.0.0.1", gw.port());
        // associate returns an error text, and an empty one means that the association was
        // accepted.
        ASSERT_EQ(raw.associate(), "");
        // Both depths are far above the limit of 64. At about 36 bytes a level they come to some
        // 216 KB and 360 KB.
        for (const int depth : {6000, 10000}) {
            SCOPED_TRACE(depth);
            const RawReply r = raw.n_set(GRAYSCALE_BOX, uid(depth), deep_image_box(depth));
            // An answer is required before its status means anything. 0x0110 is the DIMSE status
            // for a processing failure, so the request is refused in an orderly way and not by a
            // dropped connection.
            ASSERT_TRUE(r.answered) << r.error << "\n" << gw.log();
            EXPECT_EQ(r.status, 0x0110);
        }
        // The association goes on: a sound image box on it is accepted.
        EXPECT_TRUE(raw.n_set(GRAYSCALE_BOX, uid(1), deep_image_box(3)).ok());
        EXPECT_TRUE(raw.echo().ok());
        EXPECT_TRUE(raw.release());

        // The same nesting in a command set: the association ends, the gateway stays.
        RawPduClient deep_command("127.0.0.1", gw.port());
        ASSERT_EQ(deep_command.associate(), "");
        const RawReply refused =
            deep_command.send_message(3, deep_command.echo_command(implicit_nested(10000)));
        EXPECT_FALSE(refused.ok());
        EXPECT_TRUE(still_running(gw)) << gw.log();
        // The association that carried the deep command may be gone, so a new one has to show that
        // the gateway still accepts work.
        RawPduClient after("127.0.0.1", gw.port());
        ASSERT_EQ(after.associate(), "");
        EXPECT_TRUE(after.echo().ok());
        EXPECT_NE(gw.log().find("N-SET from 127.0.0.1 refused: sequences nested deeper than 64"),
                  std::string::npos)
            << gw.log();

        // A film box of 200,000 references printed on one association while another modality
        // prints a normal film.
        std::promise<void> sent;
        // The async policy forces a separate thread. A deferred task would not run before
        // huge.get(), and the wait for the promise ahead of it would never end.
        auto huge = std::async(std::launch::async, [&] {
            RawPduClient c("127.0.0.1", gw.port());
            c.set_timeout(300s);
            std::vector<RawReply> replies;
            if (c.associate() != "") {
                // The promise must be fulfilled on this early return too, or the main thread would
                // wait forever. The empty list then fails the size check.
                sent.set_value();
                return replies;
            }
            replies.push_back(c.n_create(FILM_SESSION, uid(2)));
            const RawReply box = c.n_create(FILM_BOX, uid(3));
            replies.push_back(box);
            replies.push_back(c.n_set(FILM_BOX, uid(3), film_box_with_references(200000)));
            // Signalled after the large N-SET has returned and before the print is requested, so
            // the normal print is timed against the printing of the huge film box and not against
            // its upload.
            sent.set_value();
            replies.push_back(c.n_action(FILM_BOX, uid(3), 1));
            c.release();
            return replies;
        });
        sent.get_future().wait();
        // The clock starts after the wait, so the time for sending the large request does not
        // count towards the 10 seconds.
        const auto started = std::chrono::steady_clock::now();
        const ClientRun normal = print_with_client(gw.port(), {"--patient-id", "NORMAL"});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(normal.result.exit_code, 0) << normal.result.out << normal.result.err;
        EXPECT_LT(took, 10s);
        const std::vector<RawReply> replies = huge.get();
        // Four replies: film session, film box, the references and the print action. For each of
        // them an answer is demanded, not a particular status.
        ASSERT_EQ(replies.size(), 4u);
        for (const RawReply& r : replies) EXPECT_TRUE(r.answered) << r.error;
        EXPECT_TRUE(still_running(gw));
        // Nothing refused was kept anywhere.
        for (const auto& name : PrintGateway::names_in(gw.data_dir() / "failed"))
            ADD_FAILURE() << "in failed: " << name;
    }
    // A restart on the same folders (and the same log) starts cleanly and serves.
    PrintGateway again(dir.path());
    // The log carries over from the first run and already holds one start-up line. Finding the
    // text would prove nothing about the restart, so the occurrences are counted and two are
    // expected.
    const auto starts = [&] {
        const std::string log = again.log();
        std::size_t n = 0;
        for (auto at = log.find("started successfully"); at != std::string::npos;
             at = log.find("started successfully", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return starts() == 2; }, 30s)) << again.log();
    RawPduClient raw("127.0.0.1", again.port());
    ASSERT_EQ(raw.associate(), "");
    EXPECT_TRUE(raw.echo().ok());
}

TEST(HostileInputE2E, FilesThatCouldKillTheConverterEndInFailedAndTheGatewayServes) {
    TempDir dir;
    const fs::path temp = dir.path() / "tmp" / PrintGateway::user_temp_name();
    const fs::path data = dir.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
    fs::create_directories(temp);
    fs::create_directories(data);
    write_file(temp / "print_deep.dcm", b::part10(deep_image_box(6000)));
    // What the second of two runs killed while converting the same file leaves behind: the file
    // and the record naming it, with the first death counted.
    write_file(temp / "print_interrupted.dcm", b::part10(deep_image_box(2)));
    write_file(data / "converting.json", "{\"file\": \"" +
                                             (temp / "print_interrupted.dcm").string() +
                                             "\", \"interrupted_runs\": 1}");

    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.log();
    const auto in_failed = [&] {
        const auto names = PrintGateway::names_in(gw.data_dir() / "failed");
        return names.contains("print_deep.dcm") && names.contains("print_interrupted.dcm");
    };
    ASSERT_TRUE(eventually(in_failed, 30s)) << gw.log();
    EXPECT_NE(gw.log().find("the gateway died while converting it, in 2 runs"), std::string::npos)
        << gw.log();
    EXPECT_NE(gw.log().find("nested deeper than 64 levels"), std::string::npos) << gw.log();
    EXPECT_FALSE(fs::exists(data / "converting.json"));

    const ClientRun normal = print_with_client(gw.port(), {"--patient-id", "AFTER"});
    EXPECT_EQ(normal.result.exit_code, 0) << normal.result.out << normal.result.err;
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& n : PrintGateway::names_in(gw.images()))
                if (n.starts_with("AFTER_")) return true;
            return false;
        },
        30s))
        << gw.log();
    EXPECT_TRUE(still_running(gw));
}

// Connects to the gateway from a chosen loopback address and sends nothing. The caller owns the
// returned descriptor and must close it; a failure gives -1 with the socket already closed.
int connect_from(const char* source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Binding has to come before connecting, as it fixes the source address. The local port is
    // left at zero, so the system picks a free one.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The remaining cases, one gateway each, with what must come of them.
TEST(HostileInputE2E, RemainingCases) {
    {
        SCOPED_TRACE("long patient identifiers are accepted and converted");
        TempDir dir;
        PrintGateway gw(dir.path());
        ASSERT_TRUE(gw.wait_started()) << gw.log();
        std::string supplementary;
        // 64 letters of four bytes make 256 bytes. The expected part keeps 40 of them, 160 bytes,
        // so the cut counts characters and never splits one.
        for (int i = 0; i < 64; ++i) supplementary += "\xF0\x9D\x90\x80";  // U+1D400, a letter
        std::string cut_supplementary;
        for (int i = 0; i < 40; ++i) cut_supplementary += "\xF0\x9D\x90\x80";
        const struct {
            std::string id;
            std::string name_part;  // the first 40 characters
        } ids[] = {{std::string(300, 'P'), "_" + std::string(40, 'P') + "_"},
                   {supplementary, "_" + cut_supplementary + "_"}};
        for (const auto& c : ids) {
            const ClientRun run = print_with_client(gw.port(), {"--patient-id", c.id});
            EXPECT_EQ(run.result.exit_code, 0) << run.result.out << run.result.err;
            EXPECT_NE(gw.log().find("N-SET Image Box received from PRINT_SCU. Image saved to " +
                                    gw.temp_folder().string() + "/print_"),
                      std::string::npos);
            // The log covers both rounds, and this part differs between them, so it ties the entry
            // to the identifier just sent.
            EXPECT_NE(gw.log().find(c.name_part), std::string::npos) << gw.log();
        }
    }
    {
        SCOPED_TRACE("an output folder that cannot be created: a warning, the default folder");
        TempDir dir;
        // A regular file at this path makes it impossible to create a folder below it, whatever
        // rights the test runs with.
        write_file(dir.path() / "blocker", "a file where the folder would be");
        PrintGateway gw(dir.path(), "\"images_directory\": \"" +
                                        (dir.path() / "blocker" / "image").string() + "/\"");
        ASSERT_TRUE(gw.wait_started()) << gw.log();
        EXPECT_NE(gw.log().find("cannot be created; using"), std::string::npos) << gw.log();
        const ClientRun run = print_with_client(gw.port(), {"--patient-id", "FALLBACK"});
        EXPECT_EQ(run.result.exit_code, 0);
        const fs::path default_images = gw.data_dir() / "Dicom" / "image";
        EXPECT_TRUE(
            eventually([&] { return !PrintGateway::names_in(default_images).empty(); }, 30s))
            << gw.log();
    }
    {
        SCOPED_TRACE("64 idle sockets, then a C-ECHO from another modality");
        TempDir dir;
        PrintGateway gw(dir.path());
        ASSERT_TRUE(gw.wait_started()) << gw.log();
        std::vector<int> idle;
        for (int i = 0; i < 64; ++i) idle.push_back(connect_from("127.0.0.2", gw.port()));
        RawPduClient modality("127.0.0.1", gw.port());
        modality.set_timeout(3s);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(modality.associate(), "");
        EXPECT_TRUE(modality.echo().ok());
        // The limit covers association and echo together. The idle sockets are closed after this
        // measurement, since closing them sooner would free the gateway of the load.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        for (int fd : idle) close(fd);
    }
    {
        SCOPED_TRACE("the temp folder is private to the user");
        TempDir dir;
        fs::create_directories(dir.path() / "tmp" / "zovik_dicom_gateway");
        // The folder exists beforehand with wider rights, so the gateway has to tighten it;
        // creating it privately when absent would not be enough.
        fs::permissions(dir.path() / "tmp" / "zovik_dicom_gateway", fs::perms(0755));
        PrintGateway gw(dir.path());
        ASSERT_TRUE(gw.wait_started()) << gw.log();
        struct stat st {};
        ASSERT_EQ(stat(gw.temp_folder().c_str(), &st), 0);
        // The mask removes the file type bits and leaves the permissions, of which the owner's
        // alone may be set.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

// A second local user of the PC; the tests run as root and make one. Absent otherwise.
struct OtherUser {
    uid_t uid;
    gid_t gid;
    // Runs `script` with sh as this user: what they can do to shared folders, they do here.
    int run(const std::string& script) const {
        const std::string command = "setpriv --reuid=" + std::to_string(uid) +
                                    " --regid=" + std::to_string(gid) + " --clear-groups sh -c '" +
                                    script + "'";
        return std::system(command.c_str());
    }
};

std::optional<OtherUser> other_user() {
    if (::geteuid() != 0) return std::nullopt;
    if (!::getpwnam("zovik_other"))
        std::system("useradd --system --no-create-home --shell /usr/sbin/nologin zovik_other "
                    ">/dev/null 2>&1");
    const passwd* pw = ::getpwnam("zovik_other");
    if (!pw) return std::nullopt;
    return OtherUser{pw->pw_uid, pw->pw_gid};
}

// A root below which the other user may work as in a shared /tmp: the tests' TMPDIR is
// world-writable with the sticky bit.
void share_tmp(const fs::path& root) {
    fs::permissions(root, fs::perms(0755));
    fs::create_directories(root / "tmp");
    fs::permissions(root / "tmp", fs::perms(01777));
}

// The folder the log says the last temp file was saved to.
fs::path saved_to_folder(const std::string& log) {
    const std::string marker = "Image saved to ";
    const std::size_t at = log.rfind(marker);
    if (at == std::string::npos) return {};
    const std::size_t end = log.find("/print_", at);
    return log.substr(at + marker.size(), end - at - marker.size());
}

TEST(HostileInputE2E, AnotherUsersTempFolderIsNeverUsed) {
    const std::optional<OtherUser> other = other_user();
    if (!other) GTEST_SKIP() << "needs root to make a second user";
    const std::string names[] = {"zovik_dicom_gateway", user_temp_name()};
    const struct {
        const char* what;
        bool link;
    } attacks[] = {{"their own folders under both names", false},
                   {"links under both names to a folder of the site user", true}};
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        TempDir dir;
        share_tmp(dir.path());
        const fs::path site_folder = dir.path() / "site_folder";
        fs::create_directories(site_folder);
        fs::permissions(site_folder, fs::perms(0755));
        for (const std::string& name : names) {
            const fs::path p = dir.path() / "tmp" / name;
            const std::string script = attack.link
                                           ? "ln -s " + site_folder.string() + " " + p.string()
                                           : "mkdir -m 0777 " + p.string();
            ASSERT_EQ(other->run(script), 0) << script;
        }
        PrintGateway gw(dir.path());
        ASSERT_TRUE(gw.wait_started()) << gw.log();
        const ClientRun run = print_with_client(gw.port(), {"--patient-id", "OWN"});
        EXPECT_EQ(run.result.exit_code, 0) << run.result.out << run.result.err;
        ASSERT_TRUE(eventually([&] { return !PrintGateway::names_in(gw.images()).empty(); }, 30s))
            << gw.log();

        // The film went through a folder of this user's own, never through theirs.
        EXPECT_NE(gw.log().find("Temp folder: the folder " + (dir.path() / "tmp" / names[1]).string() +
                                " is not used (" + (attack.link ? "it is a link" : "it belongs to another user") +
                                "); this run uses "),
                  std::string::npos)
            << gw.log();
        const fs::path used = saved_to_folder(gw.log());
        ASSERT_FALSE(used.empty()) << gw.log();
        for (const std::string& name : names) EXPECT_NE(used, dir.path() / "tmp" / name);
        struct stat st {};
        ASSERT_EQ(::lstat(used.c_str(), &st), 0) << used;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Their folders, and the folder their links name, are as they left them.
        ASSERT_EQ(::stat(site_folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_TRUE(fs::is_empty(site_folder));
        for (const std::string& name : names) {
            const fs::path p = dir.path() / "tmp" / name;
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, other->uid);
            if (!attack.link) {
                EXPECT_TRUE(fs::is_empty(p));
            }
        }
    }
}

TEST(HostileInputE2E, DataFolderOfAnotherUserStopsTheStartWithAClearMessage) {
    const std::optional<OtherUser> other = other_user();
    if (!other) GTEST_SKIP() << "needs root to make a second user";
    TempDir dir;
    share_tmp(dir.path());
    // The data folder cannot be made: a file stands where its parent would be.
    fs::create_directories(dir.path() / "home");
    write_file(dir.path() / "home" / ".local", "a file, not a folder");
    // Their fallback folder, with settings naming their port.
    const fs::path theirs = dir.path() / "tmp" / "zovik_dicom_gateway_data";
    write_file(dir.path() / "their_settings.json", "{\"scp_port\": 24999}");
    fs::permissions(dir.path() / "their_settings.json", fs::perms(0644));
    ASSERT_EQ(other->run("mkdir -m 0777 " + theirs.string() + " " + (theirs / "ipc").string() +
                         " && cp " + (dir.path() / "their_settings.json").string() + " " +
                         (theirs / "settings.json").string()),
              0);
    const std::string before = read_file(theirs / "settings.json");
    GatewayRun run(dir.path(), {"--no-tray", "--skip-whatsapp"});
    ASSERT_TRUE(run.started());
    const std::optional<int> code = run.wait(30s);
    ASSERT_TRUE(code.has_value()) << "the gateway runs on another user's data folder";
    EXPECT_NE(*code, 0);
    const std::string said = run.out() + run.err();
    EXPECT_NE(said.find("belongs to another user"), std::string::npos) << said;
    EXPECT_NE(said.find(theirs.string()), std::string::npos) << said;
    EXPECT_EQ(PrintGateway::names_in(theirs), (std::set<std::string>{"ipc", "settings.json"}));
    EXPECT_TRUE(fs::is_empty(theirs / "ipc"));
    EXPECT_EQ(read_file(theirs / "settings.json"), before);
}

// A request nested far beyond any real one: set aside once, never read again, and the gateway
// answers the next request.
TEST(HostileInputE2E, DeeplyNestedIpcRequestIsSetAsideAndTheGatewayAnswers) {
    TempDir dir;
    const fs::path ipc =
        dir.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway" / "ipc";
    fs::create_directories(ipc);
    constexpr std::size_t kDepth = 300000;
    write_file(ipc / "deep.req.json",
               "{\"action\": " + std::string(kDepth, '[') + std::string(kDepth, ']') + "}");
    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.log();
    ASSERT_TRUE(eventually([&] { return !fs::exists(ipc / "deep.req.json"); }, 30s)) << gw.log();
    EXPECT_TRUE(fs::exists(ipc / "deep.req.json.unreadable")) << gw.log();
    WaIpcOptions options;
    options.dir = ipc;
    const std::optional<Json> status = query_status(20s, options);
    ASSERT_TRUE(status.has_value()) << gw.log();
    EXPECT_EQ(status->value("ok", false), true);
    EXPECT_TRUE(still_running(gw));
}

// A small memory file system for the outputs, mounted while it lives (the tests run as root).
class SmallDisk {
  public:
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Fills what is left with one file; removing it gives the room back.
    void fill(const fs::path& file) const {
        std::ofstream out(file, std::ios::binary);
        const std::string chunk(4096, 'x');
        while (out.write(chunk.data(), chunk.size())) {
        }
    }

  private:
    fs::path at_;
    bool mounted_ = false;
};

// Three good films printed while the output disk is full: none is given up, none leaves a
// part of its output, Home is told, and all three convert once there is room.
TEST(HostileInputE2E, AFullOutputDiskKeepsTheFilmsUntilThereIsRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk";
    TempDir dir;
    SmallDisk disk(dir.path() / "out");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    fs::create_directories(dir.path() / "out" / "image");
    fs::create_directories(dir.path() / "out" / "pdf");
    const fs::path filler = dir.path() / "out" / "filler";
    disk.fill(filler);

    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.log();
    for (int i = 0; i < 3; ++i) {
        const ClientRun run = print_with_client(gw.port(), {"--patient-id", "FULL" + std::to_string(i)});
        EXPECT_EQ(run.result.exit_code, 0) << run.result.out << run.result.err;
    }
    const auto count = [&](const std::string& needle) {
        const std::string log = gw.log();
        std::size_t n = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    };
    // Each film tried twice and kept.
    ASSERT_TRUE(eventually([&] { return count("will be tried again") >= 6; }, 60s)) << gw.log();
    EXPECT_NE(gw.log().find(std::strerror(ENOSPC)), std::string::npos) << gw.log();
    EXPECT_TRUE(PrintGateway::names_in(gw.data_dir() / "failed").empty()) << gw.log();
    EXPECT_TRUE(PrintGateway::names_in(gw.images()).empty());
    EXPECT_TRUE(PrintGateway::names_in(gw.pdfs()).empty());
    EXPECT_EQ(PrintGateway::names_in(gw.temp_folder()).size(), 3u);
    const std::string waiting = read_file(gw.data_dir() / "output_waiting.json");
    EXPECT_NE(waiting.find("\"count\":3"), std::string::npos) << waiting;

    // Room again: all three convert, none went to failed.
    fs::remove(filler);
    ASSERT_TRUE(eventually(
        [&] {
            return PrintGateway::names_in(gw.images()).size() == 3 &&
                   PrintGateway::names_in(gw.pdfs()).size() == 3;
        },
        90s))
        << gw.log();
    EXPECT_TRUE(PrintGateway::names_in(gw.data_dir() / "failed").empty());
    EXPECT_TRUE(eventually([&] { return !fs::exists(gw.data_dir() / "output_waiting.json"); }, 30s));
    EXPECT_TRUE(eventually([&] { return gw.temp_folder_empty(); }, 30s));
}

}  // namespace
}  // namespace zovik::e2e
