#pragma once

// Test helpers for whole messages: received messages decoded from bytes in one call (what the
// connection does in steps as it frames a stream), bodies encoded from values, and one builder of
// the messages the tests receive.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbus/body_check.h"
#include "dbus/body_reader.h"
#include "dbus/fd.h"
#include "dbus/marshal.h"
#include "dbus/message.h"
#include "dbus/message_encoder.h"
#include "dbus/shared_bytes.h"
#include "dbus/signature.h"
#include "dbus/value.h"

namespace wiretest {

// checkReceivedBody for any signature: the signature is checked first.
inline void validateBody(std::string_view body, std::string_view signature, dbus::ByteOrder order,
                         uint32_t unixFds = 0) {
    dbus::validateSignature(signature);
    dbus::checkReceivedBody(body, signature, order, unixFds);
}

// A reader that checks as it reads (BodyReader::checking), for any signature: the signature is
// checked first, as checkReceivedBody's callers do.
inline dbus::BodyReader checkingReader(std::string_view body, std::string_view signature,
                                       dbus::ByteOrder order, uint32_t unixFds = 0) {
    dbus::validateSignature(signature);
    return dbus::BodyReader::checking(body, signature, order, unixFds);
}

// The header of the whole message `whole` (which lies in `bytes`), framed by its own fixed header.
// Throws dbus::Error as framing or decodeMessageHeader would.
inline dbus::Message decodeMessageHeader(dbus::SharedBytes bytes, std::string_view whole) {
    return dbus::decodeMessageHeader(std::move(bytes), whole, dbus::readFixedHeader(whole));
}

// The checks after the header, on `m` as decodeMessageHeader returned it: the fds as they arrive,
// and the body whole, a reply's too. Throws dbus::Error.
inline void checkMessageBody(dbus::Message& m, std::vector<dbus::Fd> fds) {
    dbus::checkOnArrival(m, std::move(fds));
    m.checkBody();
}

// One whole message decoded and checked, its body whole whatever its type: header, UNIX_FDS equal
// to fds.size(), body valid for its signature. Throws dbus::Error if it fails.
inline dbus::Message decodeMessage(dbus::SharedBytes bytes, std::string_view whole,
                                   std::vector<dbus::Fd> fds = {}) {
    dbus::Message m = decodeMessageHeader(std::move(bytes), whole);
    checkMessageBody(m, std::move(fds));
    return m;
}
// The same for bytes the caller keeps: they are copied once, into a block the message owns.
inline dbus::Message decodeMessage(std::string_view whole, std::vector<dbus::Fd> fds = {}) {
    dbus::SharedBytes own(whole.size());
    if (!whole.empty()) std::memcpy(own.data(), whole.data(), whole.size());
    std::string_view copy(own.data(), whole.size());
    return decodeMessage(std::move(own), copy, std::move(fds));
}

// A message body (little-endian) of `values`. Throws dbus::Error as the encoder does.
inline std::string encodeBody(const std::vector<dbus::Value>& values) {
    dbus::validateSignature(dbus::signatureOf(values));
    dbus::Encoder e;
    for (const dbus::Value& v : values) e.put(v);
    return std::move(e.bytes());
}

// `message` with the bytes of its body replaced by `body`, of the same length: for a body that
// no Value encodes.
inline std::string withBody(std::string message, std::string_view body) {
    message.replace(message.size() - body.size(), body.size(), body);
    return message;
}

// A message a test receives: its parts, each with a default that passes every check.
struct TestMessage {
    dbus::MessageType type = dbus::MessageType::Signal;
    uint8_t flags = 0;
    uint32_t serial = 1;
    std::string_view sender = {};
    std::string_view path = "/a";
    std::string_view interface = "a.b";
    std::string_view member = "C";
    uint32_t unixFds = 0;  // declared in the header
    std::vector<dbus::Value> args = {};

    // Its wire form.
    std::string bytes() const {
        dbus::MessageHeader h;
        h.type = type;
        h.flags = flags;
        h.serial = serial;
        h.sender = sender;
        h.path = path;
        h.interface = interface;
        h.member = member;
        h.unixFds = unixFds;
        return dbus::encodeMessage(h, args);
    }
    // As it is received: decoded and checked.
    dbus::Message received() const { return decodeMessage(bytes()); }
};

}  // namespace wiretest
