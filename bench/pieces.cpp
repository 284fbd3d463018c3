// The per-event work that happens inside the process, without the bus: the two Get calls are
// encoded, their replies decoded, and a line rendered.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "dbus/message.h"
#include "dbus/value.h"
#include "player.h"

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
    dbus::Message call = dbus::decodeMessage(GetCall("Metadata"));
    call.sender = ":1.4";
    dbus::Message reply = dbus::Message::methodReturn(call, {Value::variant(Metadata())});
    reply.serial = 1234;
    reply.sender = ":1.2";
    return reply.encode();
}

void BM_EncodeGet(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(GetCall("Metadata"));
}
BENCHMARK(BM_EncodeGet);

// Framing and validation only: what a queued signal of this size costs before anyone reads it.
void BM_DecodeMetadataReplyFrame(benchmark::State& state) {
    const std::string bytes = MetadataReplyBytes();
    for (auto _ : state) benchmark::DoNotOptimize(dbus::decodeMessage(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeMetadataReplyFrame);

void BM_DecodeMetadataReply(benchmark::State& state) {
    const std::string bytes = MetadataReplyBytes();
    for (auto _ : state) {
        dbus::Message reply = dbus::decodeMessage(bytes);
        benchmark::DoNotOptimize(reply.values());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeMetadataReply);

// Decoding plus what Refresh does with the value: the three track fields.
void BM_DecodeAndTakeMetadata(benchmark::State& state) {
    const std::string bytes = MetadataReplyBytes();
    Player player(
        dbus::BusObject(nullptr, "org.mpris.MediaPlayer2.bench00", "/org/mpris/MediaPlayer2"),
        "bench00");
    for (auto _ : state) {
        std::vector<Value> values = dbus::decodeMessage(bytes).values();
        player.TakeMetadata(values.at(0).inner());
        benchmark::DoNotOptimize(player.title);
    }
}
BENCHMARK(BM_DecodeAndTakeMetadata);

void BM_RenderLine(benchmark::State& state) {
    Player player(
        dbus::BusObject(nullptr, "org.mpris.MediaPlayer2.bench00", "/org/mpris/MediaPlayer2"),
        "bench00");
    player.playing = true;
    player.TakeMetadata(Metadata());
    for (auto _ : state) benchmark::DoNotOptimize(player.JSON());
}
BENCHMARK(BM_RenderLine);

}  // namespace
