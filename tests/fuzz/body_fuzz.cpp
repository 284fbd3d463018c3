// A message body against any signature, in either byte order: input is one byte of flags
// (bit 0: big-endian), one byte giving the number of fds that came with the message, one byte of
// signature length, the signature, then the body.
//
// Every input is walked with the body reader, checked or not: it may throw dbus::Error but never
// read outside the body. What validateBody accepts the reader must read whole, by reading every
// value, by skipping each, and by entering and leaving each container unread, all three ending
// at the end of the body; what it reads must match the signature and re-encode (to the same bytes
// when little-endian).
//
// The one pass that reads a reply (BodyReader::checking) must be validateBody by another road:
// walked every way above, and as the program walks its replies (IsPlaying, Player::TakeMetadata,
// a read that stops early and skips to the end), it accepts what validateBody accepts and rejects
// the rest with validateBody's text. TakeMetadata through it leaves the fields as they were when
// the body is broken, and takes the same fields as from the checked body when it is not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../dbus/messages.h"
#include "../dbus/read_values.h"
#include "dbus/body_reader.h"
#include "dbus/error.h"
#include "dbus/marshal.h"
#include "dbus/signature.h"
#include "player.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "body fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

using Walk = void (*)(dbus::BodyReader&);

void readAll(dbus::BodyReader& r) {
    wiretest::readValues(r);
}

void skipAll(dbus::BodyReader& r) {
    while (!r.atEnd()) r.skip();
}

// Each container entered, its first value read when it is basic, the rest left to exit().
void enterAndLeave(dbus::BodyReader& r) {
    while (!r.atEnd()) {
        char type = r.peekType();
        if (type != 'a' && type != '(' && type != 'v') {
            r.skip();
            continue;
        }
        r.enter();
        if (!r.atEnd() && r.peekType() != 'a' && r.peekType() != '(' && r.peekType() != 'v' &&
            r.peekType() != '{')
            r.skip();
        r.exit();
    }
}

// The first value entered, its first value read when it is basic, then the rest skipped at once.
void stopEarly(dbus::BodyReader& r) {
    if (!r.atEnd() && (r.peekType() == 'a' || r.peekType() == '(' || r.peekType() == 'v')) {
        r.enter();
        if (!r.atEnd() && dbus::isBasicType(r.peekType())) r.skip();
    }
    r.skipToEnd();
}

// Whether the walk ends at the body's end; a dbus::Error is false, anything else a failure.
bool walks(std::string_view body, std::string_view signature, dbus::ByteOrder order, Walk walk) {
    try {
        dbus::BodyReader r(body, signature, order);
        walk(r);
        return r.atEnd() && r.depth() == 0;
    } catch (const dbus::Error& e) {
        if (std::string_view(e.what()).empty()) fail("the reader threw an empty text");
        return false;
    }
}

// How a walk with the checking reader ends: "" at the body's end, else the text it threw.
std::string checkedWalk(std::string_view body, std::string_view signature, dbus::ByteOrder order,
                        uint32_t fds, Walk walk) {
    try {
        dbus::BodyReader r = wiretest::checkingReader(body, signature, order, fds);
        walk(r);
        if (!r.atEnd() || r.depth() != 0) fail("a checking walk did not end at the end");
        return "";
    } catch (const dbus::Error& e) {
        if (std::string_view(e.what()).empty()) fail("the checking reader threw an empty text");
        return e.what();
    }
}

Player fuzzPlayer() {
    Player p(dbus::BusObject(nullptr, "org.mpris.MediaPlayer2.fuzz", "/org/mpris/MediaPlayer2"),
             "fuzz");
    p.title = "old title";
    p.artist = "old artist";
    p.album = "old album";
    return p;
}

// The program's reads of a reply: its first value as the program reads it, the rest skipped
// (a reply holds one value; these bodies may hold more).
void isPlaying(dbus::BodyReader& r) {
    IsPlaying(r);
    while (!r.atEnd()) r.skip();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const auto order = (data[0] & 1) ? dbus::ByteOrder::Big : dbus::ByteOrder::Little;
    const uint32_t fds = data[1];
    const size_t sigLength = data[2];
    if (size < 3 + sigLength) return 0;
    const std::string_view signature(reinterpret_cast<const char*>(data) + 3, sigLength);
    const std::string_view body(reinterpret_cast<const char*>(data) + 3 + sigLength,
                                size - 3 - sigLength);

    bool valid = true;
    std::string check;  // validateBody's text, or "" when it accepts
    try {
        wiretest::validateBody(body, signature, order, fds);
    } catch (const dbus::Error& e) {
        if (std::string_view(e.what()).empty()) fail("validateBody threw an empty text");
        valid = false;
        check = e.what();
    }
    const Walk walksToTry[] = {readAll, skipAll, enterAndLeave};
    for (Walk walk : walksToTry) {
        if (!walks(body, signature, order, walk) && valid)
            fail("the reader does not read whole what validateBody accepts");
    }

    // The one pass, every way it is walked, against validateBody.
    std::vector<Walk> checkedWalks = {readAll, skipAll, enterAndLeave, stopEarly};
    // The program's walks read one value.
    if (!signature.empty()) checkedWalks.push_back(isPlaying);
    for (Walk walk : checkedWalks) {
        if (checkedWalk(body, signature, order, fds, walk) != check)
            fail("the checking reader differs from validateBody:",
                 "\"" + checkedWalk(body, signature, order, fds, walk) + "\" against \"" + check +
                     "\"");
    }
    if (!signature.empty()) {
        Player onePass = fuzzPlayer();
        std::string taken;
        try {
            // As BusObject::readProperty reads a reply: inside its variant, then to the end.
            dbus::BodyReader r = wiretest::checkingReader(body, signature, order, fds);
            if (r.peekType() == 'v') r.enter();
            onePass.TakeMetadata(r);
            r.skipToEnd();
        } catch (const dbus::Error& e) {
            taken = e.what();
        }
        if (taken != check) fail("TakeMetadata's one pass differs from validateBody:", taken);
        Player expected = fuzzPlayer();
        if (valid) {
            dbus::BodyReader r(body, signature, order);
            if (r.peekType() == 'v') r.enter();
            expected.TakeMetadata(r);
        }
        // As in a reply, where it is the one value: a broken body leaves the fields. (A value
        // followed by others is taken before they are read.)
        bool oneValue = true;
        try {
            dbus::validateSingleCompleteType(signature);
        } catch (const dbus::Error&) {
            oneValue = false;
        }
        if ((valid || oneValue) &&
            (onePass.title != expected.title || onePass.artist != expected.artist ||
             onePass.album != expected.album))
            fail("TakeMetadata's one pass took other fields");
    }
    if (!valid) return 0;

    dbus::BodyReader r(body, signature, order);
    std::vector<dbus::Value> values = wiretest::readValues(r);
    if (dbus::signatureOf(values) != signature) fail("values do not match the signature");
    std::string encoded;
    try {
        encoded = wiretest::encodeBody(values);
    } catch (const dbus::Error& e) {
        fail("values read do not encode:", e.what());
    }
    if (order == dbus::ByteOrder::Little && encoded != body) fail("body does not re-encode");
    std::vector<dbus::Value> again;
    try {
        again = wiretest::decodeBody(encoded, signature, dbus::ByteOrder::Little, fds);
    } catch (const dbus::Error& e) {
        fail("re-encoded body does not read:", e.what());
    }
    // Compared through their encoding, so that a NaN equals itself.
    if (wiretest::encodeBody(again) != encoded) fail("values differ after re-encoding");
    return 0;
}
