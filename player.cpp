#include "player.h"

#include <utility>

#include "mpris.h"

namespace {

// The fields are assigned in place, so that a track's texts reuse the room of the last one's,
// unless that room is far larger than the new text: a huge title once must not stay allocated.
void FitRoom(std::string& field) {
    if (field.capacity() > 2 * field.size() + 64) field.shrink_to_fit();
}

// The artists, from the variant's value at `value` of type `type`: a list of strings joined with
// ", ". Some players send one plain string for streamed media; that is the one artist. Anything
// else gives empty text.
void AssignArtists(std::string& field, std::string_view type, dbus::BodyReader& value) {
    field.clear();
    if (type == "s") {
        field.assign(value.readString());
    } else if (type == "as") {
        value.enter();
        for (bool first = true; !value.atEnd(); first = false) {
            if (!first) field += ", ";
            field += value.readString();
        }
        value.exit();
    }
}

// A value that has no string, object path or variant in its type has no text at any depth.
bool MayHoldText(std::string_view type) {
    return type.find_first_of("sov") != std::string_view::npos;
}

}  // namespace

std::string PlayerName(std::string_view busName) {
    std::string name;
    name.reserve(busName.size());
    size_t pos = 0;
    while (pos < busName.size()) {
        const size_t found = busName.find(mpris::kShortNameCut, pos);
        if (found == std::string_view::npos) break;
        name.append(busName.substr(pos, found - pos));
        pos = found + mpris::kShortNameCut.size();
    }
    name.append(busName.substr(pos));
    return name;
}

bool IsPlaying(dbus::BodyReader& status) {
    switch (status.peekType()) {
        case 's':
            return status.readString().find("Playing") != std::string_view::npos;
        case 'o':
            return status.readObjectPath().find("Playing") != std::string_view::npos;
        case 'a':
        case '(':
        case '{':
        case 'v': {
            // Numbers, bytes and booleans have no text among them, however many: passed at once.
            if (!MayHoldText(status.peekSignature())) {
                status.skip();
                return false;
            }
            status.enter();
            bool found = false;
            while (!found && !status.atEnd()) found = IsPlaying(status);
            status.exit();
            return found;
        }
        default:
            status.skip();
            return false;
    }
}

void Player::Refresh(AutoStart autoStart) {
    const uint8_t flags = autoStart == AutoStart::Never ? dbus::flags::kNoAutoStart : 0;
    if (!gets) {
        gets = Gets{player.prepareGet(mpris::kStatusProperty),
                    player.prepareGet(mpris::kMetadataProperty)};
    }
    // A failed status read is fatal: the error goes up before any field has changed.
    playing = player.readProperty(gets->status, flags,
                                  [](dbus::BodyReader& status) { return IsPlaying(status); });
    try {
        player.readProperty(gets->metadata, flags,
                            [this](dbus::BodyReader& metadata) { TakeMetadata(metadata); });
    } catch (const dbus::Error&) {
        // Silent on purpose: a player without readable metadata is still shown, with the track
        // fields of its last successful read, and a comparison goes on with the fresh `playing`.
        // A reply that fails its checks has changed nothing either (TakeMetadata).
    }
}

void Player::TakeMetadata(dbus::BodyReader& metadata) {
    // Anything but a{sv} counts as an empty dictionary. A key that stands twice takes its last
    // entry, as a map would. Only the three keys are read; every other entry is skipped where it
    // lies, so the record keeps the three texts and the reading costs what they cost, however
    // large the entries a player adds.
    //
    // The value is read whole before any field changes: the title and album as views into the
    // body, the artists joined aside. A reader that checks as it goes may find the value broken
    // after a key it has read (or, where the value is the body's last, bytes after it), and then
    // the record keeps its fields.
    bool artistSeen = false;
    std::string_view newTitle, newAlbum;
    if (metadata.peekSignature() == "a{sv}") {
        metadata.enter();
        while (!metadata.atEnd()) {
            metadata.enter();
            std::string_view key = metadata.readString();
            int which = key == mpris::kArtistKey  ? 0
                        : key == mpris::kTitleKey ? 1
                        : key == mpris::kAlbumKey ? 2
                                                  : -1;
            if (which >= 0) {
                std::string_view type = metadata.enter();
                if (which == 0) {
                    artistSeen = true;
                    AssignArtists(artistsRead_, type, metadata);
                } else {
                    (which == 1 ? newTitle : newAlbum) =
                        type == "s" ? metadata.readString() : std::string_view();
                }
                metadata.exit();
            }
            metadata.exit();
        }
        metadata.exit();
    } else {
        metadata.skip();
    }
    if (artistSeen) {
        artist.swap(artistsRead_);
    } else {
        artist.clear();
    }
    artistsRead_.clear();
    title.assign(newTitle);
    album.assign(newAlbum);
    for (std::string* field : {&artist, &title, &album}) FitRoom(*field);
    // The room set aside for the artists follows what they need, like the field's.
    if (artistsRead_.capacity() > 2 * artist.size() + 64) artistsRead_.shrink_to_fit();
}

std::unique_ptr<Player> NewPlayer(std::shared_ptr<dbus::Connection> conn, const std::string& name) {
    auto record = std::make_unique<Player>(
        dbus::BusObject(std::move(conn), name, std::string(mpris::kObjectPath)), PlayerName(name));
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
