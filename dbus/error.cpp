#include "dbus/error.h"

#include <cstring>

namespace dbus {

std::string systemErrorText(const std::string& what, int errnum) {
    return what + ": " + std::strerror(errnum);
}

}  // namespace dbus
