#pragma once

// Reading and writing the wire's integers in either byte order: the one place that knows how.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dbus/wire_format.h"

namespace dbus {

// Whether numbers in `order` need their bytes reversed to be read on this machine.
constexpr bool needsSwap(ByteOrder order) {
    return (order == ByteOrder::Big) != (std::endian::native == std::endian::big);
}

inline uint8_t swapBytes(uint8_t v) {
    return v;
}
inline uint16_t swapBytes(uint16_t v) {
    return __builtin_bswap16(v);
}
inline uint32_t swapBytes(uint32_t v) {
    return __builtin_bswap32(v);
}
inline uint64_t swapBytes(uint64_t v) {
    return __builtin_bswap64(v);
}

// The unsigned integer of T's size at `at`, reversed when `swap`.
template <class T>
T loadWire(const char* at, bool swap) {
    T v;
    std::memcpy(&v, at, sizeof(T));
    return swap ? swapBytes(v) : v;
}

// Writes the low `size` bytes of v, little-endian, at `at`.
inline void storeLittle(char* at, uint64_t v, size_t size) {
    for (size_t i = 0; i < size; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void storeLittle32(char* at, uint32_t v) {
    storeLittle(at, v, 4);
}

inline void appendLittle(std::string& out, uint64_t v, size_t size) {
    char bytes[8];
    storeLittle(bytes, v, size);
    out.append(bytes, size);
}

}  // namespace dbus
