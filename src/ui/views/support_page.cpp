/*
 * Exposes the support details and manual to the page and forwards its buttons to SupportActions.
 */
#include "ui/views/support_page.h"

#include <QVariantMap>

#include "runtime/constants.h"

namespace zovik::ui {

// Language and manual text are read once, here, and both properties are CONSTANT, so a language
// change needs a new model.
SupportPageModel::SupportPageModel(PageContext context, QObject* parent)
    : PageModel(context, parent), actions_(paths().APP_ROOT, context.state.language()) {
    const std::string manual = views::_manual_text(paths().APP_ROOT, context.state.language());
    manual_ = manual.empty() ? text("help.manual_missing") : QString::fromStdString(manual);
}

void SupportPageModel::openWebsite() { actions_.open_url(SUPPORT_WEBSITE); }

void SupportPageModel::openLogFolder() { actions_.open_folder(paths().LOG_DIR); }

void SupportPageModel::openDataFolder() { actions_.open_folder(paths().DATA_DIR); }

QVariantList SupportPageModel::info() const {
    QVariantList out;
    for (const auto& [key, value] : views::support_info())
        out << QVariantMap{{"label", text(key)}, {"value", QString::fromStdString(value)}};
    return out;
}

// The model is created without a QObject parent, so the caller must take ownership.
PageModel* build_support(PageContext context) { return new SupportPageModel(context); }

}  // namespace zovik::ui
