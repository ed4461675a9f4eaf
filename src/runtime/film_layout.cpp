/*
 * Turns the text a modality sends about a film into numbers to draw with: tiles, a size in
 * millimetres and a grey level. A display format is normalised, split at its backslash into a kind
 * and a list, and the list becomes the counts behind a layout's totals and tiles. The Layout
 * methods rely on the shape the parser checked: two counts for standard, at least one for row and
 * col. Size and density answer unknown text with a default instead of failing.
 */
#include "runtime/film_layout.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <numeric>

namespace zovik::film {

namespace {

std::string upper_trimmed(std::string_view s) {
    // DICOM pads text to an even length with a space or a NUL, so both are cut from either end;
    // blanks inside the text stay.
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
    std::string out(s.substr(b, e - b));
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// "2,3,1" as whole numbers of at least 1; nothing when a part is empty, not a number or too big.
std::optional<std::vector<int>> counts_of(std::string_view list) {
    std::vector<int> counts;
    std::size_t start = 0;
    // The test is <= so that a list ending in a comma gets one more, empty part: "2," has size 2
    // and reaches start 2, and is refused below instead of read as one count.
    while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        const std::string_view part =
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                               : comma - start);
        std::string digits;
        for (char c : part) {
            if (c == ' ') continue;
            if (c < '0' || c > '9') return std::nullopt;
            digits.push_back(c);
        }
        // Three digits at most keep stoi from throwing, and the largest standard product, 999 *
        // 999, fits an int.
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        const int n = std::stoi(digits);
        if (n < 1) return std::nullopt;
        counts.push_back(n);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (counts.empty()) return std::nullopt;
    return counts;
}

bool fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return false;
}

}  // namespace

int Layout::image_count() const {
    if (kind == Kind::standard) return counts.at(0) * counts.at(1);
    return std::accumulate(counts.begin(), counts.end(), 0);
}

std::string Layout::text() const {
    std::string out = kind == Kind::standard ? "STANDARD\\" : kind == Kind::row ? "ROW\\" : "COL\\";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(counts[i]);
    }
    return out;
}

std::vector<Layout::Tile> Layout::tiles() const {
    std::vector<Tile> out;
    if (kind == Kind::standard) {
        const int columns = counts.at(0), rows = counts.at(1);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                out.push_back({double(c) / columns, double(r) / rows, 1.0 / columns, 1.0 / rows});
        return out;
    }
    // The lines share the film evenly, and the images of a line share that strip evenly. ROW\1,2
    // gives one tile 1 wide and 0.5 high at the top, then two of 0.5 by 0.5 at y 0.5; COL swaps
    // the axes.
    const int lines = static_cast<int>(counts.size());
    for (int line = 0; line < lines; ++line) {
        const int n = counts[line];
        for (int i = 0; i < n; ++i) {
            if (kind == Kind::row)
                out.push_back({double(i) / n, double(line) / lines, 1.0 / n, 1.0 / lines});
            else
                out.push_back({double(line) / lines, double(i) / n, 1.0 / lines, 1.0 / n});
        }
    }
    return out;
}

int Layout::columns_across() const {
    if (kind == Kind::standard) return counts.at(0);
    if (kind == Kind::row) return *std::max_element(counts.begin(), counts.end());
    return static_cast<int>(counts.size());
}

int Layout::rows_down() const {
    if (kind == Kind::standard) return counts.at(1);
    if (kind == Kind::col) return *std::max_element(counts.begin(), counts.end());
    return static_cast<int>(counts.size());
}

std::optional<Layout> parse_image_display_format(std::string_view value, std::string* why) {
    const std::string v = upper_trimmed(value);
    // Padding alone counts as empty too, and gives the default of one image filling the film.
    if (v.empty()) return Layout{};
    const std::size_t slash = v.find('\\');
    const std::string kind = v.substr(0, slash);
    // Without a backslash the list is empty, which counts_of refuses, so a bare STANDARD fails
    // with the message about its counts.
    const std::string rest = slash == std::string::npos ? "" : v.substr(slash + 1);
    Layout layout;
    if (kind == "STANDARD") {
        layout.kind = Layout::Kind::standard;
    } else if (kind == "ROW") {
        layout.kind = Layout::Kind::row;
    } else if (kind == "COL") {
        layout.kind = Layout::Kind::col;
    } else if (kind == "SLIDE" || kind == "SUPERSLIDE" || kind == "CUSTOM") {
        fail(why, "the gateway lays out STANDARD, ROW and COL formats only");
        return std::nullopt;
    } else {
        fail(why, "not an image display format");
        return std::nullopt;
    }
    const auto counts = counts_of(rest);
    if (!counts || (layout.kind == Layout::Kind::standard && counts->size() != 2)) {
        fail(why, layout.kind == Layout::Kind::standard
                      ? "STANDARD needs columns and rows, as in STANDARD\\2,2"
                      : "the number of images of each line is missing or not a whole number");
        return std::nullopt;
    }
    layout.counts = *counts;
    // Exactly the limit passes: STANDARD\8,8 is 64 images, while STANDARD\9,8 makes 72 and is
    // refused.
    if (layout.image_count() > kMaxImageBoxes) {
        fail(why, "more than " + std::to_string(kMaxImageBoxes) + " images on one film");
        return std::nullopt;
    }
    return layout;
}

FilmSize film_size(std::string_view film_size_id) {
    struct Known {
        const char* id;
        double width_mm, height_mm;
    };
    constexpr double in = 25.4;
    static constexpr std::array<Known, 13> sizes{{
        {"8INX10IN", 8 * in, 10 * in},
        {"8_5INX11IN", 8.5 * in, 11 * in},
        {"10INX12IN", 10 * in, 12 * in},
        {"10INX14IN", 10 * in, 14 * in},
        {"11INX14IN", 11 * in, 14 * in},
        {"11INX17IN", 11 * in, 17 * in},
        {"14INX14IN", 14 * in, 14 * in},
        {"14INX17IN", 14 * in, 17 * in},
        {"24CMX24CM", 240, 240},
        {"24CMX30CM", 240, 300},
        {"A4", 210, 297},
        {"A3", 297, 420},
        {"35CMX43CM", 350, 430},
    }};
    const std::string id = upper_trimmed(film_size_id);
    for (const Known& k : sizes)
        if (id == k.id) return {k.width_mm, k.height_mm, true};
    // The default size comes with known set to false, so a caller can tell it from a real
    // 8INX10IN.
    return {8 * in, 10 * in, false};
}

std::uint8_t density_grey(std::string_view density, std::uint8_t fallback) {
    const std::string d = upper_trimmed(density);
    if (d == "BLACK") return 0;
    if (d == "WHITE") return 255;
    // Five digits at most keep stoi in range; a sign or a decimal point also leads to the
    // fallback.
    if (d.empty() || d.size() > 5 ||
        !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fallback;
    // Hundredths of an optical density: the share of light that comes through is 10^-OD.
    const double od = std::stoi(d) / 100.0;
    // 150 is 1.50 OD: 10^-1.5 is about 0.0316, which times 255 rounds to 8. od is never negative
    // here, so the result stays within 0 to 255 and fits the cast.
    return static_cast<std::uint8_t>(std::lround(255.0 * std::pow(10.0, -od)));
}

}  // namespace zovik::film
