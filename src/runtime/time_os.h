#pragma once
// Broken-down time from the operating system's thread-safe conversions.
#include <ctime>

namespace zovik::detail {

std::tm local_tm(std::time_t t);
std::tm utc_tm(std::time_t t);

}  // namespace zovik::detail
