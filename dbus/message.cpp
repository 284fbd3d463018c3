#include "dbus/message.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "dbus/byte_order.h"
#include "dbus/error.h"
#include "dbus/marshal.h"
#include "dbus/names.h"
#include "dbus/signature.h"
#include "dbus/wire_cursor.h"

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

uint32_t readUint32(std::string_view bytes, size_t at, ByteOrder order) {
    return loadWire<uint32_t>(bytes.data() + at, needsSwap(order));
}

ByteOrder orderOf(char endian) {
    return endian == 'B' ? ByteOrder::Big : ByteOrder::Little;
}

[[noreturn]] void cannotEncode(const char* why) {
    throw Error(std::string("cannot encode D-Bus message: ") + why);
}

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

bool validAsBefore(std::string& last, std::string_view name, bool (*valid)(std::string_view)) {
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

// The body signatures that passed last, received on this thread: a few alternate (a signal's, a
// Get reply's), and each is at most 255 bytes.
struct LastSignatures {
    std::string texts[4];
    unsigned next = 0;

    bool has(std::string_view signature) const {
        for (const std::string& text : texts) {
            if (text == signature) return true;
        }
        return false;
    }
    void add(std::string_view signature) {
        texts[next].assign(signature);
        next = (next + 1) % 4;
    }
};
thread_local LastSignatures lastSignatures;
thread_local LastValid lastSent;
thread_local LastValid lastReceived;

// Writes little-endian header fields into room made beforehand (no bounds checks: the room is
// an upper bound worked out from the texts); alignment counts from the message start.
class HeaderWriter {
  public:
    explicit HeaderWriter(char* start) : start_(start), p_(start) {}
    size_t size() const { return static_cast<size_t>(p_ - start_); }
    void align8() {
        while (size() % 8 != 0) *p_++ = '\0';
    }
    void byte(uint8_t v) { *p_++ = static_cast<char>(v); }
    void uint32(uint32_t v) {  // at a 4-aligned position
        storeLittle32(p_, v);
        p_ += 4;
    }
    void text(std::string_view v) {
        std::memcpy(p_, v.data(), v.size());
        p_ += v.size();
        *p_++ = '\0';
    }
    // code, signature of one basic type: 4 bytes, so what follows is 4-aligned.
    void field(Field code, char type) {
        align8();
        byte(code);
        byte(1);
        byte(static_cast<uint8_t>(type));
        byte(0);
    }
    void stringField(Field code, char type, std::string_view v) {
        field(code, type);
        uint32(static_cast<uint32_t>(v.size()));
        text(v);
    }

  private:
    char* start_;
    char* p_;
};

// Room for the header of a message with these texts: per field at most 7 bytes of padding, 4 of
// code and signature, 4 of length, the text and its NUL.
size_t headerRoom(const MessageHeader& h) {
    return kFixedHeaderLength + 9 * 16 + h.path.size() + h.interface.size() + h.member.size() +
           h.errorName.size() + h.destination.size() + h.sender.size() + h.signature.size();
}

// Checks the header and writes it (fixed part and fields, padded to 8) into an empty encoder,
// with a body length of 0 for finishMessage to fill in. The SIGNATURE field is written when
// `hasBody`.
void putHeader(Encoder& e, const MessageHeader& h, bool hasBody) {
    if (h.serial == 0) cannotEncode("serial 0");
    if (const char* missing = missingField(h)) cannotEncode(missing);
    if (!h.path.empty() && !validAsBefore(lastSent.path, h.path, isValidObjectPath))
        cannotEncode("invalid object path");
    if (!h.interface.empty() &&
        !validAsBefore(lastSent.interface, h.interface, isValidInterfaceName))
        cannotEncode("invalid interface name");
    if (!h.member.empty() && !isValidMemberName(h.member)) cannotEncode("invalid member name");
    if (!h.errorName.empty() && !isValidInterfaceName(h.errorName))
        cannotEncode("invalid error name");
    if (!h.destination.empty() &&
        !validAsBefore(lastSent.destination, h.destination, isValidBusName))
        cannotEncode("invalid destination");
    if (!h.sender.empty() && !isValidBusName(h.sender)) cannotEncode("invalid sender");
    if (h.replySerial && *h.replySerial == 0) cannotEncode("reply serial 0");
    validateSignature(h.signature);
    if (hasBody && h.signature.empty()) cannotEncode("body without a signature");

    std::string& out = e.bytes();
    size_t at = out.size();
    out.resize(at + headerRoom(h));
    HeaderWriter w(out.data() + at);
    w.byte('l');
    w.byte(static_cast<uint8_t>(h.type));
    w.byte(h.flags);
    w.byte(1);
    w.uint32(0);  // length of the body, filled in by finishMessage
    w.uint32(h.serial);
    w.uint32(0);  // length of the header fields, filled in below
    if (!h.path.empty()) w.stringField(kPath, 'o', h.path);
    if (!h.interface.empty()) w.stringField(kInterface, 's', h.interface);
    if (!h.member.empty()) w.stringField(kMember, 's', h.member);
    if (!h.errorName.empty()) w.stringField(kErrorName, 's', h.errorName);
    if (h.replySerial) {
        w.field(kReplySerial, 'u');
        w.uint32(*h.replySerial);
    }
    if (!h.destination.empty()) w.stringField(kDestination, 's', h.destination);
    if (!h.sender.empty()) w.stringField(kSender, 's', h.sender);
    if (hasBody) {
        w.field(kSignature, 'g');
        w.byte(static_cast<uint8_t>(h.signature.size()));
        w.text(h.signature);
    }
    if (h.unixFds != 0) {
        w.field(kUnixFds, 'u');
        w.uint32(h.unixFds);
    }
    storeLittle32(out.data() + at + 12, static_cast<uint32_t>(w.size() - kFixedHeaderLength));
    w.align8();
    out.resize(at + w.size());
}

// Fills in the body length: everything after the header written by putHeader is the body.
std::string finishMessage(Encoder& e, size_t headerLength) {
    std::string& out = e.bytes();
    if (out.size() > kMaxMessageLength) cannotEncode("message longer than 128 MiB");
    storeLittle32(out.data() + 4, static_cast<uint32_t>(out.size() - headerLength));
    return std::move(out);
}

}  // namespace

std::string encodeMessage(const MessageHeader& h, std::string_view body) {
    Encoder e;
    e.bytes().reserve(headerRoom(h) + body.size());
    putHeader(e, h, !body.empty());
    size_t headerLength = e.bytes().size();
    e.bytes() += body;
    return finishMessage(e, headerLength);
}

std::string encodeMessage(const MessageHeader& h, const std::vector<Value>& values) {
    std::string signature = signatureOf(values);
    MessageHeader withSignature = h;
    withSignature.signature = signature;
    Encoder e;
    e.bytes().reserve(headerRoom(withSignature) + 64);
    putHeader(e, withSignature, !values.empty());
    // The body starts 8-aligned, so the encoder's alignment is the body's own.
    size_t headerLength = e.bytes().size();
    for (const Value& v : values) e.put(v);
    return finishMessage(e, headerLength);
}

std::string encodeMethodCall(uint32_t serial, std::string_view destination, std::string_view path,
                             std::string_view interface, std::string_view member, uint8_t flags,
                             const std::vector<Value>& args) {
    MessageHeader h;
    h.type = MessageType::MethodCall;
    h.flags = flags;
    h.serial = serial;
    h.path = path;
    h.interface = interface;
    h.member = member;
    h.destination = destination;
    return encodeMessage(h, args);
}

namespace {

// A reply of `type` to `call`, addressed to its sender: replies are not replied to.
MessageHeader replyTo(uint32_t serial, const MessageHeader& call, MessageType type) {
    MessageHeader h;
    h.type = type;
    h.flags = flags::kNoReplyExpected;
    h.serial = serial;
    h.replySerial = call.serial;
    h.destination = call.sender;
    return h;
}

}  // namespace

std::string encodeMethodReturn(uint32_t serial, const MessageHeader& call,
                               const std::vector<Value>& args) {
    return encodeMessage(replyTo(serial, call, MessageType::MethodReturn), args);
}

std::string encodeErrorReply(uint32_t serial, const MessageHeader& call, std::string_view errorName,
                             std::string_view text) {
    MessageHeader h = replyTo(serial, call, MessageType::Error);
    h.errorName = errorName;
    return encodeMessage(h, {Value::string(std::string(text))});
}

void setSerial(char* message, uint32_t serial) {
    storeLittle32(message + 8, serial);
}

size_t frameLength(std::string_view first16) {
    if (first16.size() < kFixedHeaderLength) throw Error("D-Bus message header cut short");
    char endian = first16[0];
    if (endian != 'l' && endian != 'B') throw Error("D-Bus message with an unknown byte order");
    if (first16[3] != 1) throw Error("D-Bus message of an unknown protocol version");
    uint64_t bodyLength = readUint32(first16, 4, orderOf(endian));
    uint64_t fieldsLength = readUint32(first16, 12, orderOf(endian));
    uint64_t total = kFixedHeaderLength + ((fieldsLength + 7) & ~uint64_t{7}) + bodyLength;
    if (total > kMaxMessageLength) throw Error("D-Bus message longer than 128 MiB");
    return static_cast<size_t>(total);
}

Message decodeMessageHeader(SharedBytes bytes, std::string_view whole) {
    if (frameLength(whole) != whole.size()) malformed("length does not match its header");
    Message m;
    m.bytes_ = std::move(bytes);
    m.order = orderOf(whole[0]);
    uint8_t type = static_cast<uint8_t>(whole[1]);
    if (type == 0 || type > 4) malformed("unknown message type");
    m.type = static_cast<MessageType>(type);
    m.flags = static_cast<uint8_t>(whole[2]);

    detail::WireCursor r(whole, m.order);
    r.seek(4);
    uint32_t bodyLength = r.fixed<uint32_t>();
    m.serial = r.fixed<uint32_t>();
    if (m.serial == 0) malformed("serial 0");
    uint32_t fieldsLength = r.fixed<uint32_t>();
    if (fieldsLength > kMaxArrayLength) malformed("header fields longer than 64 MiB");
    size_t wholeEnd = r.limit(kFixedHeaderLength + fieldsLength);

    uint32_t seen = 0;
    while (!r.atEnd()) {
        r.align(8);
        uint8_t code = r.byte();
        std::string_view sig = r.variantSignature();
        if (code >= kPath && code <= kUnixFds) {
            if (seen & (1u << code)) malformed("header field given twice");
            seen |= 1u << code;
        }
        auto expect = [&](char wanted) {
            if (sig.size() != 1 || sig[0] != wanted) malformed("header field of the wrong type");
        };
        switch (code) {
            case kPath:
                expect('o');
                m.path = r.name("object path");
                if (!validAsBefore(lastReceived.path, m.path, isValidObjectPath))
                    malformed("invalid object path");
                break;
            // The name rules admit only ASCII without NUL: what passes them is valid UTF-8.
            case kInterface:
                expect('s');
                m.interface = r.name("string");
                if (!validAsBefore(lastReceived.interface, m.interface, isValidInterfaceName))
                    malformed("invalid interface name");
                break;
            case kMember:
                expect('s');
                m.member = r.name("string");
                if (!validAsBefore(lastReceived.member, m.member, isValidMemberName))
                    malformed("invalid member name");
                break;
            case kErrorName:
                expect('s');
                m.errorName = r.string();
                if (!isValidInterfaceName(m.errorName)) malformed("invalid error name");
                break;
            case kReplySerial:
                expect('u');
                m.replySerial = r.fixed<uint32_t>();
                if (*m.replySerial == 0) malformed("reply serial 0");
                break;
            case kDestination:
                expect('s');
                m.destination = r.name("string");
                if (!validAsBefore(lastReceived.destination, m.destination, isValidBusName))
                    malformed("invalid destination");
                break;
            case kSender:
                expect('s');
                m.sender = r.name("string");
                if (!validAsBefore(lastReceived.sender, m.sender, isValidBusName))
                    malformed("invalid sender");
                break;
            case kSignature:
                expect('g');
                m.signature = r.signatureText();
                if (!lastSignatures.has(m.signature)) {
                    validateSignature(m.signature);
                    lastSignatures.add(m.signature);
                }
                break;
            case kUnixFds:
                expect('u');
                m.unixFds = r.fixed<uint32_t>();
                break;
            case 0:
                malformed("header field of code 0");
            default:
                // Unknown fields are for later protocol versions: walk past them, checked.
                detail::checkValue(r, sig, 3);
                break;
        }
    }
    r.limit(wholeEnd);
    r.align(8);
    if (r.pos() + bodyLength != whole.size()) malformed("length does not match its header");
    if (const char* missing = missingField(m)) malformed(missing);
    m.body_ = whole.substr(r.pos());
    return m;
}

std::optional<uint32_t> declaredUnixFds(std::string_view whole) noexcept {
    try {
        detail::WireCursor r(whole, orderOf(whole[0]));
        r.seek(12);
        uint32_t fieldsLength = r.fixed<uint32_t>();
        r.limit(std::min<size_t>(kFixedHeaderLength + size_t{fieldsLength}, whole.size()));
        // Each field as its signature says, texts unchecked: they may be what failed.
        while (!r.atEnd()) {
            r.seek((r.pos() + 7) & ~size_t{7});
            uint8_t code = r.byte();
            std::string_view sig = r.signatureText();
            if (code == kUnixFds && sig == "u") return r.fixed<uint32_t>();
            if (sig == "s" || sig == "o")
                r.name("string");
            else if (sig == "g")
                r.signatureText();
            else
                detail::checkValue(r, sig, 3);
        }
        return 0;
    } catch (const Error&) {
        return std::nullopt;
    }
}

namespace {

void checkFds(const Message& m, const std::vector<Fd>& fds) {
    if (m.unixFds != fds.size()) {
        malformed(m.unixFds != 0 ? "number of unix fds differs from its header"
                                 : "unix fds without a header field for them");
    }
}

}  // namespace

void checkMessageBody(Message& m, std::vector<Fd> fds) {
    checkFds(m, fds);
    m.checkBody();
    m.fds = std::move(fds);
}

void checkOnArrival(Message& m, std::vector<Fd> fds) {
    checkFds(m, fds);
    if (m.type != MessageType::MethodReturn && m.type != MessageType::Error) m.checkBody();
    m.fds = std::move(fds);
}

// The header's signature has passed validateSignature (decodeMessageHeader): the body's checks
// need not look at it again. A message made empty holds no signature.
BodyReader Message::reader() const {
    if (!bodyChecked_) detail::checkBodyOfValidSignature(body_, signature, order, unixFds);
    return BodyReader(body_, signature, order);
}

BodyReader Message::checkingReader() const {
    if (bodyChecked_) return BodyReader(body_, signature, order);
    return BodyReader::checkingValid(body_, signature, order, unixFds);
}

void Message::checkBody() {
    if (bodyChecked_) return;
    detail::checkBodyOfValidSignature(body_, signature, order, unixFds);
    bodyChecked_ = true;
}

Message decodeMessage(SharedBytes bytes, std::string_view whole, std::vector<Fd> fds) {
    Message m = decodeMessageHeader(std::move(bytes), whole);
    checkMessageBody(m, std::move(fds));
    return m;
}

Message decodeMessage(std::string_view whole, std::vector<Fd> fds) {
    SharedBytes own(whole.size());
    if (!whole.empty()) std::memcpy(own.data(), whole.data(), whole.size());
    std::string_view copy(own.data(), whole.size());
    return decodeMessage(std::move(own), copy, std::move(fds));
}

}  // namespace dbus
