#pragma once
// How the panel words a stored job: the status as a word of the page's language, the stored UTC
// time as local time, and text of unknown direction isolated so that a name or a number never
// reorders the words around it.
#include <string>

#include "records/jobs_db.h"
#include "ui/views/translate.h"

namespace zovik::views {

// The string-table key of a stored status ("logs.status_sent"); "" for a status it has no word
// for.
std::string status_key(const std::string& status);
// The status word in the lookup's language; the stored text itself when the table has none.
std::string status_word(const std::string& status, const Translate& t);
// A failed job: every status containing "fail", and "error".
bool is_failed_status(const std::string& status);

// A stored UTC time ("2026-03-01T21:30:00+00:00") as local "YYYY-MM-DD HH:MM:SS"; the first 19
// characters unchanged when the text is no such time.
std::string local_time(const std::string& created_at);

// `text` between a first-strong isolate and its pop (U+2068 ... U+2069): names, whose direction
// is their own.
std::string isolate(const std::string& text);
// `text` between a left-to-right isolate and its pop (U+2066 ... U+2069): dates, times and
// numbers, which read left to right on a right-to-left page too.
std::string isolate_ltr(const std::string& text);

}  // namespace zovik::views
