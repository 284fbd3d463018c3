#include "dbus/message_encoder.h"

#include <cstring>

#include "dbus/byte_order.h"
#include "dbus/error.h"
#include "dbus/marshal.h"
#include "dbus/names.h"
#include "dbus/signature.h"

namespace dbus {

namespace {

using namespace detail;  // the header's field codes and rules

[[noreturn]] void cannotEncode(const char* why) {
    throw Error(std::string("cannot encode D-Bus message: ") + why);
}

thread_local LastValid lastSent;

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

}  // namespace dbus
