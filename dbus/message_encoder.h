#pragma once

// The messages we send, encoded: the sending direction's counterpart of message.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/message_header.h"
#include "dbus/value.h"

namespace dbus {

// The wire form (little-endian) of a message with this header and a body made of `values`
// (h.signature is theirs, whatever h says). Throws dbus::Error when a required header field is
// missing or invalid, the serial is 0, or a value cannot be encoded.
std::string encodeMessage(const MessageHeader& h, const std::vector<Value>& values);

// The wire form of a method call straight from its parts: the one encoder of the calls we make.
std::string encodeMethodCall(uint32_t serial, std::string_view destination, std::string_view path,
                             std::string_view interface, std::string_view member, uint8_t flags,
                             const std::vector<Value>& args);
// A method return or an error reply to `call`, addressed to its sender, with serial `serial`.
std::string encodeMethodReturn(uint32_t serial, const MessageHeader& call,
                               const std::vector<Value>& args);
std::string encodeErrorReply(uint32_t serial, const MessageHeader& call, std::string_view errorName,
                             std::string_view text);
// Writes `serial` into a message these encoders made: the bytes are then those of the same
// message encoded with that serial (a serial is a fixed-size field).
void setSerial(char* message, uint32_t serial);

}  // namespace dbus
