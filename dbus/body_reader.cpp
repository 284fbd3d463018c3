/*
 * Steps through a body and its signature together, keeping a stack of frames for the containers
 * entered; a frame holds the container's types and the offset they may not pass. A read compares
 * the wanted type with the top frame, moves pos_ over the value and calls advance to move over its
 * type. enter pushes a frame, and exit pops it and then advances the parent. With check_ set, the
 * same calls run the body_check functions from pos_ through a temporary WireCursor, and depth_
 * serves as the nesting depth those functions expect, 0 for the body's own values.
 */
#include "dbus/body_reader.h"

#include <bit>
#include <string>

#include "dbus/body_check.h"
#include "dbus/byte_order.h"
#include "dbus/error.h"
#include "dbus/wire_cursor.h"

namespace dbus {

BodyReader::BodyReader(std::string_view body, std::string_view signature, ByteOrder order)
    : data_(body.data()), size_(body.size()), swap_(needsSwap(order)) {
    // A header's signature field is at most 255 bytes; anything longer is no body's.
    if (signature.size() > kMaxSignatureLength)
        throw Error("dbus: signature longer than 255 bytes");
    // Frames keep sizes and indices in a uint8_t, which the length limit above makes sufficient.
    // The body's level has no parent to move, so its advance is 0, and it is the root from which
    // `last` is worked out for containers.
    frames_[0] = Frame{
        signature.data(), body.size(), static_cast<uint8_t>(signature.size()), 0, 0, false, true};
}

BodyReader BodyReader::checking(std::string_view body, std::string_view signature, ByteOrder order,
                                uint32_t unixFds) {
    BodyReader r(body, signature, order);
    r.check_ = true;
    r.unixFds_ = unixFds;
    // Otherwise advance() makes this check after the last value, but without any types no value
    // ever gets there.
    if (signature.empty()) r.bodyEnds();
    return r;
}

// Levels above depth_ may be uninitialised, so they are left alone; entering a container fills its
// level before anything reads it.
BodyReader& BodyReader::operator=(const BodyReader& other) {
    data_ = other.data_;
    size_ = other.size_;
    pos_ = other.pos_;
    swap_ = other.swap_;
    check_ = other.check_;
    unixFds_ = other.unixFds_;
    depth_ = other.depth_;
    for (int i = 0; i <= depth_; ++i) frames_[i] = other.frames_[i];
    return *this;
}

void BodyReader::truncated() {
    throw Error("malformed D-Bus message: data ends early");
}

void BodyReader::wrongType(const char* wanted) const {
    std::string_view next = peekSignature();
    if (next.empty()) throw Error(std::string("dbus: no value left where ") + wanted + " was read");
    throw Error("dbus: value of type \"" + std::string(next) + "\" read as " + wanted);
}

// An array frame holds one element type that serves for all elements, so pos_ and not `next` tells
// whether one is left. Elsewhere the type is cut out at `next`: in "sa{sv}u" with `next` at 1 it
// is "a{sv}".
std::string_view BodyReader::peekSignature() const {
    const Frame& f = frames_[depth_];
    if (f.array) return pos_ < f.end ? std::string_view(f.sig, f.size) : std::string_view();
    if (f.next >= f.size) return {};
    std::string_view sig(f.sig, f.size);
    if (isBasicType(sig[f.next]) || sig[f.next] == 'v') return sig.substr(f.next, 1);
    return sig.substr(f.next, completeTypeLength(sig, f.next));
}

void BodyReader::expect(char code, const char* wanted) const {
    if (peekType() != code) wrongType(wanted);
}

// Compares n with the bytes left instead of adding it to pos_, so a huge n cannot wrap round. This
// relies on pos_ never being past the frame's end.
void BodyReader::need(size_t n) const {
    if (n > frames_[depth_].end - pos_) truncated();
}

// The boundary must be a power of two: pos_ 5 with boundary 4 gives (5 + 3) & ~3 = 8. The bytes
// passed over are not looked at here.
void BodyReader::align(size_t boundary) {
    size_t aligned = (pos_ + boundary - 1) & ~(boundary - 1);
    if (aligned > frames_[depth_].end) truncated();
    pos_ = aligned;
}

void BodyReader::advance(size_t typeLength) {
    Frame& f = frames_[depth_];
    if (f.array) return;
    f.next = static_cast<uint8_t>(f.next + typeLength);
    // The body's last value can lie inside containers still entered: for the signature "(iu)" this
    // runs as soon as the u is read, before exit().
    if (check_ && f.last && f.next == f.size) bodyEnds();
}

void BodyReader::bodyEnds() const {
    if (pos_ != size_) detail::malformed("bytes left over after the values of the body");
}

void BodyReader::checkDepth() const {
    // checkValue's first check of every value.
    if (depth_ > detail::kMaxValueDepth) detail::malformed("values nested too deeply");
}

// Works on a cursor of its own that ends where the current frame does. skip() and exit() take the
// returned offset as the new pos_, while fixed() and readSignature() drop it and read the value
// again from the old one.
size_t BodyReader::checkNext(std::string_view type) const {
    detail::WireCursor c(data_, pos_, frames_[depth_].end, swap_, unixFds_);
    // A dict entry is checked as the array around it checks its elements; a variant, the value
    // most often passed over, with checkValue's steps for it at once.
    if (type[0] == '{') {
        detail::checkEntry(c, type, depth_);
    } else if (type[0] == 'v') {
        checkDepth();
        std::string_view inner = c.variantSignature();
        detail::checkValue(c, inner, depth_ + 1);
    } else {
        detail::checkValue(c, type, depth_);
    }
    return c.pos();
}

// sizeof(T) serves as both size and alignment, which agree for every fixed-size D-Bus type. Signed
// numbers and doubles are read as unsigned integers of the same width, so that byte swapping works
// on plain bits, and are converted by the callers.
template <class T>
T BodyReader::fixed(char code, const char* wanted) {
    expect(code, wanted);
    if (check_) checkNext(peekSignature());
    align(sizeof(T));
    need(sizeof(T));
    T v = loadWire<T>(data_ + pos_, swap_);
    pos_ += sizeof(T);
    advance(1);
    return v;
}

uint8_t BodyReader::readByte() {
    return fixed<uint8_t>('y', "a byte");
}
bool BodyReader::readBool() {
    // A boolean takes four bytes on the wire, hence the uint32_t.
    return fixed<uint32_t>('b', "a boolean") != 0;
}
int16_t BodyReader::readInt16() {
    return static_cast<int16_t>(fixed<uint16_t>('n', "an int16"));
}
uint16_t BodyReader::readUint16() {
    return fixed<uint16_t>('q', "a uint16");
}
int32_t BodyReader::readInt32() {
    return static_cast<int32_t>(fixed<uint32_t>('i', "an int32"));
}
uint32_t BodyReader::readUint32() {
    return fixed<uint32_t>('u', "a uint32");
}
int64_t BodyReader::readInt64() {
    return static_cast<int64_t>(fixed<uint64_t>('x', "an int64"));
}
uint64_t BodyReader::readUint64() {
    return fixed<uint64_t>('t', "a uint64");
}
double BodyReader::readDouble() {
    // The bits are kept as they are; a static_cast would convert the integer's value instead.
    return std::bit_cast<double>(fixed<uint64_t>('d', "a double"));
}
uint32_t BodyReader::readUnixFd() {
    return fixed<uint32_t>('h', "a unix fd");
}

std::string_view BodyReader::counted(char code, const char* wanted) {
    expect(code, wanted);
    if (check_) {
        // Checked and read in one go, as checkValue checks it.
        checkDepth();
        detail::WireCursor c(data_, pos_, frames_[depth_].end, swap_, unixFds_);
        std::string_view s = code == 's' ? c.string() : c.objectPath();
        pos_ = c.pos();
        advance(1);
        return s;
    }
    align(4);
    need(4);
    uint32_t len = loadWire<uint32_t>(data_ + pos_, swap_);
    pos_ += 4;
    // A NUL that the length leaves out follows the text, so "abc" takes 4 + 3 + 1 = 8 bytes. len
    // is widened first because 0xFFFFFFFF + 1 in uint32_t would be 0 and pass.
    need(size_t{len} + 1);
    std::string_view s(data_ + pos_, len);
    pos_ += size_t{len} + 1;
    advance(1);
    return s;
}

std::string_view BodyReader::readString() {
    return counted('s', "a string");
}

std::string_view BodyReader::readObjectPath() {
    return counted('o', "an object path");
}

std::string_view BodyReader::signatureAt() {
    need(1);
    // char may be signed, and a length of 200 would then turn into a huge size_t without this
    // cast. Signatures have a one-byte length and no alignment; the 2 added below covers that byte
    // and the closing NUL.
    size_t len = static_cast<uint8_t>(data_[pos_]);
    need(len + 2);
    std::string_view s(data_ + pos_ + 1, len);
    pos_ += len + 2;
    return s;
}

std::string_view BodyReader::readSignature() {
    expect('g', "a signature");
    if (check_) checkNext(peekSignature());
    std::string_view s = signatureAt();
    advance(1);
    return s;
}

std::string_view BodyReader::enter() {
    std::string_view type = peekSignature();
    if (type.empty()) wrongType("a container");
    if (check_) return enterChecking(type);
    if (depth_ + 1 >= kFrames) throw Error("malformed D-Bus message: values nested too deeply");
    const Frame& parent = frames_[depth_];
    // Inside an array the element type stays in place for the next element, so the parent moves by
    // 0 on exit; elsewhere it moves by the whole type, 5 for "a{sv}". `last` stays false, as only
    // a checking reader uses it.
    Frame child{nullptr, parent.end, 0, 0, static_cast<uint8_t>(parent.array ? 0 : type.size()),
                false,   false};
    std::string_view inside;
    switch (type[0]) {
        case 'a': {
            align(4);
            need(4);
            uint32_t len = loadWire<uint32_t>(data_ + pos_, swap_);
            pos_ += 4;
            inside = type.substr(1);
            align(alignmentOf(inside[0]));
            need(len);
            // Only an array states its length in bytes. The other containers keep the parent's end
            // and are finished when their types run out.
            child.end = pos_ + len;
            child.array = true;
            break;
        }
        case '(':
        case '{':
            align(8);
            inside = type.substr(1, type.size() - 2);
            break;
        case 'v':
            // From here the frame's types are a view into the body, where the variant carries
            // them, and no longer into the signature.
            inside = signatureAt();
            // Checked bodies hold valid variant signatures; this keeps a reader of anything else
            // inside its types.
            if (inside.empty() || completeTypeLength(inside) != inside.size())
                throw Error("malformed D-Bus message: invalid variant signature");
            break;
        default:
            wrongType("a container");
    }
    child.sig = inside.data();
    child.size = static_cast<uint8_t>(inside.size());
    // Stored only now, so a throw above leaves depth_ and the frames in use as they were.
    frames_[++depth_] = child;
    return inside;
}

std::string_view BodyReader::enterChecking(std::string_view type) {
    // The checks that checkValue makes of a container before the values inside it, in its order.
    checkDepth();
    const Frame& parent = frames_[depth_];
    Frame& child = frames_[depth_ + 1];
    detail::WireCursor c(data_, pos_, parent.end, swap_, unixFds_);
    child.end = parent.end;
    child.next = 0;
    child.advance = static_cast<uint8_t>(parent.array ? 0 : type.size());
    child.array = false;
    // In an array another element may follow, so nothing inside one is last. Otherwise the
    // container must end the types of a parent that is itself last: in "s(iu)" `next` is 1 and the
    // type 4 long, which makes the parent's size of 5.
    child.last = !parent.array && parent.last && parent.next + type.size() == parent.size;
    switch (type[0]) {
        case 'a': {
            uint32_t len = detail::checkArrayStart(c, type);
            child.sig = type.data() + 1;
            child.size = static_cast<uint8_t>(type.size() - 1);
            child.end = c.pos() + len;
            child.array = true;
            // Numbers and the like are checked at once, as checkReceivedBody does, and then read.
            if (fixedWireSize(type[1]) != 0) {
                const size_t start = c.pos();
                detail::checkPacked(c, type[1], len, depth_);
                // checkPacked has moved the cursor past the elements, but reading starts at the
                // first.
                c.seek(start);
            }
            break;
        }
        case '(':
        case '{':  // a dict entry stands only in an array, which aligns it so (checkEntry)
            c.align(8);
            child.sig = type.data() + 1;
            child.size = static_cast<uint8_t>(type.size() - 2);
            break;
        default: {  // v
            std::string_view inside = c.variantSignature();
            child.sig = inside.data();
            child.size = static_cast<uint8_t>(inside.size());
            break;
        }
    }
    pos_ = c.pos();
    // The child level was filled in place and counts only from here, so a check that throws
    // earlier leaves the reader in the parent.
    ++depth_;
    return std::string_view(child.sig, child.size);
}

void BodyReader::exit() {
    if (depth_ == 0) throw Error("dbus: BodyReader::exit() with no container entered");
    Frame& f = frames_[depth_];
    if (f.array) {
        // What is left of the elements is checked as they would have been read; those of a
        // fixed size were checked on entering.
        if (check_ && fixedWireSize(f.sig[0]) == 0) {
            const std::string_view element(f.sig, f.size);
            while (pos_ < f.end) pos_ = checkNext(element);
        }
        // For a reader that does not check, this single jump passes all unread elements.
        pos_ = f.end;
    } else if (check_) {
        // What is left of it, checked type by type where it lies.
        const std::string_view sig(f.sig, f.size);
        // Moves `next` directly instead of through advance(), leaving the end-of-body check until
        // after the loop. The length is found as in peekSignature().
        while (f.next < f.size) {
            const char code = sig[f.next];
            const size_t length =
                isBasicType(code) || code == 'v' ? 1 : completeTypeLength(sig, f.next);
            pos_ = checkNext(sig.substr(f.next, length));
            f.next = static_cast<uint8_t>(f.next + length);
        }
        if (f.last) bodyEnds();
    } else {
        while (f.next < f.size) skip();
    }
    // advance() works on the frame at depth_, so the child's amount is taken out before the level
    // drops. In "sa{sv}u" the parent's `next` stays at 1 while the array is entered and goes to 6,
    // the u, here.
    uint8_t moved = f.advance;
    --depth_;
    advance(moved);
}

void BodyReader::skip() {
    std::string_view type = peekSignature();
    if (type.empty()) wrongType("a value to skip");
    if (check_) {
        pos_ = checkNext(type);
    } else {
        skipType(type, depth_);
    }
    advance(type.size());
}

// exit() passes what is left of each container, innermost first, after which only values of the
// body's own level remain.
void BodyReader::skipToEnd() {
    while (depth_ > 0) exit();
    while (!atEnd()) skip();
    if (check_) bodyEnds();
}

// A variant names its type in the body, so the signature does not bound the nesting; the limit on
// depth keeps a long chain of variants from using up the stack.
void BodyReader::skipType(std::string_view type, int depth) {
    if (depth >= kFrames) throw Error("malformed D-Bus message: values nested too deeply");
    switch (type[0]) {
        case 's':
        case 'o': {
            align(4);
            need(4);
            uint32_t len = loadWire<uint32_t>(data_ + pos_, swap_);
            pos_ += 4;
            need(size_t{len} + 1);
            pos_ += size_t{len} + 1;
            return;
        }
        case 'g':
            signatureAt();
            return;
        case 'a': {
            align(4);
            need(4);
            uint32_t len = loadWire<uint32_t>(data_ + pos_, swap_);
            pos_ += 4;
            align(alignmentOf(type[1]));
            need(len);
            // The elements are not looked at, so skipping an array costs the same whatever its
            // length.
            pos_ += len;
            return;
        }
        case '(':
        case '{': {
            align(8);
            std::string_view fields = type.substr(1, type.size() - 2);
            for (size_t at = 0; at < fields.size();) {
                size_t len = completeTypeLength(fields, at);
                skipType(fields.substr(at, len), depth + 1);
                at += len;
            }
            return;
        }
        case 'v': {
            std::string_view inner = signatureAt();
            if (inner.empty() || completeTypeLength(inner) != inner.size())
                throw Error("malformed D-Bus message: invalid variant signature");
            skipType(inner, depth + 1);
            return;
        }
        default: {
            size_t size = fixedWireSize(type[0]);
            // Must come before align(): a boundary of 0 would make its mask 0 and send pos_ back
            // to the start of the body.
            if (size == 0) throw Error("malformed D-Bus message: unknown type code in signature");
            align(size);
            need(size);
            pos_ += size;
            return;
        }
    }
}

}  // namespace dbus
