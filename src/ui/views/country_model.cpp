/*
 * Keeps the picker as indexes into the fixed COUNTRIES table, so a search rewrites the indexes and
 * leaves the country records alone. A new filter text goes through rebuild(), which refills rows_
 * inside a model reset; data(), rowOf() and isoAt() then translate between shown rows and table
 * entries. A row number therefore holds only until the next filter change, while an ISO code stays
 * usable across them.
 */
#include "ui/views/country_model.h"

#include "records/phone.h"
#include "runtime/text.h"

namespace zovik::ui {

CountryListModel::CountryListModel(std::string lang, QObject* parent)
    : QAbstractListModel(parent), lang_(std::move(lang)) {
    rebuild();
}

// The list is flat: a valid parent is itself a row and has no children, so the answer for it is 0.
int CountryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant CountryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const Country& c = COUNTRIES[rows_[static_cast<std::size_t>(index.row())]];
    auto q = [](std::string_view s) {
        return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
    };
    switch (role) {
        case IsoRole:
            return q(c.iso2);
        case Qt::DisplayRole:
        case LabelRole:
            return QString::fromStdString(c.label(lang_));
        case FlagRole:
            return QString::fromStdString(c.flag());
        case DialRole:
            return q(c.dial);
        case NameRole:
            // Matches on the prefix, so a regional tag such as "ar-EG" also gets the Arabic name;
            // other languages get the English one.
            return lang_.rfind("ar", 0) == 0 ? q(c.name_ar) : q(c.name_en);
        default:
            return {};
    }
}

QHash<int, QByteArray> CountryListModel::roleNames() const {
    return {{IsoRole, "iso"},   {LabelRole, "label"}, {FlagRole, "flag"},
            {DialRole, "dial"}, {NameRole, "name"},   {Qt::DisplayRole, "display"}};
}

void CountryListModel::setFilter(const QString& text) {
    // Setting the same text again must not reset the model, which would make an attached view drop
    // its selection and scroll position.
    if (text == filter_) return;
    filter_ = text;
    rebuild();
    emit filterChanged();
}

void CountryListModel::setLanguage(const std::string& lang) {
    lang_ = lang;
    // The language changes what the rows say, not which rows are shown, so the views are told to
    // reread the data and keep their place.
    emit dataChanged(index(0), index(rowCount() - 1));
}

void CountryListModel::rebuild() {
    beginResetModel();
    rows_.clear();
    const QString query = filter_.trimmed();
    // Digits of any script count as digits of a dial code.
    const std::string ascii = text::trim(query.toStdString());
    std::string digits;
    bool numeric = !ascii.empty();
    for (const char32_t cp : text::decode(ascii)) {
        if (cp == U'+' && digits.empty()) continue;
        if (const int d = text::digit_value(cp); d >= 0) {
            digits += static_cast<char>('0' + d);
        } else if (cp != U' ') {
            numeric = false;
            break;
        }
    }
    // A lone "+" leaves no digits and is searched as a name. "+20" gives the digits "20", while
    // "20a" stops the scan and is also searched as a name.
    numeric = numeric && !digits.empty();
    for (std::size_t i = 0; i < COUNTRIES.size(); ++i) {
        const Country& c = COUNTRIES[i];
        bool keep = query.isEmpty();
        // rfind from position 0 tests the beginning only: "2" keeps a code 20 or 212 but not 32.
        if (!keep && numeric) keep = c.dial.rfind(digits, 0) == 0;
        if (!keep && !numeric) {
            const auto en =
                QString::fromUtf8(c.name_en.data(), static_cast<qsizetype>(c.name_en.size()));
            const auto ar =
                QString::fromUtf8(c.name_ar.data(), static_cast<qsizetype>(c.name_ar.size()));
            keep =
                en.contains(query, Qt::CaseInsensitive) || ar.contains(query, Qt::CaseInsensitive);
        }
        if (keep) rows_.push_back(i);
    }
    endResetModel();
}

// A country hidden by the current filter gives -1, the same as an unknown code. Lower-case input
// is accepted.
int CountryListModel::rowOf(const QString& iso) const {
    const std::string code = iso.toUpper().toStdString();
    for (std::size_t r = 0; r < rows_.size(); ++r)
        if (COUNTRIES[rows_[r]].iso2 == code) return static_cast<int>(r);
    return -1;
}

QString CountryListModel::isoAt(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    const auto iso = COUNTRIES[rows_[static_cast<std::size_t>(row)]].iso2;
    return QString::fromUtf8(iso.data(), static_cast<qsizetype>(iso.size()));
}

std::vector<std::string> CountryListModel::shown_isos() const {
    std::vector<std::string> out;
    for (const auto i : rows_) out.emplace_back(COUNTRIES[i].iso2);
    return out;
}

}  // namespace zovik::ui
