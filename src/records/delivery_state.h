#pragma once
// The progress of one job's delivery, kept in its row (`delivery_state`, a small JSON object) so
// that a restart resumes a job where it stopped: the steps done, the step whose send had started
// (its outcome unknown after a crash) and how many runs of the gateway took the job up.
#include <string>
#include <vector>

namespace zovik {

struct DeliveryState {
    int runs = 0;                      // delivery runs that took the job up
    std::vector<std::string> done;     // steps whose outcome is written on the row
    std::string sending;               // the step whose send had started, if any
    int errors = 0;                    // steps that reached nobody although they were tried
    int recipients = 0;                // contacts the steps had for the files
    std::vector<std::string> reasons;  // why sends failed, once each

    bool is_done(const std::string& step) const;
    void add_reason(const std::string& reason);
    // The reasons in one line, "; " between them.
    std::string reasons_text() const;

    // An empty or unreadable text is a job nothing happened to yet.
    static DeliveryState parse(const std::string& text);
    std::string dump() const;
};

}  // namespace zovik
