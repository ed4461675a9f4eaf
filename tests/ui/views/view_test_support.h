#pragma once
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ui/views/translate.h"

namespace zovik::test {

// Runs the event loop until `done` holds or the limit passes.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QCoreApplication::processEvents();
    return done();
}

// A string lookup that answers with the key in brackets, so a test sees which string was used.
inline ui::Translate bracket_keys() {
    return [](const std::string& key) {
        static const std::map<std::string, std::string> placeholders{
            {"contact.edit", "[contact.edit {id}]"},
            {"contact.fetch_tg_ok", "[Chat ID {id}]"},
            {"contact.linked_by", "[Linked by {who}]"}};
        const auto it = placeholders.find(key);
        return it != placeholders.end() ? it->second : "[" + key + "]";
    };
}

// Every notice a view model shows, in order.
struct Notices {
    std::vector<std::pair<std::string, bool>> seen;
    std::string last() const { return seen.empty() ? "" : seen.back().first; }
    bool last_error() const { return !seen.empty() && seen.back().second; }
};

}  // namespace zovik::test
