// The per-event work that happens inside the process, without the bus: the two Get calls are
// encoded, their replies decoded, and a line rendered.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbus/body_reader.h"
#include "dbus/marshal.h"
#include "dbus/message.h"
#include "dbus/message_encoder.h"
#include "dbus/prepared_call.h"
#include "dbus/shared_bytes.h"
#include "dbus/value.h"
#include "player.h"
#include "status_line.h"

namespace {

using dbus::Value;

Value Strings(std::vector<std::string> items) {
    Value::Elements elements;
    for (std::string& s : items) elements.push_back(Value::string(std::move(s)));
    return Value::array("s", std::move(elements));
}

// The Metadata a player answers with (the same 11 keys as bench/fixture_player.c).
Value Metadata() {
    Value::Entries entries;
    const auto add = [&](const char* key, Value value) {
        entries.emplace_back(Value::string(key), Value::variant(std::move(value)));
    };
    add("mpris:trackid", Value::objectPath("/org/mpris/MediaPlayer2/Track/12"));
    add("mpris:length", Value::int64(237066000));
    add("mpris:artUrl",
        Value::string("file:///home/user/.cache/media-art/album-5f2c1e9a7b3d4e60.jpg"));
    add("xesam:title", Value::string("A Fairly Ordinary Song Title 12"));
    add("xesam:artist", Strings({"First Artist", "Second Artist"}));
    add("xesam:album", Value::string("Second Album"));
    add("xesam:albumArtist", Strings({"First Artist"}));
    add("xesam:trackNumber", Value::int32(12));
    add("xesam:discNumber", Value::int32(1));
    add("xesam:genre", Strings({"Rock", "Alternative"}));
    add("xesam:url",
        Value::string(
            "file:///home/user/Music/First%20Artist/Second%20Album/12%20Ordinary%20Song.flac"));
    return Value::dict("s", "v", std::move(entries));
}

// A Get as the connection encodes it.
std::string GetCall(const char* property) {
    return dbus::encodeMethodCall(
        7, "org.mpris.MediaPlayer2.bench00", "/org/mpris/MediaPlayer2",
        "org.freedesktop.DBus.Properties", "Get", 0,
        {Value::string("org.mpris.MediaPlayer2.Player"), Value::string(property)});
}

// The reply as it comes off the socket: from the bus daemon, to us, with a sender.
std::string MetadataReplyBytes() {
    dbus::MessageHeader reply;
    reply.type = dbus::MessageType::MethodReturn;
    reply.serial = 1234;
    reply.replySerial = 7;
    reply.destination = ":1.4";
    reply.sender = ":1.2";
    return dbus::encodeMessage(reply, {Value::variant(Metadata())});
}

void BM_EncodeGet(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(GetCall("Metadata"));
}
BENCHMARK(BM_EncodeGet);

// The same Get as a player sends it at every event: encoded once, its serial written in.
void BM_StampPreparedGet(benchmark::State& state) {
    dbus::PreparedCall get(
        "org.mpris.MediaPlayer2.bench00", "/org/mpris/MediaPlayer2",
        "org.freedesktop.DBus.Properties.Get",
        {Value::string("org.mpris.MediaPlayer2.Player"), Value::string("Metadata")});
    uint32_t serial = 7;
    for (auto _ : state) benchmark::DoNotOptimize(get.stamp(++serial, dbus::flags::kNoAutoStart));
}
BENCHMARK(BM_StampPreparedGet);

// Framing and checking in place, as the connection does with every message it receives (the
// reply's body checked whole, as a plain reader has it).
dbus::Message Receive(const dbus::SharedBytes& block, std::string_view whole) {
    dbus::Message m = dbus::decodeMessageHeader(block, whole, dbus::readFixedHeader(whole));
    dbus::checkOnArrival(m, {});
    m.checkBody();
    return m;
}

void BM_DecodeMetadataReply(benchmark::State& state) {
    const std::string bytes = MetadataReplyBytes();
    dbus::SharedBytes block(bytes.size());
    std::memcpy(block.data(), bytes.data(), bytes.size());
    const std::string_view whole(block.data(), bytes.size());
    for (auto _ : state) benchmark::DoNotOptimize(Receive(block, whole));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeMetadataReply);

// Decoding plus what Refresh does with the value: the three track fields, read in place.
void BM_DecodeAndTakeMetadata(benchmark::State& state) {
    const std::string bytes = MetadataReplyBytes();
    dbus::SharedBytes block(bytes.size());
    std::memcpy(block.data(), bytes.data(), bytes.size());
    const std::string_view whole(block.data(), bytes.size());
    Player player(
        dbus::BusObject(nullptr, "org.mpris.MediaPlayer2.bench00", "/org/mpris/MediaPlayer2"),
        "bench00");
    for (auto _ : state) {
        dbus::Message reply = Receive(block, whole);
        dbus::BodyReader metadata = reply.reader();
        metadata.enter();
        player.TakeMetadata(metadata);
        benchmark::DoNotOptimize(player.title);
    }
}
BENCHMARK(BM_DecodeAndTakeMetadata);

void BM_RenderLine(benchmark::State& state) {
    Player player(
        dbus::BusObject(nullptr, "org.mpris.MediaPlayer2.bench00", "/org/mpris/MediaPlayer2"),
        "bench00");
    player.playing = true;
    dbus::Encoder body;
    body.put(Metadata());
    dbus::BodyReader metadata(body.bytes(), "a{sv}", dbus::ByteOrder::Little);
    player.TakeMetadata(metadata);
    StatusLine line;
    for (auto _ : state) benchmark::DoNotOptimize(line.Of(player));
}
BENCHMARK(BM_RenderLine);

}  // namespace
