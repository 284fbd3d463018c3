/*
 * Error texts put together from an errno value or a duration: 25000 ms reads "25 s", 1500 ms reads
 * "1500 ms".
 */
#include "dbus/error.h"

#include <cstring>

namespace dbus {

std::string systemErrorText(const std::string& what, int errnum) {
    return what + ": " + std::strerror(errnum);
}

std::string durationText(std::chrono::milliseconds duration) {
    auto ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace dbus
