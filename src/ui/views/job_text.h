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

// `text` between two marks of its own direction (U+200F when its first letter with a direction
// is Arabic or Hebrew, else U+200E): a name keeps its neighbours (a "+", a bracket, "#12") on
// their side. A line that starts with it takes the name's direction. Marks rather than the
// isolates (U+2066...) or embeddings: the panel's text engine (Qt 6.4) did not apply those to
// the recipient choices.
std::string isolate(const std::string& text);
// `text` between two left-to-right marks: dates, times and numbers (with their "+" and "-")
// read left to right on a right-to-left page too.
std::string isolate_ltr(const std::string& text);
// True when the first letter with a direction of its own is right-to-left.
bool starts_right_to_left(const std::string& text);
// `value` (a path) as it goes into the sentence `pattern`: between left-to-right marks when the
// sentence reads right to left, where a path's leading "/" would otherwise move to its far end;
// unchanged in a left-to-right sentence.
std::string ltr_value_in(const std::string& pattern, const std::string& value);

}  // namespace zovik::views
