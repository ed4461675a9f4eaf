#pragma once
// The Settings page in the panel: the window's page model around SettingsView, wired to the
// panel's state, strings and snack bars.
#include "ui/views/page.h"
#include "ui/views/settings_view.h"

namespace zovik::ui {

inline constexpr const char* SETTINGS_QML = "views/SettingsPage.qml";
// Snack bars of the Settings page are Material blue 700, for success and failure alike.
inline constexpr const char* SETTINGS_SNACK_COLOUR = "#1976D2";

class SettingsModel : public PageModel {
    Q_OBJECT
    Q_PROPERTY(SettingsView* model READ model CONSTANT)

  public:
    explicit SettingsModel(PageContext context, SettingsHooks extra = {},
                           QObject* parent = nullptr);
    SettingsView* model() { return view_; }

  private:
    SettingsView* view_;
};

PageModel* build_settings(PageContext context);

}  // namespace zovik::ui
