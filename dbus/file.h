#pragma once

#include <optional>
#include <string>

namespace dbus {

// The whole content of a file. Throws dbus::Error "open <path>: <reason>" or
// "read <path>: <reason>".
std::string readWholeFile(const std::string& path);

// The same, or nullopt when the file cannot be opened or read.
std::optional<std::string> readWholeFileIfAny(const std::string& path);

}  // namespace dbus
