/*
 * Encodes a method call once, then patches the serial and flags into the stored bytes for each
 * send.
 */
#include "dbus/prepared_call.h"

#include "dbus/error.h"
#include "dbus/message_encoder.h"
#include "dbus/names.h"

namespace dbus {

namespace {

// Where a message's flags lie in its fixed header (the serial: setSerial).
constexpr size_t kFlagsAt = 2;

}  // namespace

PreparedCall::PreparedCall(std::string_view destination, std::string_view path,
                           std::string_view method, const std::vector<Value>& args)
    : destination_(destination), method_(method) {
    auto split = splitAtLastDot(method);
    if (!split) throw Error("dbus: invalid method name " + std::string(method));
    // Serial 1 and flags 0 only hold the places that stamp() overwrites; both fields have a fixed
    // size, so the length never changes.
    bytes_ = encodeMethodCall(1, destination, path, split->first, split->second, 0, args);
}

std::string_view PreparedCall::stamp(uint32_t serial, uint8_t flags) {
    bytes_[kFlagsAt] = static_cast<char>(flags);
    setSerial(bytes_.data(), serial);
    return bytes_;
}

}  // namespace dbus
