#pragma once

#include <string>
#include <string_view>

namespace dbus {

// The SHA-1 digest of `data` in lower-case hex, as DBUS_COOKIE_SHA1 sends it. From libmd, a
// library made for digests: cookie authentication needs nothing else of a crypto library.
std::string sha1Hex(std::string_view data);

}  // namespace dbus
