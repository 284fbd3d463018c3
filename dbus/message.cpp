#include "dbus/message.h"

#include "dbus/error.h"
#include "dbus/names.h"
#include "dbus/signature.h"
#include "dbus/wire_reader.h"

namespace dbus {

namespace {

using detail::malformed;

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

uint32_t readUint32(std::string_view bytes, size_t at, bool big) {
    auto b = [&](size_t i) { return uint32_t{static_cast<uint8_t>(bytes[at + i])}; };
    return big ? (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3))
               : (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0));
}

[[noreturn]] void cannotEncode(const char* why) {
    throw Error(std::string("cannot encode D-Bus message: ") + why);
}

// Checks what a message of its type needs, for both directions.
const char* missingField(const Message& m) {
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

}  // namespace

std::vector<Value> Message::values() const {
    return decodeBody(body, signature, order, unixFds);
}

Message Message::methodCall(std::string destination, std::string path, std::string interface,
                            std::string member, uint8_t flags, const std::vector<Value>& args) {
    Message m;
    m.type = MessageType::MethodCall;
    m.flags = flags;
    m.destination = std::move(destination);
    m.path = std::move(path);
    m.interface = std::move(interface);
    m.member = std::move(member);
    m.signature = signatureOf(args);
    m.body = encodeBody(args);
    return m;
}

Message Message::methodReturn(const Message& call, const std::vector<Value>& args) {
    Message m;
    m.type = MessageType::MethodReturn;
    m.flags = flags::kNoReplyExpected;
    m.replySerial = call.serial;
    m.destination = call.sender;
    m.signature = signatureOf(args);
    m.body = encodeBody(args);
    return m;
}

Message Message::errorReply(const Message& call, std::string errorName, std::string text) {
    std::vector<Value> args;
    args.push_back(Value::string(std::move(text)));
    Message m = methodReturn(call, args);
    m.type = MessageType::Error;
    m.errorName = std::move(errorName);
    return m;
}

std::string Message::encode() const {
    if (serial == 0) cannotEncode("serial 0");
    if (const char* missing = missingField(*this)) cannotEncode(missing);
    if (!path.empty() && !isValidObjectPath(path)) cannotEncode("invalid object path");
    if (!interface.empty() && !isValidInterfaceName(interface))
        cannotEncode("invalid interface name");
    if (!member.empty() && !isValidMemberName(member)) cannotEncode("invalid member name");
    if (!errorName.empty() && !isValidInterfaceName(errorName)) cannotEncode("invalid error name");
    if (!destination.empty() && !isValidBusName(destination)) cannotEncode("invalid destination");
    if (!sender.empty() && !isValidBusName(sender)) cannotEncode("invalid sender");
    if (replySerial && *replySerial == 0) cannotEncode("reply serial 0");
    validateSignature(signature);

    // A body kept in big-endian form is re-encoded: the output is always little-endian.
    std::string reencoded;
    if (order != ByteOrder::Little && !body.empty()) reencoded = encodeBody(values());
    const std::string& wireBody = order != ByteOrder::Little && !body.empty() ? reencoded : body;
    if (!wireBody.empty() && signature.empty()) cannotEncode("body without a signature");

    Encoder e;
    std::string& out = e.bytes();
    out.reserve(128 + wireBody.size());
    e.putByte('l');
    e.putByte(static_cast<uint8_t>(type));
    e.putByte(flags);
    e.putByte(1);
    e.putUint32(static_cast<uint32_t>(wireBody.size()));
    e.putUint32(serial);
    e.putUint32(0);  // length of the header fields, filled in below

    auto field = [&](Field code, const char* sig) {
        e.align(8);
        e.putByte(code);
        e.putSignature(sig);
    };
    if (!path.empty()) {
        field(kPath, "o");
        e.putString(path);
    }
    if (!interface.empty()) {
        field(kInterface, "s");
        e.putString(interface);
    }
    if (!member.empty()) {
        field(kMember, "s");
        e.putString(member);
    }
    if (!errorName.empty()) {
        field(kErrorName, "s");
        e.putString(errorName);
    }
    if (replySerial) {
        field(kReplySerial, "u");
        e.putUint32(*replySerial);
    }
    if (!destination.empty()) {
        field(kDestination, "s");
        e.putString(destination);
    }
    if (!sender.empty()) {
        field(kSender, "s");
        e.putString(sender);
    }
    if (!wireBody.empty()) {
        field(kSignature, "g");
        e.putSignature(signature);
    }
    if (unixFds != 0) {
        field(kUnixFds, "u");
        e.putUint32(unixFds);
    }
    uint32_t fieldsLength = static_cast<uint32_t>(out.size() - kFixedHeaderLength);
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<char>((fieldsLength >> (8 * i)) & 0xFF);
    e.align(8);
    out += wireBody;
    if (out.size() > kMaxMessageLength) cannotEncode("message longer than 128 MiB");
    return std::move(out);
}

size_t frameLength(std::string_view first16) {
    if (first16.size() < kFixedHeaderLength) throw Error("D-Bus message header cut short");
    char endian = first16[0];
    if (endian != 'l' && endian != 'B') throw Error("D-Bus message with an unknown byte order");
    if (first16[3] != 1) throw Error("D-Bus message of an unknown protocol version");
    bool big = endian == 'B';
    uint64_t bodyLength = readUint32(first16, 4, big);
    uint64_t fieldsLength = readUint32(first16, 12, big);
    uint64_t total = kFixedHeaderLength + ((fieldsLength + 7) & ~uint64_t{7}) + bodyLength;
    if (total > kMaxMessageLength) throw Error("D-Bus message longer than 128 MiB");
    return static_cast<size_t>(total);
}

Message decodeMessage(std::string_view whole, std::vector<Fd> fds, BodyCheck check) {
    if (frameLength(whole) != whole.size()) malformed("length does not match its header");
    Message m;
    m.order = whole[0] == 'B' ? ByteOrder::Big : ByteOrder::Little;
    uint8_t type = static_cast<uint8_t>(whole[1]);
    if (type == 0 || type > 4) malformed("unknown message type");
    m.type = static_cast<MessageType>(type);
    m.flags = static_cast<uint8_t>(whole[2]);

    detail::Reader r(whole, m.order);
    r.seek(4);
    uint32_t bodyLength = r.fixed<uint32_t>();
    m.serial = r.fixed<uint32_t>();
    if (m.serial == 0) malformed("serial 0");
    uint32_t fieldsLength = r.fixed<uint32_t>();
    if (fieldsLength > kMaxArrayLength) malformed("header fields longer than 64 MiB");
    size_t wholeEnd = r.limit(kFixedHeaderLength + fieldsLength);

    uint32_t seen = 0;
    bool haveUnixFds = false;
    while (!r.atEnd()) {
        r.align(8);
        uint8_t code = r.byte();
        std::string_view sig = r.variantSignature();
        if (code >= kPath && code <= kUnixFds) {
            if (seen & (1u << code)) malformed("header field given twice");
            seen |= 1u << code;
        }
        auto expect = [&](const char* wanted) {
            if (sig != wanted) malformed("header field of the wrong type");
        };
        switch (code) {
            case kPath:
                expect("o");
                m.path = r.objectPath();
                break;
            case kInterface:
                expect("s");
                m.interface = r.string();
                if (!isValidInterfaceName(m.interface)) malformed("invalid interface name");
                break;
            case kMember:
                expect("s");
                m.member = r.string();
                if (!isValidMemberName(m.member)) malformed("invalid member name");
                break;
            case kErrorName:
                expect("s");
                m.errorName = r.string();
                if (!isValidInterfaceName(m.errorName)) malformed("invalid error name");
                break;
            case kReplySerial:
                expect("u");
                m.replySerial = r.fixed<uint32_t>();
                if (*m.replySerial == 0) malformed("reply serial 0");
                break;
            case kDestination:
                expect("s");
                m.destination = r.string();
                if (!isValidBusName(m.destination)) malformed("invalid destination");
                break;
            case kSender:
                expect("s");
                m.sender = r.string();
                if (!isValidBusName(m.sender)) malformed("invalid sender");
                break;
            case kSignature:
                expect("g");
                m.signature = r.signature();
                break;
            case kUnixFds:
                expect("u");
                m.unixFds = r.fixed<uint32_t>();
                haveUnixFds = true;
                break;
            case 0:
                malformed("header field of code 0");
            default:
                // Unknown fields are for later protocol versions: walk past them, checked.
                detail::skipValue(r, sig, 3);
                break;
        }
    }
    r.limit(wholeEnd);
    r.align(8);
    if (r.pos() + bodyLength != whole.size()) malformed("length does not match its header");
    if (const char* missing = missingField(m)) malformed(missing);
    if (m.unixFds != fds.size()) {
        malformed(haveUnixFds ? "number of unix fds differs from its header"
                              : "unix fds without a header field for them");
    }
    std::string_view body = whole.substr(r.pos());
    bool reply = m.type == MessageType::MethodReturn || m.type == MessageType::Error;
    if (check == BodyCheck::Always || !reply) validateBody(body, m.signature, m.order, m.unixFds);
    m.body.assign(body);
    m.fds = std::move(fds);
    return m;
}

}  // namespace dbus
