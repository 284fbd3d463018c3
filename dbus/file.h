#pragma once

#include <string>

namespace dbus {

// The whole content of a file. Throws dbus::Error "open <path>: <reason>" or
// "read <path>: <reason>".
std::string readWholeFile(const std::string& path);

}  // namespace dbus
