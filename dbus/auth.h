#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dbus {

// The client side of the D-Bus authentication protocol, as a state machine free of I/O: it takes
// the server's lines and says what to send next. Mechanisms offered: EXTERNAL and
// DBUS_COOKIE_SHA1, tried in the order the server lists them. What the cookie mechanism needs
// from the system comes in through CookieTools; authenticate() (auth_exchange.h) runs the machine
// on a transport with the system's own.
class AuthClient {
  public:
    struct CookieTools {
        // The keyring file of `context` (a name the machine has checked: printable ASCII without
        // "/", "\\" or "."), or nullopt when there is none that may be trusted.
        std::function<std::optional<std::string>(std::string_view context)> keyring;
        // SHA-1 in lower-case hex.
        std::function<std::string(std::string_view data)> sha1Hex;
        // `count` random bytes, or nullopt when none can be had.
        std::function<std::optional<std::string>(size_t count)> randomBytes;
    };
    struct Options {
        uid_t uid;           // the identity, sent in decimal (hex-encoded)
        bool offerUnixFd;    // negotiate fd passing after OK (local sockets only)
        CookieTools cookie;  // a tool left empty makes the cookie mechanism fail
    };

    static constexpr std::string_view kProtocolError = "dbus: authentication protocol error";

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

}  // namespace dbus
