#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/body_reader.h"
#include "dbus/fd.h"
#include "dbus/shared_bytes.h"
#include "dbus/value.h"
#include "dbus/wire_format.h"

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

// The fixed part and the header fields of a message. Its texts are views: into a received
// message's own bytes, or into the caller's strings for a message to encode.
struct MessageHeader {
    MessageType type = MessageType::Invalid;
    uint8_t flags = 0;
    uint32_t serial = 0;
    std::string_view path;
    std::string_view interface;
    std::string_view member;
    std::string_view errorName;
    std::string_view destination;
    std::string_view sender;  // empty when the message names none
    std::optional<uint32_t> replySerial;
    std::string_view signature;  // of the body
    uint32_t unixFds = 0;        // the UNIX_FDS header field
    ByteOrder order = ByteOrder::Little;
};

// A received message. Its header texts and its body are views into the bytes it came in, which it
// keeps (shared with the other messages of one read): nothing of it is copied, and its values are
// read where they lie. Its header has passed every check; its body has too, but for a reply's
// (checkOnArrival), which is checked by whoever reads it: whole before the first plain read, or
// as it is read, in one pass, by a checking reader.
class Message : public MessageHeader {
  public:
    Message() = default;

    std::string_view body() const { return body_; }
    // A reader at the first value of the body; valid while this message lives. A body that has
    // not been checked is checked whole first (validateBody): throws dbus::Error with the rule it
    // breaks.
    BodyReader reader() const;
    // A reader for one pass over the body: one that checks as it reads (BodyReader::checking)
    // when the body has not been checked, else the plain one. Throws dbus::Error as
    // BodyReader::checking does.
    BodyReader checkingReader() const;
    // Checks the body whole, unless it has been; throws dbus::Error with the rule it breaks.
    void checkBody();

    std::vector<Fd> fds;  // received with the message; closed with it

  private:
    friend Message decodeMessageHeader(SharedBytes bytes, std::string_view whole);
    friend void checkMessageBody(Message& m, std::vector<Fd> fds);
    friend void checkOnArrival(Message& m, std::vector<Fd> fds);
    SharedBytes bytes_;
    std::string_view body_;
    bool bodyChecked_ = false;
};

constexpr size_t kFixedHeaderLength = 16;

// Given the first 16 bytes of a message, the length of the whole message (header, fields,
// padding, body). Throws dbus::Error when the stream cannot be framed: unknown byte order,
// protocol version other than 1, or a total length over kMaxMessageLength.
size_t frameLength(std::string_view first16);

// Decodes one whole message (exactly frameLength bytes at `whole`, which lies in `bytes`) and
// checks it: header fields of the right types, the fields its type requires, names and paths
// valid, serial non-zero, the body valid for its signature (validateBody), UNIX_FDS equal to
// fds.size(). Throws dbus::Error if it fails; the stream itself is still in step afterwards, so
// the caller may skip the message.
Message decodeMessage(SharedBytes bytes, std::string_view whole, std::vector<Fd> fds = {});
// The same for bytes the caller keeps: they are copied once, into a block the message owns.
Message decodeMessage(std::string_view whole, std::vector<Fd> fds = {});

// decodeMessage in two steps, for a reader that must know a message's UNIX_FDS before it hands
// it its fds, and its reply serial even when its body then fails. The header: everything
// decodeMessage checks but the fds and the body. Throws dbus::Error.
Message decodeMessageHeader(SharedBytes bytes, std::string_view whole);
// The UNIX_FDS field of a whole message whose header failed decodeMessageHeader, read without
// the checks that failed, so that the fds that came with it go with it; nullopt when its fields
// cannot be walked at all. Throws nothing.
std::optional<uint32_t> declaredUnixFds(std::string_view whole) noexcept;
// The rest, on `m` as decodeMessageHeader returned it: fds.size() must equal m.unixFds and the
// body is checked in place; the fds are kept. Throws dbus::Error.
void checkMessageBody(Message& m, std::vector<Fd> fds);
// What a received message is checked for as it arrives, on `m` as decodeMessageHeader returned
// it: as checkMessageBody, but a reply's body (method return or error) is left to its reader, so
// that a caller who reads it once checks it in that one pass (Message::checkingReader). Signals
// and calls are checked whole, so a broken one is skipped as it comes. Throws dbus::Error.
void checkOnArrival(Message& m, std::vector<Fd> fds);

// The wire form (little-endian) of a message with this header and a body of these bytes, which
// must be little-endian and of h.signature. Throws dbus::Error when a required header field is
// missing or invalid, or the serial is 0.
std::string encodeMessage(const MessageHeader& h, std::string_view body);
// The same with the body made of `values` (h.signature is theirs, whatever h says).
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
