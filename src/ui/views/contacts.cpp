/*
 * Wraps a ContactsView in a page model and forwards its notices to the window's snack bar.
 */
#include "ui/views/contacts.h"

namespace zovik::ui {

ContactsModel::ContactsModel(PageContext context, ContactsHooks hooks, QObject* parent)
    : PageModel(context, parent) {
    const std::string lang = this->lang().toStdString();
    // Replaces a lookup passed in by the caller; the copied language stays fixed for this model's
    // life.
    hooks.t = [lang](const std::string& key) { return t(lang, key); };
    AppState& s = state();
    view_ = new ContactsView(s.config, s.contacts ? &*s.contacts : nullptr, std::move(hooks), this);
    connect(view_, &ContactsView::notify, this, [this](const QString& message, bool error) {
        window().show_snack(message, error ? SNACK_FAILURE_COLOUR : "");
    });
}

PageModel* build_contacts(PageContext context) { return new ContactsModel(context); }

}  // namespace zovik::ui
