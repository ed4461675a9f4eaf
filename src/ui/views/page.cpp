#include "ui/views/page.h"

#include <QVariantMap>

namespace zovik::ui {

QVariantList parts_list(const views::LineParts& parts) {
    QVariantList out;
    for (const views::LinePart& p : parts)
        out << QVariantMap{
            {"text", QString::fromStdString(p.text)}, {"value", p.value}, {"gap", p.gap}};
    return out;
}

PageModel::PageModel(PageContext context, QObject* parent)
    : QObject(parent), context_(context), lang_(QString::fromStdString(context.state.language())) {}

bool PageModel::rtl() const { return is_rtl(lang_.toStdString()); }

QString PageModel::tr_key(const QString& key) const { return text(key.toStdString()); }

QString PageModel::text(std::string_view key, const TextArgs& args) const {
    return QString::fromStdString(t(lang_.toStdString(), key, args));
}

}  // namespace zovik::ui
