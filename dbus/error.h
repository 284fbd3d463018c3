#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace dbus {

// The one exception type of the client: what() is exactly the text a user sees.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    // A peer's error reply: its text, and the D-Bus error name it gave.
    Error(const std::string& text, std::string errorName)
        : std::runtime_error(text), errorName_(std::move(errorName)) {}

    // The D-Bus error name when a peer answered with an error; empty for every failure of our
    // own or of the connection (no reply in time, a call never sent, the end), which a caller
    // that accepts a refusal must not take for one.
    const std::string& errorName() const { return errorName_; }

  private:
    std::string errorName_;
};

// Text of a failed system call, as "<what>: <strerror(errno)>".
std::string systemErrorText(const std::string& what, int errnum);

// A time limit as a user reads it: "25 s", or "300 ms" when it is no whole number of seconds.
std::string durationText(std::chrono::milliseconds duration);

}  // namespace dbus
