#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace dbus {

// The one exception type of the client: what() is exactly the text a user sees.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Text of a failed system call, as "<what>: <strerror(errno)>".
std::string systemErrorText(const std::string& what, int errnum);

// A time limit as a user reads it: "25 s", or "300 ms" when it is no whole number of seconds.
std::string durationText(std::chrono::milliseconds duration);

}  // namespace dbus
