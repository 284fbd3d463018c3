#pragma once

#include <chrono>
#include <string>

#include "dbus/auth.h"
#include "dbus/timeouts.h"

namespace dbus {

class Transport;

// The system's side of cookie authentication: the keyring in home + "/.dbus-keyrings" (only in a
// directory of the real user's own that no other user may read or change, and only a regular
// file, neither reached through a symlink), SHA-1 from libmd, random bytes from the kernel.
AuthClient::CookieTools systemCookieTools(std::string home);

// The home directory for the keyring: $HOME; when that is empty, the passwd entry's; else "/".
std::string authHomeDirectory();

struct AuthResult {
    bool unixFd = false;
    std::string guid;
    std::string leftover;  // bytes the server sent after its last line (start of the stream)
};

// Runs the whole exchange on a fresh transport: the NUL byte (with credentials on a local
// socket), then AuthClient's lines, reading the server's lines whole however the bytes arrive and
// refusing a line longer than a few KiB. Fd passing is offered on local sockets only. A server
// that has not finished within `limit` fails it. Throws dbus::Error.
AuthResult authenticate(Transport& transport, const AuthClient::Options& options,
                        std::chrono::milliseconds limit = kCallTimeout);

}  // namespace dbus
