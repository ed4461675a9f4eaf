/*
 * Gives pages their text lookup in a language copied from the state at construction, so a later
 * change of language does not reach a page that already exists.
 */
#include "ui/views/page.h"

namespace zovik::ui {

PageModel::PageModel(PageContext context, QObject* parent)
    : QObject(parent), context_(context), lang_(QString::fromStdString(context.state.language())) {}

bool PageModel::rtl() const { return is_rtl(lang_.toStdString()); }

QString PageModel::tr_key(const QString& key) const { return text(key.toStdString()); }

QString PageModel::text(std::string_view key, const TextArgs& args) const {
    return QString::fromStdString(t(lang_.toStdString(), key, args));
}

}  // namespace zovik::ui
