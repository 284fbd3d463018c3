#include "dbus/names.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dbus {

namespace {

constexpr size_t kMaxNameLength = 255;

// Character classes of the naming rules, one table lookup per byte.
enum : uint8_t {
    kAlpha = 1,   // A-Z a-z _
    kDigit = 2,   // 0-9
    kHyphen = 4,  // -
    kDot = 8,     // .
    kSlash = 16,  // /
};

constexpr std::array<uint8_t, 256> kClasses = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAlpha;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = kAlpha;
    t['_'] = kAlpha;
    for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
    t['-'] = kHyphen;
    t['.'] = kDot;
    t['/'] = kSlash;
    return t;
}();

uint8_t classOf(char c) {
    return kClasses[static_cast<unsigned char>(c)];
}

// Dot-separated elements of [A-Za-z0-9_] (plus '-' when allowed), none empty, at least two,
// none starting with a digit unless allowed.
bool isValidDottedName(std::string_view name, bool allowHyphen, bool allowLeadingDigit) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    const uint8_t inside = kAlpha | kDigit | (allowHyphen ? kHyphen : 0);
    const uint8_t first = allowLeadingDigit ? inside : inside & ~kDigit;
    bool dotted = false;
    bool atStart = true;  // at the first byte of an element
    for (char c : name) {
        uint8_t k = classOf(c);
        if (k & (atStart ? first : inside)) {
            atStart = false;
        } else if (k == kDot && !atStart) {
            dotted = true;
            atStart = true;
        } else {
            return false;
        }
    }
    return dotted && !atStart;
}

}  // namespace

bool isValidObjectPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    bool afterSlash = true;
    for (size_t i = 1; i < path.size(); ++i) {
        uint8_t k = classOf(path[i]);
        if (k & (kAlpha | kDigit)) {
            afterSlash = false;
        } else if (k == kSlash && !afterSlash) {
            afterSlash = true;
        } else {
            return false;
        }
    }
    return true;
}

bool isValidInterfaceName(std::string_view name) {
    return isValidDottedName(name, false, false);
}

bool isValidMemberName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || classOf(name[0]) == kDigit) return false;
    for (char c : name) {
        if (!(classOf(c) & (kAlpha | kDigit))) return false;
    }
    return true;
}

bool isValidBusName(std::string_view name) {
    if (!name.empty() && name[0] == ':') {
        if (name.size() > kMaxNameLength) return false;
        return isValidDottedName(name.substr(1), true, true);
    }
    return isValidDottedName(name, true, false);
}

namespace {

// True when none of the bytes of w has its high bit set or is zero.
bool asciiWithoutNul(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighs = 0x8080808080808080;
    return ((w | ((w - kOnes) & ~w)) & kHighs) == 0;
}

uint64_t load8(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

uint64_t load4(const unsigned char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* p = begin;
    const auto* end = p + text.size();
    size_t n = text.size();
    // Most text is short and ASCII: check it in a few (overlapping) words.
    if (n >= 8) {
        const auto* q = p;
        while (end - q > 8 && asciiWithoutNul(load8(q))) q += 8;
        if (end - q <= 8 && asciiWithoutNul(load8(end - 8))) return true;
        p = q;  // the byte-wise walk below from the first word not known to be ASCII
    } else if (n >= 4) {
        if (asciiWithoutNul(load4(p) | (load4(end - 4) << 32))) return true;
    }
    while (p < end) {
        // Eight ASCII bytes at a time: no high bit set and no zero byte.
        if (end - p >= 8 && asciiWithoutNul(load8(p))) {
            p += 8;
            continue;
        }
        unsigned char c = *p;
        if (c >= 0x01 && c < 0x80) {
            ++p;
            continue;
        }
        if (c == 0) return false;
        size_t length = wellFormedUtf8Length(text, static_cast<size_t>(p - begin));
        if (length == 0) return false;
        p += length;
    }
    return true;
}

std::optional<std::pair<std::string_view, std::string_view>> splitAtLastDot(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace dbus
