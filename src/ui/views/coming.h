#pragma once
// The page shown for a page of the rail whose own unit has not landed yet: its title and a plain
// note that it is coming. It does nothing and pretends nothing.
#include "ui/views/page.h"

namespace zovik::ui {

inline constexpr const char* COMING_QML = "views/ComingPage.qml";

class ComingModel : public PageModel {
    Q_OBJECT
    Q_PROPERTY(QString note READ note CONSTANT)

  public:
    using PageModel::PageModel;
    QString note() const { return text("dash.coming"); }
};

PageModel* build_coming(PageContext context);

}  // namespace zovik::ui
