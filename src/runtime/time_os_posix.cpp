#include "runtime/time_os.h"

namespace zovik::detail {

std::tm local_tm(std::time_t t) {
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

std::tm utc_tm(std::time_t t) {
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
}

}  // namespace zovik::detail
