#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace dbus {

class Transport;

// The client side of the D-Bus authentication protocol, as a state machine free of I/O: it takes
// the server's lines and says what to send next. Mechanisms offered: EXTERNAL and
// DBUS_COOKIE_SHA1, tried in the order the server lists them.
class AuthClient {
  public:
    struct Options {
        uid_t uid;         // the identity, sent in decimal (hex-encoded)
        bool offerUnixFd;  // negotiate fd passing after OK (local sockets only)
        std::string home;  // keyring directory is home + "/.dbus-keyrings"
    };

    explicit AuthClient(Options options);

    // The first line to send after the NUL byte: "AUTH\r\n".
    std::string start();
    // Takes one server line (without "\r\n") and returns the bytes to send next (may be empty).
    // Throws dbus::Error "dbus: authentication protocol error" or "dbus: authentication failed".
    std::string feed(std::string_view line);

    bool done() const { return state_ == State::Done; }  // BEGIN has been returned by feed()
    bool unixFdEnabled() const { return unixFd_; }
    const std::string& guid() const { return guid_; }

  private:
    enum class State {
        Start,
        WaitMechanisms,
        WaitExternal,
        WaitCookieData,
        WaitCookieOk,
        WaitRejected,  // after CANCEL, until the server's REJECTED
        WaitUnixFd,
        Done
    };
    std::string tryNextMechanism();
    std::string afterOk(std::string_view line);
    std::string cancel();
    std::string cookieResponse(std::string_view hexData) const;  // "" when the mechanism fails

    Options options_;
    State state_ = State::Start;
    std::string mechanisms_;  // server's list, space separated, still to try
    std::string guid_;
    bool unixFd_ = false;
};

// The home directory for the keyring: $HOME; when that is empty, the passwd entry's; else "/".
std::string authHomeDirectory();

struct AuthResult {
    bool unixFd = false;
    std::string guid;
    std::string leftover;  // bytes the server sent after its last line (start of the stream)
};

// Runs the whole exchange on a fresh transport: the NUL byte (with credentials on a local
// socket), then AuthClient's lines, reading the server's lines whole however the bytes arrive and
// refusing a line longer than a few KiB. Throws dbus::Error.
AuthResult authenticate(Transport& transport, const AuthClient::Options& options);

}  // namespace dbus
