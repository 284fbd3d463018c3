#include "dbus/names.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dbus {

namespace {

constexpr size_t kMaxNameLength = 255;

bool isAsciiAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// Dot-separated elements of [A-Za-z0-9_] (plus '-' when allowed), none empty, at least two,
// none starting with a digit unless allowed.
bool isValidDottedName(std::string_view name, bool allowHyphen, bool allowLeadingDigit) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    size_t elements = 0;
    size_t elementLength = 0;
    for (char c : name) {
        if (c == '.') {
            if (elementLength == 0) return false;
            ++elements;
            elementLength = 0;
            continue;
        }
        bool ok = isAsciiAlpha(c) || (allowHyphen && c == '-') ||
                  (isAsciiDigit(c) && (elementLength > 0 || allowLeadingDigit));
        if (!ok) return false;
        ++elementLength;
    }
    if (elementLength == 0) return false;
    return elements + 1 >= 2;
}

}  // namespace

bool isValidObjectPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    char previous = '/';
    for (size_t i = 1; i < path.size(); ++i) {
        char c = path[i];
        if (c == '/') {
            if (previous == '/') return false;
        } else if (!isAsciiAlpha(c) && !isAsciiDigit(c)) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool isValidInterfaceName(std::string_view name) {
    return isValidDottedName(name, false, false);
}

bool isValidMemberName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || isAsciiDigit(name[0])) return false;
    for (char c : name) {
        if (!isAsciiAlpha(c) && !isAsciiDigit(c)) return false;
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

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Eight ASCII bytes at a time: no high bit set and no zero byte.
        if (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            constexpr uint64_t kOnes = 0x0101010101010101;
            constexpr uint64_t kHighs = 0x8080808080808080;
            if (((w | ((w - kOnes) & ~w)) & kHighs) == 0) {
                p += 8;
                continue;
            }
        }
        unsigned char c = *p;
        if (c >= 0x01 && c < 0x80) {
            ++p;
            continue;
        }
        if (c == 0) return false;
        size_t need;
        uint32_t min;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            min = 0x80;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            min = 0x800;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            min = 0x10000;
            cp = c & 0x07;
        } else {
            return false;  // continuation byte, overlong lead C0/C1, or beyond U+10FFFF
        }
        if (static_cast<size_t>(end - p) <= need) return false;
        for (size_t i = 1; i <= need; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += need + 1;
    }
    return true;
}

}  // namespace dbus
