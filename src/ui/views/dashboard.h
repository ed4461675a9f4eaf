#pragma once
// The Home page: whether the gateway listens for DICOM, whether WhatsApp is linked, how many
// output files exist and what today's jobs amounted to. It only reads; it refreshes when built,
// when Refresh is pressed and every few seconds while it is shown. The probe (port, the
// gateway's answer through its request files) runs on a worker thread.
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <atomic>
#include <chrono>
#include <memory>

#include "ui/views/page.h"

namespace zovik::ui {

inline constexpr const char* DASHBOARD_QML = "views/DashboardPage.qml";

class DashboardModel : public PageModel {
    Q_OBJECT
    Q_PROPERTY(QString appName READ app_name CONSTANT)
    Q_PROPERTY(QString versionLine READ version_line CONSTANT)
    Q_PROPERTY(QString logoSource READ logo_source CONSTANT)
    Q_PROPERTY(QString refreshLabel READ refresh_label CONSTANT)
    Q_PROPERTY(QString statusHeading READ status_heading CONSTANT)
    Q_PROPERTY(QString todayHeading READ today_heading CONSTANT)
    Q_PROPERTY(QString scpText READ scp_text NOTIFY refreshed)
    Q_PROPERTY(bool scpGood READ scp_good NOTIFY refreshed)
    Q_PROPERTY(QString waText READ wa_text NOTIFY refreshed)
    Q_PROPERTY(bool waGood READ wa_good NOTIFY refreshed)
    Q_PROPERTY(bool waBusy READ wa_busy NOTIFY refreshed)
    Q_PROPERTY(QString filesText READ files_text NOTIFY refreshed)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY refreshed)
    Q_PROPERTY(QStringList problems READ problems NOTIFY refreshed)

  public:
    explicit DashboardModel(PageContext context, QObject* parent = nullptr);
    ~DashboardModel() override;

    // Recount and refill everything the page shows; the chips follow when the probe is back.
    Q_INVOKABLE void refresh();

    // How often the shown page looks again, and how long the gateway has to answer.
    static constexpr std::chrono::milliseconds kRepeat{3000};
    static constexpr std::chrono::milliseconds kGatewayAnswer{1500};

    QString app_name() const;
    QString version_line() const;
    QString logo_source() const;
    QString refresh_label() const { return text("dash.refresh"); }
    QString status_heading() const { return text("dash.status"); }
    QString today_heading() const { return text("dash.today"); }
    QString scp_text() const { return scp_text_; }
    bool scp_good() const { return status_.scp_port_open; }
    QString wa_text() const { return wa_text_; }
    bool wa_good() const {
        return probed_ && status_.whatsapp_session_exists &&
               (status_.whatsapp_state.empty() || status_.whatsapp_state == "linked");
    }
    // The session is on its way (starting, or restarting after a crash): neither good nor a
    // step for the operator yet.
    bool wa_busy() const {
        return probed_ &&
               (status_.whatsapp_state == "starting" || status_.whatsapp_state == "crashed");
    }
    QString files_text() const { return files_text_; }
    // Five cards in order: {"icon", "value", "title"} each.
    QVariantList cards() const { return cards_; }
    // The problems with the panel's files, in the page's language.
    QStringList problems() const { return problems_; }

  signals:
    void refreshed();

  private:
    void start_probe();
    void apply(const ServiceStatus& status);

    QTimer repeat_;
    bool probing_ = false;
    bool probed_ = false;  // the WhatsApp chip has an answer
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    ServiceStatus status_;
    QString scp_text_, wa_text_, files_text_;
    QVariantList cards_;
    QStringList problems_;
};

PageModel* build_dashboard(PageContext context);

}  // namespace zovik::ui
