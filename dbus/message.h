#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/fd.h"
#include "dbus/marshal.h"
#include "dbus/value.h"

namespace dbus {

enum class MessageType : uint8_t {
    Invalid = 0,
    MethodCall = 1,
    MethodReturn = 2,
    Error = 3,
    Signal = 4
};

namespace flags {
constexpr uint8_t kNoReplyExpected = 0x1;
constexpr uint8_t kNoAutoStart = 0x2;
constexpr uint8_t kAllowInteractiveAuthorization = 0x4;
}  // namespace flags

// One message. The body is kept in wire form (in `order`) and decoded on demand, so a message
// that nobody reads costs only its bytes.
struct Message {
    MessageType type = MessageType::Invalid;
    uint8_t flags = 0;
    uint32_t serial = 0;
    std::string path;
    std::string interface;
    std::string member;
    std::string errorName;
    std::string destination;
    std::string sender;  // empty when the message names none
    std::optional<uint32_t> replySerial;
    std::string signature;  // of the body
    uint32_t unixFds = 0;   // the UNIX_FDS header field
    ByteOrder order = ByteOrder::Little;
    std::string body;
    std::vector<Fd> fds;  // received with the message; closed with it

    // The body of a reply decoded by decodeMessage with BodyCheck::DecodeReplies; empty
    // otherwise, and after takeValues().
    std::optional<std::vector<Value>> decoded;

    // Decodes the body, checking it as decodeBody does: throws dbus::Error for a body that does
    // not hold valid values of its signature.
    std::vector<Value> values() const;
    // The values of the body: those in `decoded`, moved out, when there are any (no second
    // decoding), else values().
    std::vector<Value> takeValues();

    // A method return / error reply to `call`, addressed to its sender.
    static Message methodReturn(const Message& call, const std::vector<Value>& args);
    static Message errorReply(const Message& call, std::string errorName, std::string text);

    // The whole message in wire form, little-endian, with this->serial (must not be 0).
    // Throws dbus::Error when a required header field is missing or invalid.
    std::string encode() const;
};

// The wire form of a method call straight from its parts, without building a Message: the one
// encoder of the calls we make. The header is checked and written as Message::encode does it.
std::string encodeMethodCall(uint32_t serial, std::string_view destination, std::string_view path,
                             std::string_view interface, std::string_view member, uint8_t flags,
                             const std::vector<Value>& args);

constexpr size_t kFixedHeaderLength = 16;

// Given the first 16 bytes of a message, the length of the whole message (header, fields,
// padding, body). Throws dbus::Error when the stream cannot be framed: unknown byte order,
// protocol version other than 1, or a total length over kMaxMessageLength.
size_t frameLength(std::string_view first16);

// How much of the body decodeMessage checks.
enum class BodyCheck {
    Always,
    // Method returns and errors are decoded whole into `decoded`, which checks them in the same
    // pass: a bad one throws here, as with Always, and the caller takes the values with
    // takeValues() without decoding them again. Signals and method calls are checked whole.
    DecodeReplies,
};

// Decodes one whole message (exactly frameLength bytes) and validates it: header fields of the
// right types, the fields its type requires, names and paths valid, serial non-zero, the body
// valid for its signature (except as `check` says), UNIX_FDS equal to fds.size(). Throws
// dbus::Error if it fails; the stream itself is still in step afterwards, so the caller may skip
// the message.
Message decodeMessage(std::string_view whole, std::vector<Fd> fds = {},
                      BodyCheck check = BodyCheck::Always);

// decodeMessage in two steps, for a reader that must know a message's UNIX_FDS before it hands
// it its fds, and its reply serial even when its body then fails. The header: everything
// decodeMessage checks but the fds and the body. Throws dbus::Error.
Message decodeMessageHeader(std::string_view whole);
// The rest, on `m` as decodeMessageHeader returned it from `whole`: fds.size() must equal
// m.unixFds, the body is checked (as `check` says) and kept with the fds. Throws dbus::Error.
void decodeMessageBody(Message& m, std::string_view whole, std::vector<Fd> fds,
                       BodyCheck check = BodyCheck::Always);

}  // namespace dbus
