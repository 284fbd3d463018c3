#pragma once

// What the tests compare received bodies with: every value a BodyReader reads, built into Values.
// The client builds no such tree itself; here it is the whole of what the reader makes of a body,
// so that every read, enter and exit is exercised and checked against the values that were sent.

#include <string>
#include <string_view>
#include <vector>

#include "dbus/body_reader.h"
#include "dbus/error.h"
#include "dbus/marshal.h"
#include "dbus/value.h"
#include "messages.h"

namespace wiretest {

inline dbus::Value readValue(dbus::BodyReader& r) {
    using dbus::Value;
    switch (r.peekType()) {
        case 'y':
            return Value::byte(r.readByte());
        case 'b':
            return Value::boolean(r.readBool());
        case 'n':
            return Value::int16(r.readInt16());
        case 'q':
            return Value::uint16(r.readUint16());
        case 'i':
            return Value::int32(r.readInt32());
        case 'u':
            return Value::uint32(r.readUint32());
        case 'x':
            return Value::int64(r.readInt64());
        case 't':
            return Value::uint64(r.readUint64());
        case 'd':
            return Value::dbl(r.readDouble());
        case 'h':
            return Value::unixFd(r.readUnixFd());
        case 's':
            return Value::string(std::string(r.readString()));
        case 'o':
            return Value::objectPath(std::string(r.readObjectPath()));
        case 'g':
            return Value::signature(std::string(r.readSignature()));
        case 'v': {
            r.enter();
            Value inner = readValue(r);
            r.exit();
            return Value::variant(std::move(inner));
        }
        case '(': {
            r.enter();
            Value::Elements fields;
            while (!r.atEnd()) fields.push_back(readValue(r));
            r.exit();
            return Value::structure(std::move(fields));
        }
        case 'a': {
            std::string element(r.enter());
            if (element[0] == '{') {
                Value::Entries entries;
                while (!r.atEnd()) {
                    r.enter();
                    Value key = readValue(r);
                    Value value = readValue(r);
                    r.exit();
                    entries.emplace_back(std::move(key), std::move(value));
                }
                r.exit();
                return Value::dict(element.substr(1, 1), element.substr(2, element.size() - 3),
                                   std::move(entries));
            }
            Value::Elements elements;
            while (!r.atEnd()) elements.push_back(readValue(r));
            r.exit();
            return Value::array(element, std::move(elements));
        }
        default:
            throw dbus::Error("read_values: nothing to read");
    }
}

// The values left in the reader's container.
inline std::vector<dbus::Value> readValues(dbus::BodyReader& r) {
    std::vector<dbus::Value> values;
    while (!r.atEnd()) values.push_back(readValue(r));
    return values;
}

// A received body as the client takes it: checked (throws dbus::Error as validateBody does),
// then read whole.
inline std::vector<dbus::Value> decodeBody(std::string_view body, std::string_view signature,
                                           dbus::ByteOrder order, uint32_t unixFds = 0) {
    wiretest::validateBody(body, signature, order, unixFds);
    dbus::BodyReader r(body, signature, order);
    return readValues(r);
}

}  // namespace wiretest
