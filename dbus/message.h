#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/body_reader.h"
#include "dbus/fd.h"
#include "dbus/message_header.h"
#include "dbus/shared_bytes.h"
#include "dbus/wire_format.h"

namespace dbus {

// What the first 16 bytes of a message say: read once, by whoever frames the stream, and handed
// on to the header's decoder.
struct FixedHeader {
    size_t length;  // of the whole message: header, fields, padding, body
    uint32_t bodyLength;
    uint32_t serial;
    uint32_t fieldsLength;
    ByteOrder order;
    uint8_t type;
    uint8_t flags;

    bool operator==(const FixedHeader&) const = default;
};

// Reads the first 16 bytes of a message. Throws dbus::Error when the stream cannot be framed:
// unknown byte order, protocol version other than 1, or a total length over kMaxMessageLength.
FixedHeader readFixedHeader(std::string_view first16);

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
    // not been checked is checked whole first (checkReceivedBody): throws dbus::Error with the rule
    // it breaks.
    BodyReader reader() const;
    // A reader for one pass over the body: one that checks as it reads (BodyReader::checking)
    // when the body has not been checked, else the plain one. Throws dbus::Error as
    // BodyReader::checking does.
    BodyReader checkingReader() const;
    // Checks the body whole, unless it has been; throws dbus::Error with the rule it breaks.
    void checkBody();

    std::vector<Fd> fds;  // received with the message; closed with it

  private:
    friend Message decodeMessageHeader(SharedBytes bytes, std::string_view whole,
                                       const FixedHeader& fixed);
    friend void checkOnArrival(Message& m, std::vector<Fd> fds);
    SharedBytes bytes_;
    std::string_view body_;
    bool bodyChecked_ = false;
};

// Decodes the header of one whole message (`whole`, which lies in `bytes`, is what `fixed`, its
// fixed header as readFixedHeader read it, frames) and checks it: header fields of the right
// types, the fields its type requires, names and paths valid, serial non-zero. The fds and the
// body are left to checkOnArrival, so that a reader learns a message's UNIX_FDS before it hands
// it its fds, and its reply serial even when its body then fails. Throws dbus::Error if it fails;
// the stream itself is still in step afterwards, so the caller may skip the message.
Message decodeMessageHeader(SharedBytes bytes, std::string_view whole, const FixedHeader& fixed);
// The UNIX_FDS field of a whole message whose header failed decodeMessageHeader (`fixed` as for
// it), read without the checks that failed, so that the fds that came with it go with it;
// nullopt when its fields cannot be walked at all. Throws nothing.
std::optional<uint32_t> declaredUnixFds(std::string_view whole, const FixedHeader& fixed) noexcept;
// What a received message is checked for as it arrives, on `m` as decodeMessageHeader returned
// it: fds.size() must equal m.unixFds, and the fds are kept; the body is checked in place (as
// checkReceivedBody), but for a reply's (method return or error), which is left to its reader, so
// that a caller who reads it once checks it in that one pass (Message::checkingReader). Signals and
// calls are checked whole, so a broken one is skipped as it comes. Throws dbus::Error.
void checkOnArrival(Message& m, std::vector<Fd> fds);

}  // namespace dbus
