/*
 * Decodes and checks received messages in stages. readFixedHeader gives the lengths that frame the
 * stream, decodeMessageHeader walks the header fields and sets views to the texts and the body,
 * and checkOnArrival then matches the fds and checks the body unless the message is a reply. If
 * the header fails, declaredUnixFds can still find how many fds go with the message. bodyChecked_
 * links the last stage to the readers: it decides whether they check the body or trust the earlier
 * pass. Caches kept per thread spare repeated validation.
 */
#include "dbus/message.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "dbus/body_check.h"
#include "dbus/byte_order.h"
#include "dbus/error.h"
#include "dbus/names.h"
#include "dbus/signature.h"
#include "dbus/wire_cursor.h"

namespace dbus {

namespace {

using namespace detail;  // the header's field codes and rules

// Does no bounds check: the caller makes sure that four bytes lie at `at`.
uint32_t readUint32(std::string_view bytes, size_t at, ByteOrder order) {
    return loadWire<uint32_t>(bytes.data() + at, needsSwap(order));
}

// Any character but 'B' counts as little-endian, so the caller rejects unknown ones beforehand.
ByteOrder orderOf(char endian) {
    return endian == 'B' ? ByteOrder::Big : ByteOrder::Little;
}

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
    // Replaces the slots in turn, so a fifth signature overwrites the first. Call it after has()
    // said no, or one text would fill several slots.
    void add(std::string_view signature) {
        texts[next].assign(signature);
        next = (next + 1) % 4;
    }
};
thread_local LastSignatures lastSignatures;
thread_local LastValid lastReceived;

}  // namespace

FixedHeader readFixedHeader(std::string_view first16) {
    if (first16.size() < kFixedHeaderLength) throw Error("D-Bus message header cut short");
    char endian = first16[0];
    // The byte order comes first because no integer of the header can be read without it.
    if (endian != 'l' && endian != 'B') throw Error("D-Bus message with an unknown byte order");
    if (first16[3] != 1) throw Error("D-Bus message of an unknown protocol version");
    FixedHeader h;
    h.order = orderOf(endian);
    h.type = static_cast<uint8_t>(first16[1]);
    h.flags = static_cast<uint8_t>(first16[2]);
    h.bodyLength = readUint32(first16, 4, h.order);
    h.serial = readUint32(first16, 8, h.order);
    h.fieldsLength = readUint32(first16, 12, h.order);
    // Summed in 64 bits, so lengths near 4 GiB cannot wrap round and pass the limit. The fields
    // are padded to 8 even when no body follows: 13 bytes of fields and 5 of body make 16 + 16 + 5
    // = 37.
    uint64_t total = kFixedHeaderLength + ((uint64_t{h.fieldsLength} + 7) & ~uint64_t{7}) +
                     uint64_t{h.bodyLength};
    if (total > kMaxMessageLength) throw Error("D-Bus message longer than 128 MiB");
    h.length = static_cast<size_t>(total);
    return h;
}

Message decodeMessageHeader(SharedBytes bytes, std::string_view whole, const FixedHeader& fixed) {
    if (fixed.length != whole.size()) malformed("length does not match its header");
    Message m;
    // The message holds the block from here on, which keeps alive the bytes that its views point
    // into.
    m.bytes_ = std::move(bytes);
    m.order = fixed.order;
    if (fixed.type == 0 || fixed.type > 4) malformed("unknown message type");
    m.type = static_cast<MessageType>(fixed.type);
    m.flags = fixed.flags;
    m.serial = fixed.serial;
    if (m.serial == 0) malformed("serial 0");
    uint32_t bodyLength = fixed.bodyLength;
    uint32_t fieldsLength = fixed.fieldsLength;
    if (fieldsLength > kMaxArrayLength) malformed("header fields longer than 64 MiB");

    // The cursor spans the whole message, not just the fields, so that alignment counts from the
    // message's first byte.
    detail::WireCursor r(whole, m.order);
    r.seek(kFixedHeaderLength);
    // Stops the walk at the end of the fields; the former limit is kept and put back after the
    // loop.
    size_t wholeEnd = r.limit(kFixedHeaderLength + fieldsLength);

    uint32_t seen = 0;
    while (!r.atEnd()) {
        r.align(8);
        uint8_t code = r.byte();
        std::string_view sig = r.variantSignature();
        if (code >= kPath && code <= kUnixFds) {
            // One bit for each known code. The range test above keeps the shift within 32 bits,
            // and leaves unknown codes free to repeat.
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
                // Path, interface, member, destination and sender each have their own slot in
                // lastReceived, handed over with the rule that the text must meet.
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
                // No message has serial 0, so none can be answered under it.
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
                // Added after validation, which throws on a bad signature, so a text that failed
                // is not remembered.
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
    // The padding and the body lie past the fields, so the full limit has to be back before align.
    // With 13 bytes of fields the cursor goes from 29 to 32, where the body starts.
    r.limit(wholeEnd);
    r.align(8);
    if (r.pos() + bodyLength != whole.size()) malformed("length does not match its header");
    // Done after the loop, since fields may come in any order.
    if (const char* missing = missingField(m)) malformed(missing);
    m.body_ = whole.substr(r.pos());
    return m;
}

std::optional<uint32_t> declaredUnixFds(std::string_view whole, const FixedHeader& fixed) noexcept {
    try {
        detail::WireCursor r(whole, fixed.order);
        r.seek(kFixedHeaderLength);
        // Clamped to the bytes at hand, so a fields length that overshoots the message cannot take
        // the walk past its end.
        r.limit(std::min<size_t>(kFixedHeaderLength + size_t{fixed.fieldsLength}, whole.size()));
        // Each field as its signature says, texts unchecked: they may be what failed.
        while (!r.atEnd()) {
            r.seek((r.pos() + 7) & ~size_t{7});
            uint8_t code = r.byte();
            std::string_view sig = r.signatureText();
            // The first such field settles the answer, so a fault in a later field does not
            // matter.
            if (code == kUnixFds && sig == "u") return r.fixed<uint32_t>();
            if (sig == "s" || sig == "o")
                r.name("string");
            else if (sig == "g")
                r.signatureText();
            else
                detail::checkValue(r, sig, 3);
        }
        // The walk got through and met no such field: zero fds, unlike nullopt, which means the
        // number is unknown.
        return 0;
    } catch (const Error&) {
        return std::nullopt;
    }
}

namespace {

// Fails both ways: two declared and one received gives the first text, none declared and one
// received the second.
void checkFds(const Message& m, const std::vector<Fd>& fds) {
    if (m.unixFds != fds.size()) {
        malformed(m.unixFds != 0 ? "number of unix fds differs from its header"
                                 : "unix fds without a header field for them");
    }
}

}  // namespace

// The fds come by value and move into the message last. When a check throws, they are destroyed
// with the parameter and m.fds stays as it was.
void checkOnArrival(Message& m, std::vector<Fd> fds) {
    checkFds(m, fds);
    if (m.type != MessageType::MethodReturn && m.type != MessageType::Error) m.checkBody();
    m.fds = std::move(fds);
}

// The header's signature has passed validateSignature (decodeMessageHeader): the body's checks
// need not look at it again. A message made empty holds no signature.
BodyReader Message::reader() const {
    // A const method cannot record the result, so on an unchecked body each call checks it whole
    // again until checkBody() has passed.
    if (!bodyChecked_) checkReceivedBody(body_, signature, order, unixFds);
    return BodyReader(body_, signature, order);
}

BodyReader Message::checkingReader() const {
    if (bodyChecked_) return BodyReader(body_, signature, order);
    return BodyReader::checking(body_, signature, order, unixFds);
}

void Message::checkBody() {
    if (bodyChecked_) return;
    checkReceivedBody(body_, signature, order, unixFds);
    // Set after the check has returned, so a body that fails stays unchecked and throws again on
    // the next call.
    bodyChecked_ = true;
}

}  // namespace dbus
