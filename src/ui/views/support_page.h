#pragma once
// The Support page's Qt side: what the product is, its version and build, the support details,
// the openers and the manual's text in the page's language.
#include <QString>
#include <QVariantList>

#include "ui/views/page.h"
#include "ui/views/support_model.h"

namespace zovik::ui {

inline constexpr const char* SUPPORT_QML = "views/SupportPage.qml";

class SupportPageModel : public PageModel {
    Q_OBJECT
    Q_PROPERTY(QVariantList info READ info CONSTANT)
    Q_PROPERTY(QString manualText READ manual_text CONSTANT)

  public:
    explicit SupportPageModel(PageContext context, QObject* parent = nullptr);

    Q_INVOKABLE void mailSupport() { actions_.mail_support(); }
    Q_INVOKABLE void openWebsite();
    Q_INVOKABLE void openManual() { actions_.open_manual(); }
    Q_INVOKABLE void openLogFolder();
    Q_INVOKABLE void openDataFolder();

    QVariantList info() const;
    QString manual_text() const { return manual_; }

  private:
    views::SupportActions actions_;
    QString manual_;
};

PageModel* build_support(PageContext context);

}  // namespace zovik::ui
