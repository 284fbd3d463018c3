#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/value.h"

namespace dbus {

// A method call encoded once, for a call made again and again (a player's two Gets at every
// event): a send writes only its serial and flags into the bytes, which are then exactly those
// that encodeMethodCall gives for them, so the call costs no encoding and no allocation. Sent on
// one connection, which stamps it under its send lock.
class PreparedCall {
  public:
    // `method` is "interface.member". Throws dbus::Error for what encodeMethodCall refuses and
    // for a method without both parts.
    PreparedCall(std::string_view destination, std::string_view path, std::string_view method,
                 const std::vector<Value>& args);

    const std::string& destination() const { return destination_; }
    const std::string& method() const { return method_; }
    // The call's bytes with `serial` and `flags` written in; valid until the next stamp.
    std::string_view stamp(uint32_t serial, uint8_t flags);

  private:
    std::string destination_;
    std::string method_;
    std::string bytes_;
};

}  // namespace dbus
