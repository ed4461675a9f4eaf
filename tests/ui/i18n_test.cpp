// The string table is complete in both languages and the lookup falls back and formats as the
// pages rely on.
#include "ui/i18n/i18n.h"

#include <gtest/gtest.h>

#include <set>

namespace zovik::ui {
namespace {

// A duplicate key fails the test by name but does not stop the scan. The set holds views, so the
// key text must outlive it.
std::set<std::string_view> keys_of(const std::vector<StringRow>& rows) {
    std::set<std::string_view> keys;
    for (const auto& row : rows) EXPECT_TRUE(keys.insert(row.key).second) << "twice: " << row.key;
    return keys;
}

TEST(StringTable, EveryKeyHasBothLanguagesWithTheSamePlaceholders) {
    const auto en = keys_of(english_strings());
    const auto ar = keys_of(arabic_strings());
    // Equality covers both directions, so walking the English rows below reaches every Arabic key
    // as well. The minimum count catches what equality cannot, such as two empty tables.
    EXPECT_EQ(en, ar);
    EXPECT_GE(en.size(), 127u);
    for (const auto& row : english_strings()) {
        ASSERT_FALSE(row.text.empty()) << row.key;
        const std::string arabic = t("ar", row.key);
        // An unknown key comes back as its own text, so a result equal to the key means that the
        // row is missing.
        EXPECT_NE(arabic, std::string(row.key)) << row.key;
        auto en_names = placeholders(row.text);
        auto ar_names = placeholders(arabic);
        // Word order differs between languages, so the names are compared sorted rather than in
        // order of appearance.
        std::sort(en_names.begin(), en_names.end());
        std::sort(ar_names.begin(), ar_names.end());
        EXPECT_EQ(en_names, ar_names) << row.key << ": " << arabic;
    }
    // Every key is a known page prefix, a dot and a lower-case name.
    for (const auto& key : en) {
        // "logs.tg_token" splits into "logs" and "tg_token". Only the first dot separates, so a
        // second one fails the character check.
        const auto dot = key.find('.');
        ASSERT_NE(dot, std::string_view::npos) << key;
        static const std::set<std::string_view> prefixes = {"nav", "header", "dash",    "set",
                                                            "rep", "logs",   "contact", "help"};
        EXPECT_TRUE(prefixes.count(key.substr(0, dot))) << key;
        for (char c : key.substr(dot + 1))
            EXPECT_TRUE(std::islower(c) || std::isdigit(c) || c == '_') << key;
    }
}

TEST(StringTable, TheCodesOfTheTelegramSenderHaveTheirRows) {
    for (const char* code :
         {"tg_phone", "tg_token", "tg_chat", "tg_empty", "tg_timeout", "tg_fail"}) {
        // The key is put together at run time here, so a missing row would show up as the raw key.
        const std::string key = std::string("logs.") + code;
        EXPECT_NE(t("en", key), key);
    }
    EXPECT_EQ(t("en", "logs.tg_token"), t("en", "contact.fetch_tg_token"));
    EXPECT_EQ(t("ar", "nav.contacts"), "سجل الهاتف");
}

// The cases accept any name that begins with "ar" in either letter case. Everything else gives
// English, including the empty name, a lone "a" and a leading space.
TEST(Lookup, LanguageChoice) {
    const struct {
        const char* lang;
        const char* code;
    } cases[] = {{"ar", "ar"}, {"AR", "ar"}, {"Arabic", "ar"}, {"ar-EG", "ar"}, {"en", "en"},
                 {"", "en"},   {"a", "en"},  {"fr", "en"},     {" ar", "en"}};
    for (const auto& c : cases) {
        EXPECT_EQ(language_code(c.lang), c.code) << "'" << c.lang << "'";
        // Passes the raw name to t() to show that lookups make the same choice as language_code().
        EXPECT_EQ(t(c.lang, "nav.dashboard"), std::string(c.code) == "ar" ? "الرئيسية" : "Home");
    }
}

// One missing argument leaves all fields unfilled: "logs.showing" keeps {count} although count is
// given. Surplus arguments are ignored. Inserted values are not scanned again, so images =
// "{pdfs}" stays literal even with pdfs = 2.
TEST(Lookup, FallsBackToTheKeyAndFormatsAllOrNothing) {
    const struct {
        const char* lang;
        const char* key;
        TextArgs args;
        const char* expected;
    } cases[] = {
        {"en", "no.such_key", {}, "no.such_key"},
        {"ar", "no.such_key", {{"port", "1"}}, "no.such_key"},
        {"en", "dash.scp_on", {}, "DICOM Gateway: listening on port {port}"},
        {"en", "dash.scp_on", {{"port", "5104"}}, "DICOM Gateway: listening on port 5104"},
        {"ar", "dash.scp_on", {{"port", "5104"}}, "بوابة DICOM: تعمل على المنفذ 5104"},
        {"en", "logs.showing", {{"count", "3"}}, "Showing {count} job(s) from {start} to {end}."},
        {"en",
         "logs.showing",
         {{"count", "3"}, {"start", "2026-01-01"}, {"end", "2026-01-31"}},
         "Showing 3 job(s) from 2026-01-01 to 2026-01-31."},
        {"en", "logs.tg_fail", {{"bot", "zovik_bot"}}, "Telegram send failed."},
        {"en",
         "dash.files_saved",
         {{"images", "{pdfs}"}, {"pdfs", "2"}},
         "Saved files — images: {pdfs} · PDFs: 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(t(c.lang, c.key, c.args), c.expected) << c.key;
}

// A single bad field or stray brace keeps the whole text, even where {a} could be filled. Doubled
// braces are an escape and do not block filling: "{{a}} {a}" gives "{a} 1".
TEST(Lookup, MalformedPlaceholdersLeaveTheTextAsWritten) {
    const TextArgs args = {{"a", "1"}, {"b", "2"}};
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"{a} and {b}", "1 and 2"}, {"{a} and {c}", "{a} and {c}"}, {"{a} {}", "{a} {}"},
        {"{a} {0}", "{a} {0}"},     {"{a} {b", "{a} {b"},           {"{a} } b", "{a} } b"},
        {"{a} {x y}", "{a} {x y}"}, {"{{a}} {a}", "{a} 1"},         {"no fields", "no fields"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_named(c.text, args), c.expected) << c.text;
    // A repeated name is listed once, at its first position.
    EXPECT_EQ(placeholders("{a} and {b} and {a}"), (std::vector<std::string>{"a", "b"}));
    // The row asks for id, so an argument called idx fills nothing.
    EXPECT_EQ(t("en", "contact.edit", {{"idx", "4"}}), "Edit contact #{id}");
}

}  // namespace
}  // namespace zovik::ui
