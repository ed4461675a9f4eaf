#include "ui/views/dashboard.h"

#include <QVariantMap>

#include "runtime/constants.h"
#include "senders/whatsapp_sender.h"
#include "ui/views/brand.h"
#include "ui/views/whatsapp_link.h"

namespace zovik::ui {
namespace {

// Ties a card's title text and icon to the name of the counter that supplies its number.
struct CardSpec {
    const char* title_key;
    const char* counter;
    const char* icon;
};

// The order here is the order of the cards on the page.
constexpr CardSpec CARDS[] = {
    {"dash.prints", "print_count", "print"},     {"dash.jpg", "jpg_saves", "image"},
    {"dash.pdf", "pdf_saves", "picture_as_pdf"}, {"dash.wa", "whatsapp_sends", "chat"},
    {"dash.tg", "telegram_sends", "send"},
};

}  // namespace

DashboardModel::DashboardModel(PageContext context, QObject* parent) : PageModel(context, parent) {
    // The port and folder counts at once (no gateway question), so the page is never empty.
    status_ = state().probe_services();
    refresh();
    repeat_.setInterval(static_cast<int>(kRepeat.count()));
    connect(&repeat_, &QTimer::timeout, this, [this] { refresh(); });
    repeat_.start();
}

DashboardModel::~DashboardModel() { alive_->store(false); }

void DashboardModel::start_probe() {
    if (probing_) return;
    probing_ = true;
    ProbeTargets targets = state().probe_targets(kGatewayAnswer);
    targets.own_sender_logged_in = [] { return panel_whatsapp().own_logged_in(); };
    targets.own_sender_state = [] {
        const auto own = panel_whatsapp().sender();
        return own ? own->state() : std::string();
    };
    auto seen = std::make_shared<ServiceStatus>();
    window().run_in_background([targets, seen] { *seen = probe(targets); },
                               [this, alive = alive_, seen] {
                                   if (!alive->load()) return;
                                   probing_ = false;
                                   probed_ = true;
                                   apply(*seen);
                               });
}

void DashboardModel::apply(const ServiceStatus& status) {
    status_ = status;
    scp_text_ = status_.scp_port_open
                    ? text("dash.scp_on", {{"port", std::to_string(status_.scp_port)}})
                    : text("dash.scp_off");
    // A running session (the gateway's, or the panel's own) says what it is doing; without one
    // the chip tells whether the session folder holds a login.
    if (!probed_)
        wa_text_ = text("dash.wa") + QStringLiteral(": ") + text("dash.checking");
    else if (!status_.whatsapp_state.empty())
        wa_text_ = QString::fromStdString(
            whatsapp_state_text(lang().toStdString(), status_.whatsapp_state));
    else
        wa_text_ = text(status_.whatsapp_session_exists ? "dash.wa_linked" : "dash.wa_not_linked");
    files_text_ = text("dash.files_saved", {{"images", std::to_string(status_.images_count)},
                                            {"pdfs", std::to_string(status_.pdfs_count)}});
    emit refreshed();
}

QString DashboardModel::app_name() const { return QString::fromUtf8(APP_NAME); }

QString DashboardModel::version_line() const {
    // A right-to-left mark first, so an Arabic line reads from the right although it starts
    // with the Latin version.
    const QString mark = rtl() ? QString(QChar(0x200F)) : QString();
    return mark +
           QStringLiteral("v%1 · %2").arg(QString::fromUtf8(APP_VERSION), text("dash.overview"));
}

QString DashboardModel::logo_source() const { return image_source(get_logo_path()); }

void DashboardModel::refresh() {
    const JobCounters stats = state().today_stats();

    cards_.clear();
    for (const auto& card : CARDS) {
        auto it = stats.find(card.counter);
        cards_.push_back(QVariantMap{
            {"icon", QString::fromUtf8(card.icon)},
            {"value", QString::number(it == stats.end() ? 0 : it->second)},
            {"title", text(card.title_key)},
        });
    }

    problems_.clear();
    for (const auto& problem : state().problems()) problems_ << text(problem.key, problem.args);
    apply(status_);
    start_probe();
}

PageModel* build_dashboard(PageContext context) { return new DashboardModel(context); }

}  // namespace zovik::ui
