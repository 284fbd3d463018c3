#pragma once

#include <string_view>

namespace dbus {

// The naming rules of the D-Bus specification; each throws nothing and reports validity.
bool isValidObjectPath(std::string_view path);
bool isValidInterfaceName(std::string_view name);  // also error names
bool isValidMemberName(std::string_view name);
bool isValidBusName(std::string_view name);  // unique (":1.42") or well-known
bool isValidUtf8(std::string_view text);     // well-formed, no NUL

}  // namespace dbus
