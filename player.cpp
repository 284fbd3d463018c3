#include "player.h"

#include <utility>

namespace {

// What a short name leaves out, wherever it stands in the bus name (the dot included).
constexpr std::string_view kShortNameCut = "org.mpris.MediaPlayer2.";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr std::string_view kStatusProperty = "org.mpris.MediaPlayer2.Player.PlaybackStatus";
constexpr std::string_view kMetadataProperty = "org.mpris.MediaPlayer2.Player.Metadata";

// The fields are assigned in place, so that a track's texts reuse the room of the last one's,
// unless that room is far larger than the new text: a huge title once must not stay allocated.
void FitRoom(std::string& field) {
    if (field.capacity() > 2 * field.size() + 64) field.shrink_to_fit();
}

// The text under a metadata key: a string as it is; anything else gives empty text.
void AssignText(std::string& field, const dbus::Value* value) {
    if (value == nullptr || value->signature() != "s") {
        field.clear();
    } else {
        field.assign(value->asString());
    }
}

// The artists: a list of strings joined with ", ". Some players send one plain string for
// streamed media; that is the one artist.
void AssignArtists(std::string& field, const dbus::Value* value) {
    if (value != nullptr && value->signature() == "s") {
        field.assign(value->asString());
        return;
    }
    field.clear();
    if (value == nullptr || value->signature() != "as") return;
    bool first = true;
    for (const dbus::Value& element : value->elements()) {
        if (!first) field += ", ";
        field += element.asString();
        first = false;
    }
}

}  // namespace

std::string PlayerName(std::string_view busName) {
    std::string name;
    name.reserve(busName.size());
    size_t pos = 0;
    while (pos < busName.size()) {
        const size_t found = busName.find(kShortNameCut, pos);
        if (found == std::string_view::npos) break;
        name.append(busName.substr(pos, found - pos));
        pos = found + kShortNameCut.size();
    }
    name.append(busName.substr(pos));
    return name;
}

bool IsPlaying(const dbus::Value& status) {
    switch (status.type()) {
        case 's':
        case 'o':
            return status.asString().find("Playing") != std::string::npos;
        case 'v':
            return IsPlaying(status.inner());
        case 'a':
            if (status.isDict()) {
                for (const auto& [key, value] : status.entries()) {
                    if (IsPlaying(key) || IsPlaying(value)) return true;
                }
                return false;
            }
            // Numbers, bytes and booleans, packed: no text among them.
            if (status.isPacked()) return false;
            [[fallthrough]];
        case '(':  // the fields of a struct, as the elements of an array
            for (const dbus::Value& element : status.elements()) {
                if (IsPlaying(element)) return true;
            }
            return false;
        default:
            return false;
    }
}

void Player::Refresh() {
    // A failed status read is fatal: the error goes up before any field has changed.
    const dbus::Value status = player.getProperty(kStatusProperty);
    playing = IsPlaying(status);
    dbus::Value value;
    try {
        value = player.getProperty(kMetadataProperty);
    } catch (const dbus::Error&) {
        // Silent on purpose: a player without readable metadata is still shown, with the track
        // fields of its last successful read, and a comparison goes on with the fresh `playing`.
        return;
    }
    TakeMetadata(std::move(value));
}

void Player::TakeMetadata(dbus::Value metadata) {
    // Anything but a{sv} counts as an empty dictionary. A key that stands twice takes its last
    // entry, as a map would. The rest of the dictionary goes with `metadata` when this returns:
    // the record keeps the three texts only, however large the entries a player adds.
    const dbus::Value* artistValue = nullptr;
    const dbus::Value* titleValue = nullptr;
    const dbus::Value* albumValue = nullptr;
    if (metadata.signature() == "a{sv}") {
        for (const auto& [key, entry] : metadata.entries()) {
            const std::string& name = key.asString();
            const dbus::Value* inner = &entry.inner();
            if (name == "xesam:artist") {
                artistValue = inner;
            } else if (name == "xesam:title") {
                titleValue = inner;
            } else if (name == "xesam:album") {
                albumValue = inner;
            }
        }
    }
    AssignArtists(artist, artistValue);
    AssignText(title, titleValue);
    AssignText(album, albumValue);
    for (std::string* field : {&artist, &title, &album}) FitRoom(*field);
}

std::unique_ptr<Player> NewPlayer(std::shared_ptr<dbus::Connection> conn, const std::string& name) {
    auto record = std::make_unique<Player>(dbus::BusObject(std::move(conn), name, kObjectPath),
                                           PlayerName(name));
    record->Refresh();
    return record;
}

bool Players::Less(size_t i, size_t j) {
    list_[i]->Refresh();
    list_[j]->Refresh();
    return list_[i]->playing && !list_[j]->playing;
}

void Players::Swap(size_t i, size_t j) {
    if (i == j) return;
    std::swap(list_[i], list_[j]);
}
