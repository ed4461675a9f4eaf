/*
 * Holds the table of pages and turns page names into positions in it. The name index is derived
 * from the table on first use, so a page is added in one place only.
 */
#include "ui/views/pages.h"

#include "platform/env.h"
#include "runtime/text.h"
#include "ui/views/contacts.h"
#include "ui/views/dashboard.h"
#include "ui/views/logs_page.h"
#include "ui/views/reports_page.h"
#include "ui/views/settings.h"
#include "ui/views/support_page.h"

namespace zovik::ui {

// One line per page; a page's own unit provides its builder and QML file.
const std::vector<PageSpec>& page_list() {
    // Order matters: the position is the page's index, and page_index() falls back to 0, so the
    // dashboard has to stay first.
    static const std::vector<PageSpec> pages = {
        {"dashboard", "nav.dashboard", "dashboard_outlined", "dashboard", DASHBOARD_QML, build_dashboard},
        {"settings", "nav.settings", "settings_outlined", "settings", SETTINGS_QML, build_settings},
        {"contacts", "nav.contacts", "contacts_outlined", "contacts", CONTACTS_QML, build_contacts},
        {"logs", "nav.logs", "receipt_long_outlined", "receipt_long", LOGS_QML, build_logs},
        {"reports", "nav.reports", "insert_chart_outlined", "insert_chart", REPORTS_QML, build_reports},
        {"support", "nav.support", "help_outline", "help", SUPPORT_QML, build_support},
    };
    return pages;
}

const std::map<std::string, int, std::less<>>& _PAGE_INDEX() {
    static const auto index = [] {
        std::map<std::string, int, std::less<>> m;
        const auto& pages = page_list();
        // emplace keeps the first entry when a name occurs twice.
        for (std::size_t i = 0; i < pages.size(); ++i)
            m.emplace(pages[i].name, static_cast<int>(i));
        return m;
    }();
    return index;
}

int page_index(std::string_view name) {
    // The map's keys are lower case, so " Logs " becomes "logs" and gives 3.
    const std::string key = text::to_lower(text::trim(name));
    auto it = _PAGE_INDEX().find(key);
    return it == _PAGE_INDEX().end() ? 0 : it->second;
}

int _initial_page_index() {
    const std::string wanted = text::trim(platform::get_env("ZOVIK_UI_PAGE").value_or(""));
    // Trimming came first, so a value of blanks alone also counts as empty.
    return page_index(wanted.empty() ? "dashboard" : wanted);
}

}  // namespace zovik::ui
