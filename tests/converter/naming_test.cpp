// The file-name rules: tokens, person names, dates, times, unique ids and the stem.
#include "converter/naming.h"

#include <gtest/gtest.h>

#include "converter/output_file.h"
#include "converter_test_support.h"
#include "platform/env.h"
#include "runtime/text.h"

namespace zovik {
namespace {

// 2024-03-05 14:07:09 local time.
class FixedClock final : public Clock {
  public:
    // The year counts from 1900 and the month from 0, so 2 means March. A DST flag of -1 lets
    // mktime work out summer time, so the local date and time come out the same in whatever time
    // zone the tests run.
    TimePoint now() const override {
        std::tm tm{};
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 5;
        tm.tm_hour = 14;
        tm.tm_min = 7;
        tm.tm_sec = 9;
        tm.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&tm));
    }
};

// Surrounding blanks are trimmed, and the fallback is used when nothing remains. Letters and
// digits of any script are kept, as are hyphens and underscores, while spaces, slashes and dots
// become underscores.
TEST(NamingTest, SafeToken) {
    const struct {
        const char* value;
        const char* fallback;
        const char* expected;
    } cases[] = {
        {"", "UNKNOWN", "UNKNOWN"},
        {"   ", "NODATE", "NODATE"},
        {"  AB-12_x  ", "ID", "AB-12_x"},
        {"a b/c\\d.e:f", "ID", "a_b_c_d_e_f"},
        {"محمد علي", "UNKNOWN", "محمد_علي"},
        {"Ünal Øre", "UNKNOWN", "Ünal_Øre"},
        {"١٢٣", "ID", "١٢٣"},
    };
    for (const auto& c : cases) EXPECT_EQ(_safe_token(c.value, c.fallback), c.expected) << c.value;
}

// Component and group separators both turn into single underscores, and none stay at either end.
// Unlike a safe token there is no fallback: a name without letters gives an empty string, which
// the caller has to handle.
TEST(NamingTest, PersonName) {
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"DOE^JOHN^^^", "DOE_JOHN"},
        {"O'Brien^Mary J.", "O_Brien_Mary_J"},
        {"  ", ""},
        {"^^^", ""},
        {"Yamada^Tarou=山田^太郎", "Yamada_Tarou_山田_太郎"},
        {"العلي^محمد", "العلي_محمد"},
        {"عبد الله^أحمد", "عبد_الله_أحمد"},
        {"_x_", "x"},
        {"SMITH", "SMITH"},
    };
    for (const auto& c : cases) EXPECT_EQ(_dicom_person_name(c.value), c.expected) << c.value;
}

TEST(NamingTest, DateAndTime) {
    const FixedClock clock;
    EXPECT_EQ(_dicom_date("20240101", clock), "20240101");
    EXPECT_EQ(_dicom_date("2024.01.01", clock), "20240101");
    // A date with a time attached keeps its first eight digits, but the seven digits in the next
    // case are too few and the clock's date is used.
    EXPECT_EQ(_dicom_date("202401011230", clock), "20240101");
    EXPECT_EQ(_dicom_date("2024011", clock), "20240305");
    EXPECT_EQ(_dicom_date("", clock), "20240305");

    EXPECT_EQ(_dicom_time("101500", clock), "101500");
    EXPECT_EQ(_dicom_time("101500.123456", clock), "101500");
    EXPECT_EQ(_dicom_time("10:15:00", clock), "101500");
    EXPECT_EQ(_dicom_time("1015", clock), "101500");
    // An incomplete time is filled with zeros on the right, so 10152 becomes 101520. Four digits
    // are enough for this, three are not and give the clock's time.
    EXPECT_EQ(_dicom_time("10152", clock), "101520");
    EXPECT_EQ(_dicom_time("101", clock), "140709");
    EXPECT_EQ(_dicom_time("", clock), "140709");
}

TEST(NamingTest, UniqueId) {
    EXPECT_EQ(_unique_id("1.2.826.0.1.3680043.2.1125.1.123456789012", "print_x"), "123456789012");
    EXPECT_EQ(_unique_id("1.2.3", "print_x"), "123");
    EXPECT_EQ(_unique_id("", "IMAGE0001"), "IMAGE0001");
    // With an empty UID the last twelve characters of the source name are used, since the
    // distinguishing part is at the end. In the next case the UID is not empty but has no digits,
    // and there the first twelve characters are taken.
    EXPECT_EQ(_unique_id("", "print_20240101_101500_000001_P1_abc"), "00001_P1_abc");
    EXPECT_EQ(_unique_id("...", "longer_than_twelve"), "longer_than_");
    EXPECT_EQ(_unique_id("", ""), "ID");
}

TEST(NamingTest, OutputStem) {
    StudyFields f{"UNKNOWN", "UNKNOWN", "20240101", "101500", "123456789012"};
    EXPECT_EQ(_build_output_stem(f, "src"), "UNKNOWN_20240101_101500_123456789012");
    f.patient_name = "محمد علي";
    f.unique_id = "";
    // An empty id falls back to the source name, which is made safe too: the space in "my file"
    // becomes an underscore.
    EXPECT_EQ(_build_output_stem(f, "my file"), "محمد_علي_20240101_101500_my_file");
    f = StudyFields{};
    EXPECT_EQ(_build_output_stem(f, ""), "UNKNOWN_NODATE_NOTIME_ID");
}

// Repeats a whole string, because the std::string fill constructor repeats a single byte and
// cannot build multi-byte letters.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(NamingTest, LongPatientPartIsCutAtCharacterBoundaries) {
    const std::string rest = "_20240101_101500_123456789012";  // 29 bytes
    const struct {
        std::string patient;  // as _dicom_person_name gives it
        // The limit applies to the whole stem, so 200 leaves 200 - 29 = 171 bytes for the patient
        // part. The last case allows only 10, less than the tail alone, and still keeps one
        // letter, so the stem can be longer than the limit.
        std::size_t max_bytes;
        std::string expected_patient;
    } cases[] = {
        {"DOE_JOHN", 200, "DOE_JOHN"},
        {std::string(300, 'A'), 200, std::string(171, 'A')},
        // two-byte letters: 171 bytes of room hold 85 of them, never half of one
        {repeat("ب", 200), 200, repeat("ب", 85)},
        // four-byte letters (CJK Extension B): 42 of them, 168 bytes
        {repeat("𠀀", 60), 200, repeat("𠀀", 42)},
        // a separator left at the cut goes too
        {std::string(170, 'A') + "_B", 200, std::string(170, 'A')},
        // no room at all: one character stays
        {"محمد", 10, "م"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_patient);
        const StudyFields f{"P", c.patient, "20240101", "101500", "123456789012"};
        const std::string stem = _build_output_stem(f, "src", c.max_bytes);
        EXPECT_EQ(stem, c.expected_patient + rest);
        // Equality already fixes the bytes; this states the rule behind the cut, that no character
        // is split.
        EXPECT_TRUE(text::is_valid_utf8(stem));
    }

    // Three 64-letter component groups, as DICOM allows, joined by the person-name rule.
    const std::string group = repeat("ع", 64);
    const StudyFields arabic{"P", _dicom_person_name(group + "=" + group + "=" + group), "20240101",
                             "101500", "123456789012"};
    const std::string stem = _build_output_stem(arabic, "src", 200);
    // The first group takes 128 bytes and the separator 1, which leaves 42 of the 171 bytes,
    // exactly 21 two-byte letters.
    EXPECT_EQ(stem, repeat("ع", 64) + "_" + repeat("ع", 21) + rest);
}

TEST(NamingTest, StemBudgetLeavesRoomForTheFolderWhereWholePathsAreLimited) {
    // Absolute folders on either system (a drive letter on Windows), so none gains a prefix.
    const std::string root = platform::is_windows() ? "C:\\" : "/";
    const std::filesystem::path short_dir = root + "d/images";
    // The root's length is subtracted so that the folder is 200 bytes long on either system, which
    // the expected 54 relies on.
    const std::filesystem::path long_dir = root + std::string(200 - root.size(), 'd');
    EXPECT_EQ(stem_budget({short_dir, long_dir}, 0), kMaxStemBytes);  // no path limit
    // The short folder would leave more room than a stem may use, so the general maximum applies.
    // When several folders are given, the longest one decides.
    EXPECT_EQ(stem_budget({short_dir}, 259), kMaxStemBytes);
    // 259 - 200 (folder) - 1 (separator) - 4 (".pdf")
    EXPECT_EQ(stem_budget({short_dir, long_dir}, 259), 54u);
    // The folder alone exceeds the path limit; the budget stops at zero instead of wrapping round
    // to a huge unsigned number.
    EXPECT_EQ(stem_budget({root + std::string(300, 'd')}, 259), 0u);
}

}  // namespace
}  // namespace zovik
