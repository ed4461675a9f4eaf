#include "ui/views/settings.h"

#include "records/printer.h"

namespace zovik::ui {

SettingsModel::SettingsModel(PageContext context, SettingsHooks hooks, QObject* parent)
    : PageModel(context, parent) {
    const std::string lang = this->lang().toStdString();
    hooks.t = [lang](const std::string& key) { return t(lang, key); };
    AppState& s = state();
    hooks.reload_chrome = [&s] {
        if (s.reload_chrome) s.reload_chrome();
    };
    if (!hooks.list_printers) hooks.list_printers = [] { return list_printers(); };
    view_ = new SettingsView(s.config, std::move(hooks), this);
    connect(view_, &SettingsView::notify, this, [this](const QString& message) {
        window().show_snack(message, SETTINGS_SNACK_COLOUR);
    });
}

PageModel* build_settings(PageContext context) { return new SettingsModel(context); }

}  // namespace zovik::ui
