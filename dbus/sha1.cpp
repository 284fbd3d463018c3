/*
 * Hashes a byte string with libmd and returns the hex digits without the closing NUL.
 */
#include "dbus/sha1.h"

#include <sha1.h>

namespace dbus {

std::string sha1Hex(std::string_view data) {
    char hex[SHA1_DIGEST_STRING_LENGTH];
    SHA1Data(reinterpret_cast<const uint8_t*>(data.data()), data.size(), hex);
    return std::string(hex, SHA1_DIGEST_STRING_LENGTH - 1);
}

}  // namespace dbus
