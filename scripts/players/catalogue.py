"""The players checked: one record each, in the order they are checked and listed."""

import dataclasses
import typing

from . import starts


@dataclasses.dataclass(frozen=True)
class Player:
    key: str  # its name on the command line (--players)
    packages: typing.Tuple[str, ...]  # the first one's version is the player's
    name: str  # its MPRIS bus name after "org.mpris.MediaPlayer2.", without an instance suffix
    start: typing.Callable  # starts it with its tracks (or page): Run -> its main process
    display: bool = False  # it needs Xvfb
    sound: bool = False  # it needs the PulseAudio null sink
    open_tab: typing.Optional[typing.Callable] = None  # a browser's second tab with media: Run
    quirks: str = ""  # what the check does for it, added to its notes

    @property
    def browser(self):
        return self.open_tab is not None


def since_trixie(release, bookworm, later):
    """What a player needs on Debian 12, and what on Debian 13 and later."""
    return bookworm if release in ("bullseye", "bookworm") else later


def catalogue(release):
    """The players of the Debian release of that codename, by key."""
    # Elisa reads tags with the extractors of the KDE Frameworks it is built on: 5 on Debian 12,
    # 6 after; they are only recommended (by the library's package), so they are named here.
    elisa_extractors = since_trixie(release, "libkf5filemetadata-bin", "libkf6filemetadata-bin")
    desktop = dict(display=True, sound=True)
    players = [
        Player("mpv", ("mpv", "mpv-mpris"), "mpv", starts.start_mpv),
        Player("vlc", ("vlc-bin", "vlc-plugin-base"), "vlc", starts.start_vlc,
               quirks="refuses to run as root (the check runs it as nobody)"),
        Player("vlc-control-dbus", ("vlc-bin", "vlc-plugin-base"), "vlc",
               starts.start_vlc_control_dbus),
        Player("mpd", ("mpd", "mpdris2"), "mpd", starts.start_mpd),
        Player("audacious", ("audacious",), "audacious", starts.start_audacious, sound=True),
        Player("rhythmbox", ("rhythmbox", "rhythmbox-plugins"), "rhythmbox",
               starts.start_rhythmbox, **desktop,
               quirks="its MPRIS plugin is in rhythmbox-plugins (only recommended); files given "
                      "on its command line are played in no fixed order, so the check queues "
                      "them with rhythmbox-client"),
        Player("strawberry", ("strawberry",), "strawberry", starts.start_strawberry, **desktop),
        Player("clementine", ("clementine",), "clementine", starts.start_clementine, **desktop),
        Player("elisa", ("elisa", elisa_extractors), "elisa", starts.start_elisa, **desktop,
               quirks="reads tags with %s's extractors (only recommended); without them the "
                      "title is the file name and the rest empty" % elisa_extractors),
        Player("quodlibet", ("quodlibet",), "quodlibet", starts.start_quodlibet, **desktop,
               quirks="its MPRIS plugin is off until turned on (Preferences, Plugins, MPRIS "
                      "D-Bus Support)"),
        Player("lollypop", ("lollypop",), "Lollypop", starts.start_lollypop, **desktop),
        Player("celluloid", ("celluloid",), "io.github.celluloid_player.Celluloid",
               starts.start_celluloid, **desktop),
        Player("totem", ("totem", "totem-plugins"), "totem", starts.start_totem, **desktop,
               quirks="its MPRIS plugin is in totem-plugins (only recommended)"),
        Player("parole", ("parole", "xfconf"), "parole", starts.start_parole, **desktop,
               quirks="its MPRIS plugin is off until turned on (Tools, Plugins, MPRIS2)"),
        Player("cmus", ("cmus",), "cmus", starts.start_cmus, sound=True),
        Player("mopidy", ("mopidy", "mopidy-mpris"), "mopidy", starts.start_mopidy),
        Player("chromium", ("chromium",), "chromium", starts.start_chromium, **desktop,
               open_tab=starts.open_tab_chromium),
        Player("firefox-esr", ("firefox-esr",), "firefox", starts.start_firefox, **desktop,
               open_tab=starts.open_tab_firefox),
    ]
    return {p.key: p for p in players}
