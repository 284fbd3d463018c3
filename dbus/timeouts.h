#pragma once

#include <chrono>

namespace dbus {

// How long a peer may keep us waiting: the server for the authentication, and a call for its
// sending and its reply together. A peer frozen or stopped must not hold the program for ever,
// and a program whose bus calls fail is restarted by its bar and chooses anew.
constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(25);

}  // namespace dbus
