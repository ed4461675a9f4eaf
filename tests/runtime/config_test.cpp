/*
 * Writes a settings.json, opens a ConfigManager on it and compares the values in memory with the
 * bytes on disk. The two can differ: values are repaired on loading, while the file is rewritten
 * in some cases, such as missing keys or legacy folders, and left alone in others, such as text
 * that cannot be parsed. Several tests open a second manager or parse the file again to see what
 * was really saved.
 */
#include "runtime/config.h"

#include <gtest/gtest.h>

#include "runtime/constants.h"
#include "runtime/text.h"
#include "runtime_test_support.h"

namespace zovik {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class ConfigTest : public ::testing::Test {
protected:
    // The "data" folder does not exist at first, so opening a manager on a missing file must
    // create the folder as well.
    fs::path settings_path() const { return dir_.path() / "data" / "settings.json"; }
    void write_settings(const std::string& content) {
        fs::create_directories(settings_path().parent_path());
        write_file(settings_path(), content);
    }
    // A settings file holding every default key, with `extra` overlaid.
    void write_complete(const Json& extra) {
        // With every default key present, no missing key forces a rewrite, so a test can tell
        // whether something else did. Keys unknown to the defaults are added after them.
        Json all = ConfigManager::defaults();
        for (auto it = extra.begin(); it != extra.end(); ++it) all[it.key()] = it.value();
        write_settings(all.dump(4, ' ', false));
    }

    test::TempDir dir_;
};

// Escapes the text as JSON does, so the backslashes in Windows paths match the saved file.
std::string quoted(const std::string& s) { return Json(s).dump(); }

TEST_F(ConfigTest, MissingFileIsCreatedWithTheDefaultsInTheExactFormat) {
    // The default folders come from paths() and not from the fixture's temporary folder.
    const DataLocations& p = paths();
    ConfigManager config(settings_path());

    const std::string expected =
        "{\n"
        "    \"ae_title\": \"ZOVIK_SCP\",\n"
        "    \"scp_port\": 5104,\n"
        "    \"save_pdf_enabled\": true,\n"
        "    \"save_jpg_enabled\": true,\n"
        "    \"whatsapp_image_enabled\": true,\n"
        "    \"whatsapp_pdf_enabled\": true,\n"
        "    \"telegram_image_enabled\": true,\n"
        "    \"telegram_pdf_enabled\": true,\n"
        "    \"images_directory\": " +
        quoted(p.IMAGES_FOLDER) +
        ",\n"
        "    \"pdfs_directory\": " +
        quoted(p.PDFS_FOLDER) +
        ",\n"
        "    \"output_directory\": " +
        quoted((p.DATA_DIR / "output").string()) +
        ",\n"
        "    \"telegram_bot_token\": \"\",\n"
        "    \"whatsapp_session_dir\": " +
        quoted(p.WHATSAPP_SESSION_DIR.string()) +
        ",\n"
        "    \"whatsapp_headless\": false,\n"
        "    \"whatsapp_browser_path\": \"\",\n"
        "    \"send_caption_template\": \"ZOVIK DICOM Gateway - Patient {patient_name}\",\n"
        "    \"selected_printer\": \"\",\n"
        "    \"print_enabled\": true,\n"
        "    \"autostart_enabled\": true,\n"
        "    \"language\": \"en\",\n"
        "    \"theme_mode\": \"light\",\n"
        "    \"jpg_quality\": 95,\n"
        "    \"annotation_boxes\": 2\n"
        "}";
    // Compares every byte: the order of the keys, the indentation of four spaces and the absence
    // of a final newline.
    EXPECT_EQ(read_file(settings_path()), expected);
    EXPECT_EQ(config.settings.size(), 23u);
    EXPECT_TRUE(fs::is_directory(text::to_path(p.IMAGES_FOLDER)));
    EXPECT_TRUE(fs::is_directory(text::to_path(p.PDFS_FOLDER)));
    EXPECT_EQ(p.IMAGES_FOLDER, (p.DATA_DIR / "Dicom" / "image").string() + test::SEPARATOR);
}

TEST_F(ConfigTest, UnknownKeysFollowTheTableInFileOrderAndTextStaysUnescaped) {
    // The port 70000 is above the highest possible 65535 and falls back to 5104. Most of the
    // default keys are missing, so the file is filled up and written again.
    write_settings(R"({"zeta": "\u0623\u062d\u0645\u062f", "scp_port": 70000, "alpha": [1, {"b": null}]})");
    ConfigManager config(settings_path());

    EXPECT_EQ(config.get("scp_port"), 5104);
    // The 23 default keys plus "zeta" and "alpha".
    EXPECT_EQ(config.settings.size(), 25u);
    const std::string file = read_file(settings_path());
    EXPECT_NE(file.find("    \"scp_port\": 5104,\n"), std::string::npos);
    EXPECT_NE(file.find("\"zeta\": \"\xd8\xa3\xd8\xad\xd9\x85\xd8\xaf\""), std::string::npos) << file;
    // "annotation_boxes" is the last default key. "zeta" follows it and comes before "alpha", so
    // unknown keys keep the order of the file and are not sorted.
    const auto quality = file.find("\"annotation_boxes\": 2,\n    \"zeta\"");
    const auto alpha = file.find("\"alpha\": [\n        1,\n        {\n            \"b\": null\n        }\n    ]\n}");
    EXPECT_NE(quality, std::string::npos) << file;
    EXPECT_NE(alpha, std::string::npos) << file;
    EXPECT_EQ(file.back(), '}');
}

TEST_F(ConfigTest, RepairsLiveInMemoryUntilASaveWhenNothingForcesARewrite) {
    // The title loses its outer blanks and the exclamation marks, the text "0" is read as a number
    // and raised to the minimum of 1, and the line break is dropped from the caption.
    write_complete({{"ae_title", "  my scp!!  "}, {"jpg_quality", "0"}, {"send_caption_template", "a\nb"}});
    const std::string before = read_file(settings_path());
    ConfigManager config(settings_path());

    EXPECT_EQ(config.get("ae_title"), "my scp");
    EXPECT_EQ(config.get("jpg_quality"), 1);
    EXPECT_EQ(config.get("send_caption_template"), "ab");
    EXPECT_EQ(read_file(settings_path()), before);
}

TEST_F(ConfigTest, LegacyOutputFoldersMigrateAndRewriteTheFile) {
    const DataLocations& p = paths();
    struct Case {
        const char* images;
        const char* pdfs;
        std::string images_after;
        std::string pdfs_after;
    };
    const std::string keep_images = (dir_.path() / "out" / "image").string() + test::SEPARATOR;
    // The rows mix slash styles, letter case and trailing separators, and the old plural folder
    // names are replaced in each form. An empty path and one containing ".." are replaced as well.
    // "D:\\Dicom\\image\\" stays, because its last folder is the singular "image".
    const Case cases[] = {
        {"C:\\Data\\Images", "C:\\Data\\Pdfs", p.IMAGES_FOLDER, p.PDFS_FOLDER},
        {"D:\\Dicom\\images", "d:/DICOM/PDFS/", p.IMAGES_FOLDER, p.PDFS_FOLDER},
        {"/home/x/data/dicom/images//", "", p.IMAGES_FOLDER, p.PDFS_FOLDER},
        {"D:\\Dicom\\image\\", "/srv/../pdf", "D:\\Dicom\\image\\", p.PDFS_FOLDER},
    };
    for (const Case& c : cases) {
        write_complete({{"images_directory", c.images}, {"pdfs_directory", c.pdfs}});
        ConfigManager config(settings_path());
        EXPECT_EQ(config.get("images_directory"), c.images_after) << c.images;
        EXPECT_EQ(config.get("pdfs_directory"), c.pdfs_after) << c.pdfs;
        // Parsing the file again shows that the new folders reached the disk and not just the map.
        const Json file = Json::parse(read_file(settings_path()));
        EXPECT_EQ(file["images_directory"], c.images_after);
        EXPECT_EQ(file["pdfs_directory"], c.pdfs_after);
    }
    // Non-legacy folders are kept and created; the file is not rewritten.
    write_complete({{"images_directory", keep_images}});
    const std::string before = read_file(settings_path());
    ConfigManager config(settings_path());
    EXPECT_EQ(config.get("images_directory"), keep_images);
    EXPECT_TRUE(fs::is_directory(text::to_path(keep_images)));
    EXPECT_EQ(read_file(settings_path()), before);
}

TEST_F(ConfigTest, UnreadableFilesGiveDefaultsAndStayUntouched) {
    // Broken syntax, valid JSON that is not an object, an empty file and invalid UTF-8 are all
    // treated alike. Writing the defaults over them would destroy what the user had typed.
    for (const std::string content : {"{not json", "[1, 2]", "\"text\"", "", "{\"a\": \"\xff\"}"}) {
        write_settings(content);
        ConfigManager config(settings_path());
        EXPECT_EQ(config.settings, ConfigManager::defaults()) << content;
        EXPECT_EQ(read_file(settings_path()), content);
    }
}

// A file nested beyond a small depth is broken like any other; shallower nesting in an unknown key
// is kept as it is.
TEST_F(ConfigTest, DeeplyNestedFilesAreBrokenFilesShallowNestingIsKept) {
    // nested(2) gives {"extra": [[]]}, which is valid JSON, so depth is the only reason to reject
    // the result.
    const auto nested = [](int levels) {
        return "{\"extra\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    // 40 levels are already too many. 100000 levels could exhaust the stack of a parser that
    // recursed without a limit.
    for (const int levels : {40, 100000}) {
        const std::string content = nested(levels);
        write_settings(content);
        ConfigManager config(settings_path());
        EXPECT_EQ(config.settings, ConfigManager::defaults()) << levels;
        EXPECT_EQ(read_file(settings_path()), content) << levels;
    }
    // Six levels lie below the outer object here: four arrays, an object and one more array.
    write_complete(Json::parse("{\"extra\": [[[[{\"a\": [1]}]]]]}"));
    ConfigManager config(settings_path());
    EXPECT_EQ(config.settings["extra"].dump(), "[[[[{\"a\":[1]}]]]]");
}

TEST_F(ConfigTest, SetAndUpdateApplyTheValueRulesAndSave) {
    ConfigManager config(settings_path());
    config.set("scp_port", "abc");
    config.set("selected_printer", "\\\\srv\\HP");
    // Nothing is left of "!!" after cleaning, so the title becomes the default, and 250 is lowered
    // to the maximum of 100. "phone_country" is not a default key but is stored all the same.
    EXPECT_TRUE(config.update({{"ae_title", "!!"}, {"jpg_quality", 250}, {"phone_country", "SA"}}));
    EXPECT_EQ(config.get("scp_port"), 5104);
    EXPECT_EQ(config.get("selected_printer"), "\\\\srv\\HP");
    EXPECT_EQ(config.get("missing", "fallback"), "fallback");

    // A second manager reads the file, so these values must have been saved.
    const ConfigManager reread(settings_path());
    EXPECT_EQ(reread.get("ae_title"), "ZOVIK_SCP");
    EXPECT_EQ(reread.get("jpg_quality"), 100);
    EXPECT_EQ(reread.get("phone_country"), "SA");
    EXPECT_EQ(reread.get("selected_printer"), "\\\\srv\\HP");

    // The second argument turns off saving: the change stays in memory and the file still says
    // "en".
    config.update({{"language", "ar"}}, false);
    EXPECT_EQ(ConfigManager(settings_path()).get("language"), "en");

    config.reset_to_defaults();
    // Equality with the defaults also shows that the reset dropped the unknown "phone_country".
    EXPECT_EQ(Json::parse(read_file(settings_path())), ConfigManager::defaults());
}

TEST_F(ConfigTest, FailedSaveKeepsTheMapAndReportsFalse) {
    ConfigManager config(settings_path());
    fs::remove(settings_path());
    // A folder that is not empty cannot be replaced by a file, so saving has to fail.
    fs::create_directories(settings_path() / "blocker");  // a folder where the file should be
    config.settings["language"] = "ar";
    EXPECT_FALSE(config.save());
    EXPECT_EQ(config.get("language"), "ar");
    // The new value stays in memory although it was not saved; the false result is what tells the
    // caller.
    EXPECT_FALSE(config.update({{"theme_mode", "dark"}}));
    EXPECT_EQ(config.get("theme_mode"), "dark");
}

TEST(Truthy, FollowsTheFlagRules) {
    // Zero, null and anything empty count as false. Text is judged by its length alone, so "false"
    // and "0" are true, and an array holding a single 0 is true because it has an element.
    const std::pair<Json, bool> cases[] = {
        {false, false}, {nullptr, false}, {0, false}, {0.0, false}, {"", false}, {Json::array(), false},
        {Json::object(), false}, {true, true}, {1, true}, {-1, true}, {0.5, true}, {"false", true},
        {"0", true}, {Json::array({0}), true}, {Json{{"a", 0}}, true},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(truthy(value), expected) << value.dump();
}

TEST_F(ConfigTest, BrowserPathFollowsTheFolderRule) {
    // A path containing ".." and one made of blanks both become empty, ordinary paths are kept
    // whether or not such a file exists, and the number 42 turns into the text "42".
    const struct {
        Json value;
        std::string expected;
    } cases[] = {
        {"/opt/google/chrome/chrome", "/opt/google/chrome/chrome"},
        {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
         "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
        {"/opt/../tmp/evil", ""},
        {"  ", ""},
        {42, "42"},
    };
    for (const auto& c : cases) {
        write_complete({{"whatsapp_browser_path", c.value}});
        ConfigManager config(settings_path());
        EXPECT_EQ(config.get("whatsapp_browser_path"), c.expected) << c.value.dump();
    }
}

}  // namespace
}  // namespace zovik
