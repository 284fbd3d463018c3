#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dbus/signature.h"
#include "dbus/wire_format.h"

namespace dbus {

// Reads the values of a received body where they lie, in the manner of sd-bus: a basic value
// comes out as a number or as a view into the body, a container is entered and left, and a value
// the caller does not want is skipped whole (an array at once, by its length). Nothing is built
// and nothing is allocated, so reading costs what the caller reads, whatever the body holds.
//
// A reader made with its constructor is for a body that has passed checkReceivedBody for its
// signature (every signal has): it trusts what the check established (texts, padding, booleans,
// nesting) and does not look again. Whatever the bytes, it never reads outside them: where they do
// not hold what the signature says, it throws dbus::Error.
//
// A reader made by checking() is the check itself, done as the body is read, for a caller that
// reads a body once (a reply): every read, enter, exit and skip checks what it passes exactly as
// checkReceivedBody would, in the same order and with the same texts, so the first rule broken
// throws where checkReceivedBody would have thrown first. Once the body's last value has been
// passed, at any depth, the reader checks that nothing follows it; so a caller that has read a
// body's values whole has checked the whole body, and one that stops early finishes with
// skipToEnd().
//
// A reader is a view: the body and signature it was made from must outlive it (a Message hands
// out readers over its own bytes).
class BodyReader {
  public:
    BodyReader() : BodyReader({}, {}, ByteOrder::Little) {}  // over an empty body
    BodyReader(std::string_view body, std::string_view signature, ByteOrder order);
    // A reader that checks the body as it goes (see above), for a signature that has passed
    // validateSignature (a received header's has), `unixFds` the fds that came with the body.
    // Throws dbus::Error for an empty signature with bytes.
    static BodyReader checking(std::string_view body, std::string_view signature, ByteOrder order,
                               uint32_t unixFds);
    // A copy reads on from the same place, independently. Only the levels in use are copied.
    BodyReader(const BodyReader& other) { *this = other; }
    BodyReader& operator=(const BodyReader& other);

    // The type code of the next value in the current container (the body, or what enter()
    // entered), or '\0' at its end.
    char peekType() const {
        const Frame& f = frames_[depth_];
        if (f.array) return pos_ < f.end ? f.sig[0] : '\0';
        return f.next < f.size ? f.sig[f.next] : '\0';
    }
    // The complete type of the next value, or "" at the end.
    std::string_view peekSignature() const;
    bool atEnd() const { return peekType() == '\0'; }

    // Each read takes the next value, which must be of that type; else it throws dbus::Error and
    // nothing moves.
    uint8_t readByte();
    bool readBool();
    int16_t readInt16();
    uint16_t readUint16();
    int32_t readInt32();
    uint32_t readUint32();
    int64_t readInt64();
    uint64_t readUint64();
    double readDouble();
    uint32_t readUnixFd();  // the index into the message's fds
    // Texts are views into the body.
    std::string_view readString();      // s
    std::string_view readObjectPath();  // o
    std::string_view readSignature();   // g

    // Enters the next value, which must be a container: an array, a struct, a dict entry (inside
    // an array of them) or a variant. Returns what it holds: an array's element type, the fields
    // of a struct or dict entry, the type a variant holds. Throws dbus::Error otherwise.
    std::string_view enter();
    // Leaves the container entered last, skipping whatever of it has not been read.
    void exit();
    // Skips the next value whole. Throws dbus::Error at the end of the container.
    void skip();
    // Leaves every container entered and skips every value left in the body: a checking reader
    // has then checked all of it.
    void skipToEnd();

    // How many containers are entered.
    int depth() const { return depth_; }

  private:
    // Left uninitialised but for the levels in use: a reader is made for every property read.
    struct Frame {
        const char* sig;  // the types this container holds (an array: its element type)
        size_t end;       // where the innermost array around it (or the body) ends
        uint8_t size;     // length of sig
        uint8_t next;     // index in sig of the next value's type (not in an array)
        uint8_t advance;  // how far the parent's `next` moves when this one is left
        bool array;
        bool last;  // no value of the body follows this container's (never inside an array)
    };
    // The body's level, then one per container entered: as deep as a checked body goes.
    static constexpr int kFrames = kMaxTotalNesting + 2;

    [[noreturn]] static void truncated();
    [[noreturn]] void wrongType(const char* wanted) const;
    void expect(char code, const char* wanted) const;
    void align(size_t boundary);
    void need(size_t n) const;
    // The next value of the current container has been read: move past its type.
    void advance(size_t typeLength);
    template <class T>
    T fixed(char code, const char* wanted);
    std::string_view counted(char code, const char* wanted);
    std::string_view signatureAt();
    void skipType(std::string_view type, int depth);
    // Checking: the next value, of the complete type `type`, checked where it lies; returns where
    // it ends. Moves nothing.
    size_t checkNext(std::string_view type) const;
    void checkDepth() const;
    std::string_view enterChecking(std::string_view type);
    void bodyEnds() const;

    const char* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool swap_ = false;
    bool check_ = false;
    uint32_t unixFds_ = 0;
    int depth_ = 0;
    Frame frames_[kFrames];
};

}  // namespace dbus
