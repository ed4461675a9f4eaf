#pragma once
// The Phone book page in the panel: the window's page model around ContactsView, wired to the
// panel's state, strings and snack bars.
#include "ui/views/contacts_view.h"
#include "ui/views/page.h"

namespace zovik::ui {

inline constexpr const char* CONTACTS_QML = "views/ContactsPage.qml";

class ContactsModel : public PageModel {
    Q_OBJECT
    Q_PROPERTY(ContactsView* model READ model CONSTANT)

  public:
    explicit ContactsModel(PageContext context, ContactsHooks extra = {},
                           QObject* parent = nullptr);
    ContactsView* model() { return view_; }

  private:
    ContactsView* view_;
};

PageModel* build_contacts(PageContext context);

}  // namespace zovik::ui
