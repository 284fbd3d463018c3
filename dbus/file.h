#pragma once

#include <optional>
#include <string>

namespace dbus {

// The whole content of a file. Throws dbus::Error "open <path>: <reason>" or
// "read <path>: <reason>".
std::string readWholeFile(const std::string& path);

// What is left to read of an open file, up to its end. Throws dbus::Error
// "read <name>: <reason>".
std::string readToEnd(int fd, const std::string& name);

// The same as readWholeFile, or nullopt when the file cannot be opened or read.
std::optional<std::string> readWholeFileIfAny(const std::string& path);

}  // namespace dbus
