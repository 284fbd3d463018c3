#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace dbus {

// The naming rules of the D-Bus specification; each throws nothing and reports validity.
bool isValidObjectPath(std::string_view path);
bool isValidInterfaceName(std::string_view name);  // also error names
bool isValidMemberName(std::string_view name);
bool isValidBusName(std::string_view name);  // unique (":1.42") or well-known
bool isValidUtf8(std::string_view text);     // well-formed, no NUL

// The length of the well-formed UTF-8 sequence that begins at text[pos] with a byte of 0x80 or
// more, or 0 when none begins there: Unicode's table of well-formed byte sequences, the one table
// both for received strings (isValidUtf8) and for what the status line escapes.
inline size_t wellFormedUtf8Length(std::string_view text, size_t pos) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    const auto continues = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    const size_t left = text.size() - pos;
    const unsigned char lead = at(0);
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continues(at(1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char second = at(1);
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlongs
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        return second >= low && second <= high && continues(at(2)) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char second = at(1);
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;   // no overlongs
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return second >= low && second <= high && continues(at(2)) && continues(at(3)) ? 4 : 0;
    }
    return 0;  // a continuation byte, C0, C1 or F5..FF
}

// "interface.member" (or "interface.property") split at its last dot: nothing when there is no
// dot or either side is empty. The one splitter of the names our calls are given as.
std::optional<std::pair<std::string_view, std::string_view>> splitAtLastDot(std::string_view name);

}  // namespace dbus
