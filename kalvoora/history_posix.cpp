/*
 * Gives history stamps their local time through POSIX.
 */
#include "kalvoora/history.h"

namespace kalvoora::history {

std::tm _local_time(std::time_t when) {
    std::tm out{};
    // append calls this before locking, so no shared buffer.
    localtime_r(&when, &out);
    return out;
}

}  // namespace kalvoora::history
