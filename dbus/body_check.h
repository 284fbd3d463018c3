#pragma once

// The checks of received bodies, in one pass that builds nothing: what a received message's body
// is held to before it is read in place (Message::checkBody), and the steps that a reader that
// checks as it goes (BodyReader::checking) takes in the same order.

#include <cstdint>
#include <string_view>

#include "dbus/wire_cursor.h"
#include "dbus/wire_format.h"

namespace dbus {

// Checks that a received body holds exactly values of its signature, which has passed
// validateSignature (a received header's has), in one pass over its bytes that builds nothing,
// whatever the types: array lengths and the 64 MiB limit, nesting (variants included), UTF-8
// without NUL in strings, valid object paths and signatures, booleans 0 or 1, zero padding, 'h'
// indices below `unixFds` (the fds that came with the message), no bytes left over. Throws
// dbus::Error with the rule that failed. A body that passes is read in place with BodyReader.
void checkReceivedBody(std::string_view body, std::string_view signature, ByteOrder order,
                       uint32_t unixFds);

namespace detail {

// Walks one value of the single complete type `sig` at nesting `depth`, checking everything
// checkReceivedBody checks; builds nothing. The pieces below are its steps for an array,
// for a reader that checks as it goes (BodyReader) and must check in the same order.
void checkValue(WireCursor& cursor, std::string_view sig, int depth);
// The length of an array of type `sig` and the padding before its first element; returns the
// length, which the bytes hold, with the cursor at the first element.
uint32_t checkArrayStart(WireCursor& cursor, std::string_view sig);
// The `len` bytes at the cursor as the elements of an array of the fixed-size type `code` that
// stands at nesting `depth`; the cursor passes them.
void checkPacked(WireCursor& cursor, char code, uint32_t len, int depth);
// One dict entry of type `entrySig` ("{kv}"), its nesting `depth` that of an array's elements.
void checkEntry(WireCursor& cursor, std::string_view entrySig, int depth);
}  // namespace detail

}  // namespace dbus
