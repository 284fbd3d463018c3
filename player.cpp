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
    {
        dbus::Property status = player.getProperty(gets->status, flags);
        playing = IsPlaying(status.value);
    }
    dbus::Property metadata;
    try {
        metadata = player.getProperty(gets->metadata, flags);
    } catch (const dbus::Error&) {
        // Silent on purpose: a player without readable metadata is still shown, with the track
        // fields of its last successful read, and a comparison goes on with the fresh `playing`.
        return;
    }
    TakeMetadata(metadata.value);
}

void Player::TakeMetadata(dbus::BodyReader& metadata) {
    // Anything but a{sv} counts as an empty dictionary. A key that stands twice takes its last
    // entry, as a map would. Only the three keys are read; every other entry is skipped where it
    // lies, so the record keeps the three texts and the reading costs what they cost, however
    // large the entries a player adds.
    bool seen[3] = {false, false, false};
    std::string* fields[3] = {&artist, &title, &album};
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
                seen[which] = true;
                std::string_view type = metadata.enter();
                if (which == 0) {
                    AssignArtists(artist, type, metadata);
                } else if (type == "s") {
                    fields[which]->assign(metadata.readString());
                } else {
                    fields[which]->clear();
                }
                metadata.exit();
            }
            metadata.exit();
        }
        metadata.exit();
    } else {
        metadata.skip();
    }
    for (int i = 0; i < 3; ++i) {
        if (!seen[i]) fields[i]->clear();
        FitRoom(*fields[i]);
    }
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
