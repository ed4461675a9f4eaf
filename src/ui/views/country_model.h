#pragma once
// The phone book's country picker: every country of the phone table in its order, shown in the
// panel's language, narrowed by a search over both languages' names and the dial codes.
#include <QAbstractListModel>
#include <QString>
#include <string>
#include <vector>

namespace zovik::ui {

class CountryListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)

  public:
    enum Role { IsoRole = Qt::UserRole + 1, LabelRole, FlagRole, DialRole, NameRole };

    explicit CountryListModel(std::string lang = "en", QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString filter() const { return filter_; }
    // Empty text shows every country; text with digits (a leading "+" allowed) matches dial codes
    // that begin with them; other text matches the English or Arabic name, ignoring letter case.
    void setFilter(const QString& text);
    void setLanguage(const std::string& lang);

    // Row of a country among the rows shown, or -1.
    Q_INVOKABLE int rowOf(const QString& iso) const;
    Q_INVOKABLE QString isoAt(int row) const;
    // ISO codes of the rows shown, in table order.
    std::vector<std::string> shown_isos() const;

  signals:
    void filterChanged();

  private:
    void rebuild();

    std::string lang_;
    QString filter_;
    std::vector<std::size_t> rows_;  // indexes into COUNTRIES
};

}  // namespace zovik::ui
