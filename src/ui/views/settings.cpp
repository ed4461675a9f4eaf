#include "ui/views/settings.h"

#include "records/printer.h"
#include "senders/wa_ipc.h"
#include "ui/views/whatsapp_link.h"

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
    if (!hooks.query_status)
        hooks.query_status = [](double seconds) {
            return query_status(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
        };
    if (!hooks.start_whatsapp_for_qr)
        hooks.start_whatsapp_for_qr = [](const Json& settings) {
            return panel_whatsapp().start_whatsapp_for_qr(settings);
        };
    if (!hooks.own_sender_logged_in)
        hooks.own_sender_logged_in = [] { return panel_whatsapp().own_logged_in(); };
    if (!hooks.gateway_running) hooks.gateway_running = [&s] { return s.gateway_running(); };
    view_ = new SettingsView(s.config, std::move(hooks), this);
    connect(view_, &SettingsView::notify, this, [this](const QString& message) {
        window().show_snack(message, SETTINGS_SNACK_COLOUR);
    });
}

PageModel* build_settings(PageContext context) { return new SettingsModel(context); }

}  // namespace zovik::ui
