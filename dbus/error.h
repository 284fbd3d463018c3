#pragma once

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

}  // namespace dbus
