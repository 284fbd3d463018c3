#pragma once

// What both directions share of a message's header: its fixed part and its fields, the rules of
// which fields each type needs, and the memory of names that passed before.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

constexpr size_t kFixedHeaderLength = 16;

namespace detail {

// The codes of the header fields.
enum Field : uint8_t {
    kPath = 1,
    kInterface = 2,
    kMember = 3,
    kErrorName = 4,
    kReplySerial = 5,
    kDestination = 6,
    kSender = 7,
    kSignature = 8,
    kUnixFds = 9,
};

// Checks what a message of its type needs, for both directions.
template <class M>
const char* missingField(const M& m) {
    switch (m.type) {
        case MessageType::MethodCall:
            if (m.path.empty()) return "method call without a path";
            if (m.member.empty()) return "method call without a member";
            return nullptr;
        case MessageType::Signal:
            if (m.path.empty()) return "signal without a path";
            if (m.interface.empty()) return "signal without an interface";
            if (m.member.empty()) return "signal without a member";
            return nullptr;
        case MessageType::Error:
            if (m.errorName.empty()) return "error without an error name";
            if (!m.replySerial) return "error without a reply serial";
            return nullptr;
        case MessageType::MethodReturn:
            if (!m.replySerial) return "method return without a reply serial";
            return nullptr;
        default:
            return "unknown message type";
    }
}

// The same names come back message after message, ours and our peers': one that passed before
// passes again, and a comparison costs less than the rules. One remembered name per kind,
// direction and thread, and only a short one: what a peer sends is not kept at any length.
constexpr size_t kLongestRemembered = 255;

inline bool validAsBefore(std::string& last, std::string_view name,
                          bool (*valid)(std::string_view)) {
    if (!name.empty() && name == last) return true;
    if (!valid(name)) return false;
    if (name.size() <= kLongestRemembered) last.assign(name);
    return true;
}

struct LastValid {
    std::string path;
    std::string interface;
    std::string member;
    std::string destination;
    std::string sender;
};

}  // namespace detail

}  // namespace dbus
