/*
 * Turns a job's delivery progress into JSON text and back, and keeps its list of failure reasons
 * free of blanks and repeats. What parse reads is what dump wrote, under the same six keys, so a
 * key renamed in one must be renamed in the other.
 */
#include "records/delivery_state.h"

#include <algorithm>

#include "runtime/config.h"

namespace zovik {

bool DeliveryState::is_done(const std::string& step) const {
    return std::find(done.begin(), done.end(), step) != done.end();
}

void DeliveryState::add_reason(const std::string& reason) {
    if (!reason.empty() && std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
        reasons.push_back(reason);
}

std::string DeliveryState::reasons_text() const {
    std::string out;
    for (const std::string& r : reasons) out += (out.empty() ? "" : "; ") + r;
    return out;
}

DeliveryState DeliveryState::parse(const std::string& text) {
    DeliveryState s;
    if (text.empty()) return s;
    // With exceptions off, malformed text gives a discarded value, which is no object, so it ends
    // in the same blank state as empty text.
    const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return s;
    // A missing key or a value of another type reads as 0, so one bad field does not cost the
    // others.
    const auto integer = [&](const char* key) {
        const auto it = j.find(key);
        return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
    };
    const auto strings = [&](const char* key) {
        std::vector<std::string> out;
        const auto it = j.find(key);
        if (it != j.end() && it->is_array())
            for (const Json& v : *it)
                if (v.is_string()) out.push_back(v.get<std::string>());
        return out;
    };
    s.runs = integer("runs");
    s.errors = integer("errors");
    s.recipients = integer("recipients");
    s.done = strings("done");
    s.reasons = strings("reasons");
    const auto sending = j.find("sending");
    if (sending != j.end() && sending->is_string()) s.sending = sending->get<std::string>();
    return s;
}

std::string DeliveryState::dump() const {
    const Json j{{"runs", runs},
                 {"done", done},
                 {"sending", sending},
                 {"errors", errors},
                 {"recipients", recipients},
                 {"reasons", reasons}};
    // Invalid UTF-8 in a reason is replaced; the default handler would throw instead.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zovik
