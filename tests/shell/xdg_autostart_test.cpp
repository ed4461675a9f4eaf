/*
 * Checks the life of a desktop autostart entry: building its text, writing it to disk, judging
 * whether the desktop switched it off, and removing it. The pure text functions are tested on
 * literal strings, while the file tests work below a temporary folder and read the entry back byte
 * for byte. Captured log lines are compared as "level|message", so they show which steps reported
 * something. The skip-switch test goes through the public start and removal calls, which take no
 * path, and therefore changes the process environment.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "platform/replace_file.h"
#include "shell/autostart.h"
#include "shell_test_support.h"

using namespace zovik;
using namespace zovik::shell;
using namespace zovik::platform::test_support;

namespace {

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the first Exec line without its newline, or an empty string. For "[Desktop
// Entry]\nExec=x\n" the match is at 15 and the next newline at 22, so 22 - 15 - 1 = 6 characters,
// "Exec=x", are taken.
std::string exec_line(const std::string& entry) {
    const auto at = entry.find("\nExec=");
    if (at == std::string::npos) return {};
    return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

using XdgAutostart = TempDirTest;

}  // namespace

TEST_F(XdgAutostart, EntryIsWrittenWholeAndFollowsTheExecutable) {
    const auto entry = _xdg_autostart_path(dir_ / "home");
    EXPECT_EQ(entry, dir_ / "home" / ".config" / "autostart" / "zovik-dicom-gateway.desktop");
    test::LogCapture log("autostart");
    // Nothing here creates .config/autostart first, so the write has to make the missing parent
    // folders.
    ASSERT_TRUE(_write_xdg_autostart(entry, "/opt/zovik/zovik-dicom-gateway"));
    EXPECT_EQ(read_text(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=ZOVIK DICOM Gateway\n"
              "Comment=DICOM print gateway: converts and delivers printed films\n"
              "Exec=\"/opt/zovik/zovik-dicom-gateway\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "info|Auto-start registered (entry: " + entry.string() + ")"});

    // The program moved: the next start rewrites the entry; no temporary file stays behind.
    ASSERT_TRUE(_write_xdg_autostart(entry, "/home/op/new place/zovik-dicom-gateway"));
    EXPECT_EQ(exec_line(read_text(entry)), "Exec=\"/home/op/new place/zovik-dicom-gateway\"");
    // Counts what is in the folder; a leftover temporary file would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);
}

// Characters that the desktop entry's Exec rules treat specially keep the path literal.
TEST(XdgAutostartEntry, ExecQuotesAndEscapesThePath) {
    struct Case {
        const char* path;
        const char* exec;  // nullptr: no entry can be written
    };
    // Two layers of escaping add up: quoting puts one backslash before a quote, dollar, backtick
    // or backslash, then the string value doubles every backslash. One backslash in the path thus
    // becomes four in the file, and a quote gets two in front of it. A percent sign is doubled
    // instead, since Exec reads it as a field code.
    const Case cases[] = {
        {"/a b/zovik", "Exec=\"/a b/zovik\""},
        {"/100%/zovik", "Exec=\"/100%%/zovik\""},
        {"/say \"hi\"/zovik", "Exec=\"/say \\\\\"hi\\\\\"/zovik\""},
        {"/$HOME/`x`/zovik", "Exec=\"/\\\\$HOME/\\\\`x\\\\`/zovik\""},
        {"/back\\slash/zovik", "Exec=\"/back\\\\\\\\slash/zovik\""},
        {"/عربي/zovik", "Exec=\"/عربي/zovik\""},
        {"/new\nline/zovik", nullptr},
    };
    for (const auto& c : cases) {
        const auto entry = _xdg_autostart_entry(c.path);
        if (!c.exec) {
            EXPECT_FALSE(entry) << c.path;
            continue;
        }
        // Must stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(entry) << c.path;
        EXPECT_EQ(exec_line(*entry), c.exec) << c.path;
    }
}

TEST_F(XdgAutostart, AnUnwritableFolderIsLoggedAndNothingElseHappens) {
    // A regular file standing where a folder is needed makes the write fail whatever rights the
    // user has.
    std::ofstream(dir_ / "config-is-a-file") << "x";
    test::LogCapture log("autostart");
    EXPECT_FALSE(
        _write_xdg_autostart(dir_ / "config-is-a-file" / "autostart" / "x.desktop", "/opt/zovik"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start of the message is fixed; the text after it is left open.
    EXPECT_EQ(lines[0].rfind("warning|Auto-start entry not written: ", 0), 0u) << lines[0];
}

// The start registers the entry for this executable unless ZOVIK_SKIP_AUTOSTART is switched on;
// removing it deletes the entry.
TEST_F(XdgAutostart, TheSkipSwitchLeavesTheEntryAlone) {
    const auto home = platform::get_env("HOME");
    // Points the calls below at the temporary folder, so the user's own entry is not touched.
    platform::set_env("HOME", (dir_ / "home").string());
    const auto entry = _xdg_autostart_path(dir_ / "home");
    struct Case {
        const char* skip;  // nullptr: unset
        bool written;
    };
    // Surrounding spaces are ignored, but case counts: "TRUE" does not switch registration off.
    const Case cases[] = {{nullptr, true}, {"yes", false}, {" 1 ", false},
                          {"true", false}, {"TRUE", true}, {"no", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip ? c.skip : "<unset>");
        if (c.skip)
            platform::set_env("ZOVIK_SKIP_AUTOSTART", c.skip);
        else
            platform::unset_env("ZOVIK_SKIP_AUTOSTART");
        ensure_windows_autostart();
        EXPECT_EQ(std::filesystem::exists(entry), c.written);
        if (c.written) {
            EXPECT_NE(
                read_text(entry).find(
                    "\nExec=\"" + std::filesystem::canonical(platform::executable_path()).string() +
                    "\"\n"),
                std::string::npos);
        }
        // Also clears the way for the next case, whose existence check would otherwise find this
        // entry.
        remove_windows_autostart();
        EXPECT_FALSE(std::filesystem::exists(entry));
    }
    platform::unset_env("ZOVIK_SKIP_AUTOSTART");
    if (home) platform::set_env("HOME", *home);
}

// The switches desktops write into an entry to keep it from starting, and look-alikes that do not.
TEST(XdgAutostartEntry, SwitchedOffByTheDesktop) {
    const struct {
        const char* text;
        bool off;
    } cases[] = {
        {"[Desktop Entry]\nExec=x\nHidden=true\n", true},
        {"[Desktop Entry]\nHidden = true\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", true},
        {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", false},
        {"[Desktop Entry]\n# Hidden=true\n", false},
        {"[Desktop Entry]\nExec=x\n[Desktop Action y]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden=True\n", false},  // values are case-sensitive
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_xdg_entry_switched_off(c.text), c.off) << c.text;
}

TEST_F(XdgAutostart, OffRemovesTheEntryAndAHiddenEntryIsKept) {
    const auto entry = _xdg_autostart_path(dir_ / "home");
    _apply_xdg_autostart(entry, "/opt/zovik/zovik-dicom-gateway", true);
    ASSERT_TRUE(std::filesystem::exists(entry));
    // Capture begins after the first registration, so only the removal can appear in it.
    test::LogCapture log("autostart");
    _apply_xdg_autostart(entry, "/opt/zovik/zovik-dicom-gateway", false);
    EXPECT_FALSE(std::filesystem::exists(entry));
    _apply_xdg_autostart(entry, "/opt/zovik/zovik-dicom-gateway", false);  // nothing to remove
    // Exactly one line for two calls: removing an absent entry logs nothing.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info|Auto-start removed (entry: " +
                                                    entry.string() + ")"});

    // The old Exec path would change if the entry were rewritten, so identical bytes prove it was
    // left alone.
    const std::string hidden = "[Desktop Entry]\nExec=/old\nHidden=true\n";
    ASSERT_TRUE(platform::write_file_atomic(entry, hidden));
    _apply_xdg_autostart(entry, "/opt/zovik/zovik-dicom-gateway", true);
    EXPECT_EQ(read_text(entry), hidden);
}
