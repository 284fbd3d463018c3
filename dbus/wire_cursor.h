#pragma once

// Internal to the wire layer: a cursor over received bytes that checks everything it passes
// (bounds, padding, texts), shared by the body check (body_check.cpp) and the header decoder
// (message.cpp). Positions count from the start of what it was given, so alignment is the wire's.
// What has passed the check is read again, in place, by BodyReader (body_reader.h).

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "dbus/byte_order.h"
#include "dbus/error.h"
#include "dbus/names.h"
#include "dbus/signature.h"
#include "dbus/wire_format.h"

namespace dbus::detail {

// Out of line and taking views, so that the checks build no string of their own: for the stack
// protector (HACKING).
[[noreturn]] void malformed(std::string_view why);
[[noreturn]] void malformed(std::string_view what, std::string_view why);  // what + why

class WireCursor {
  public:
    WireCursor(std::string_view data, ByteOrder order, uint32_t unixFds = 0)
        : data_(data.data()), end_(data.size()), swap_(needsSwap(order)), unixFds_(unixFds) {}
    // At `pos` of the bytes at `data`, limited to `end`: where a reader that checks stands.
    WireCursor(const char* data, size_t pos, size_t end, bool swap, uint32_t unixFds)
        : data_(data), pos_(pos), end_(end), swap_(swap), unixFds_(unixFds) {}

    size_t pos() const { return pos_; }
    void seek(size_t pos) { pos_ = pos; }
    size_t end() const { return end_; }
    // Limits reading to [pos, end), e.g. to an array's bytes; returns the previous end.
    size_t limit(size_t end) { return std::exchange(end_, end); }
    bool atEnd() const { return pos_ >= end_; }
    // Whether numbers need their bytes reversed to read them natively.
    bool swapped() const { return swap_; }
    uint32_t unixFds() const { return unixFds_; }

    // The next n bytes as they are.
    std::string_view raw(size_t n) {
        if (n > end_ - pos_) truncated();
        std::string_view s(data_ + pos_, n);
        pos_ += n;
        return s;
    }

    void align(size_t boundary) {
        size_t padding = (0 - pos_) & (boundary - 1);
        if (padding == 0) return;
        if (padding > end_ - pos_) truncated();
        for (size_t i = pos_; i < pos_ + padding; ++i) {
            if (data_[i] != 0) malformed("non-zero padding");
        }
        pos_ += padding;
    }

    uint8_t byte() {
        if (pos_ >= end_) truncated();
        return static_cast<uint8_t>(data_[pos_++]);
    }

    template <class T>
    T fixed() {
        align(sizeof(T));
        if (end_ - pos_ < sizeof(T)) truncated();
        T v = loadWire<T>(data_ + pos_, swap_);
        pos_ += sizeof(T);
        return v;
    }

    bool boolean() {
        uint32_t v = fixed<uint32_t>();
        if (v > 1) malformed("boolean other than 0 or 1");
        return v == 1;
    }

    uint32_t fdIndex() {
        uint32_t v = fixed<uint32_t>();
        if (v >= unixFds_) malformed("unix fd index beyond the fds of the message");
        return v;
    }

    // s: valid UTF-8 without NUL, NUL-terminated.
    std::string_view string() {
        std::string_view s = counted("string");
        if (!isValidUtf8(s)) malformed("string not valid UTF-8 or with an embedded NUL");
        return s;
    }

    std::string_view objectPath() {
        std::string_view s = counted("object path");
        if (!isValidObjectPath(s)) malformed("invalid object path");
        return s;
    }

    // s or o with its length and NUL checked, its text left to the caller's rules.
    std::string_view name(const char* what) { return counted(what); }

    // g: a valid signature (length byte, so at most 255 by construction).
    std::string_view signature() {
        std::string_view s = rawSignature();
        validateSignature(s);
        return s;
    }
    // g with its length and NUL checked, its text left to the caller's rules.
    std::string_view signatureText() { return rawSignature(); }

    // A variant's signature: exactly one complete type.
    std::string_view variantSignature() {
        std::string_view s = rawSignature();
        // Most variants hold one basic type, an array of one or a{sv}; skip the parser for them.
        auto simple = [](char c) { return isBasicType(c) || c == 'v'; };
        if (s.size() == 1 && simple(s[0])) return s;
        if (s.size() == 2 && s[0] == 'a' && simple(s[1])) return s;
        if (s.size() == 5 && s == std::string_view("a{sv}")) return s;
        validateSingleCompleteType(s);
        return s;
    }

  private:
    [[noreturn]] static void truncated() { malformed("data ends early"); }

    // A 32-bit length, that many bytes and a NUL (s and o).
    std::string_view counted(const char* what) {
        uint32_t len = fixed<uint32_t>();
        if (len >= end_ - pos_) truncated();
        std::string_view s(data_ + pos_, len);
        if (data_[pos_ + len] != 0) malformed(what, " not NUL-terminated");
        pos_ += size_t{len} + 1;
        return s;
    }

    std::string_view rawSignature() {
        size_t len = byte();
        if (len >= end_ - pos_) truncated();
        std::string_view s(data_ + pos_, len);
        if (data_[pos_ + len] != 0) malformed("signature not NUL-terminated");
        pos_ += len + 1;
        return s;
    }

    const char* data_;
    size_t pos_ = 0;
    size_t end_;
    bool swap_;
    uint32_t unixFds_;
};

}  // namespace dbus::detail
