#pragma once
// The panel's fixed, ordered page list: a page's position is its index in the navigation rail.
#include <QUrl>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ui/views/page.h"

namespace zovik::ui {

struct PageSpec {
    const char* name;           // page name, as --page and navigation requests give it
    const char* label_key;      // rail label in the string table
    const char* icon;           // Material icon, unselected
    const char* selected_icon;  // Material icon, selected
    const char* qml;            // the page's QML file in the panel's QML module
    std::function<PageModel*(PageContext)> build;
};

const std::vector<PageSpec>& page_list();

// Page name (lower case) -> index.
const std::map<std::string, int, std::less<>>& _PAGE_INDEX();
// The index of `name` after trimming and lower-casing; 0 (the dashboard) when unknown.
int page_index(std::string_view name);
// The first page: ZOVIK_UI_PAGE, trimmed and lower-cased ("dashboard" when unset or empty).
int _initial_page_index();

}  // namespace zovik::ui
