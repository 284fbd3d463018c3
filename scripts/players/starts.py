"""How each player starts and gets its tracks (or a browser its page). Each start takes the
player's Run and returns the player's main process."""

import json
import os
import pathlib
import socket
import subprocess
import urllib.request

from .bus import PREFIX, names_on_bus
from .processes import Failure


def start_mpv(r):
    """The tracks on its command line; the MPRIS script of mpv-mpris loaded by hand, since
    --no-config keeps the user's scripts out."""
    script = r.file_of_package("mpv-mpris", "/mpris.so", "/etc/mpv/scripts/mpris.so")
    return r.spawn(["mpv", "--no-config", "--script=" + script, "--idle=no", "--no-terminal",
                    "--ao=null", "--vo=null", "--no-video"] + r.files)


def vlc_argv(r):
    return r.as_nobody() + ["cvlc", "-I", "dummy", "--aout=dummy", "--no-video", "--no-random",
                            "--no-loop", "--no-repeat"] + r.files


def start_vlc(r):
    return r.spawn(vlc_argv(r))


def start_vlc_control_dbus(r):
    """The D-Bus control interface asked for once more, as guides for older versions suggest: VLC
    then has a second connection with a second name."""
    return r.spawn(vlc_argv(r) + ["--control=dbus"])


def mpd_command(r, sock_path, command, seconds=10):
    """One command of MPD's text protocol on its socket; returns the answer before "OK"."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(r.ctx.deadline.cap(seconds))
        sock.connect(sock_path)
        f = sock.makefile("rwb")
        f.readline()  # OK MPD <version>
        f.write(command.encode() + b"\n")
        f.flush()
        answer = []
        while True:
            line = f.readline().decode()
            if not line or line.startswith("ACK"):
                raise Failure("mpd: %s: %s" % (command, line.strip()))
            if line == "OK\n":
                return answer
            answer.append(line.rstrip("\n"))


def start_mpd(r):
    """mpd with a null output over the media folder, fed through its socket, and mpDris2 as its
    MPRIS bridge (the process returned)."""
    sock_path = os.path.join(r.folder, "mpd.socket")
    conf = os.path.join(r.folder, "mpd.conf")
    with open(conf, "w") as f:
        f.write('music_directory "%s"\ndb_file "%s"\nbind_to_address "%s"\n'
                'audio_output {\n  type "null"\n  name "null"\n  mixer_type "none"\n}\n'
                % (r.media, os.path.join(r.folder, "mpd.db"), sock_path))
    mpd = r.spawn(["mpd", "--no-daemon", "--stderr", conf])
    r.wait_for(lambda: os.path.exists(sock_path), 10, "mpd", mpd)
    mpd_command(r, sock_path, "update")
    r.wait_for(lambda: not any(line.startswith("updating_db:")
                               for line in mpd_command(r, sock_path, "status")),
               10, "mpd's database")
    for path in r.files:
        mpd_command(r, sock_path, 'add "%s"' % os.path.basename(path))
    mpd_command(r, sock_path, "play")
    return r.spawn(["mpDris2", "--host=" + sock_path, "--music-dir=" + r.media])


def start_audacious(r):
    """The tracks on its command line; --headless has its MPRIS plugin on."""
    return r.spawn(["audacious", "--headless"] + r.files)


def start_rhythmbox(r):
    """Started bare, the tracks queued with rhythmbox-client: files on its command line play in
    no fixed order."""
    rb = r.spawn(["rhythmbox"])
    # Its own D-Bus interface, which rhythmbox-client speaks, comes after the MPRIS name.
    r.wait_for(lambda: "org.gnome.Rhythmbox3" in names_on_bus(r.procs, r.env), 30, "rhythmbox",
               rb, r.player_log)
    r.run(["rhythmbox-client", "--enqueue"] + r.files, timeout=30)
    r.wait_for(lambda: r.run(["rhythmbox-client", "--play"])[0] == 0 and
               r.run(["playerctl", "-p", "rhythmbox", "status"])[1].strip() == "Playing",
               30, "rhythmbox playing", rb, r.player_log)
    return rb


def start_strawberry(r):
    """Strawberry, given its tracks as one playlist file through MPRIS's OpenUri: from 1.2 on
    (Debian 13) it leaves the files on its first instance's command line unloaded."""
    playlist = os.path.join(r.folder, "tracks.m3u")
    with open(playlist, "w") as f:
        f.write("\n".join(r.files) + "\n")
    sb = r.spawn(["strawberry"])
    r.wait_for(lambda: PREFIX + "strawberry" in names_on_bus(r.procs, r.env), 30, "strawberry",
               sb, r.player_log)
    r.run(["playerctl", "-p", "strawberry", "open", pathlib.Path(playlist).as_uri()])
    return sb


def start_clementine(r):
    return r.spawn(["clementine", "--load"] + r.files)


def start_elisa(r):
    return r.spawn(["elisa"] + r.files)


def start_quodlibet(r):
    """Quod Libet with its MPRIS plugin, which is off by default, turned on in its config."""
    config = os.path.join(r.env["XDG_CONFIG_HOME"], "quodlibet")
    os.makedirs(config)
    with open(os.path.join(config, "config"), "w") as f:
        f.write("[plugins]\nactive_plugins = mpris\n")
    ql = r.spawn(["quodlibet"])
    # It takes remote commands once it runs: the first track played, the others queued.
    r.wait_for(lambda: r.run(["quodlibet", "--status"])[0] == 0, 30, "quodlibet", ql,
               r.player_log)
    r.run(["quodlibet", "--play-file=" + r.files[0]])
    for path in r.files[1:]:
        r.run(["quodlibet", "--enqueue=" + path])
    return ql


def start_lollypop(r):
    return r.spawn(["lollypop"] + r.files)


def start_celluloid(r):
    return r.spawn(["celluloid", "--mpv-ao=pulse"] + r.files)


def start_totem(r):
    return r.spawn(["totem"] + r.files)


def start_parole(r):
    """Parole with its MPRIS plugin, which is off by default: it keeps its plugins in xfconf,
    whose daemon a private bus does not start, so it is started here and told."""
    r.spawn([r.file_of_package("xfconf", "/xfconfd",
                               "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd")])
    r.wait_for(lambda: r.run(["xfconf-query", "-c", "parole", "-p", "/parole/plugins", "-n", "-t",
                              "string", "-s", "parole-mpris2.so"])[0] == 0, 10, "xfconfd")
    return r.spawn(["parole"] + r.files)


def start_cmus(r):
    """cmus in a pseudo-terminal of its own (it needs one), fed and started by cmus-remote."""
    # Without TERM (a chroot's clean environment, say) it ends at once, with status 0.
    cmus = r.spawn(["script", "-qfc", "cmus", "/dev/null"], stdout=subprocess.DEVNULL,
                   env=dict(r.env, TERM="xterm"))
    r.wait_for(lambda: r.run(["cmus-remote", "-Q"])[0] == 0, 15, "cmus", cmus)
    r.run(["cmus-remote", "-C", "set output_plugin=pulse"])
    r.run(["cmus-remote", "-C", "set continue=true"])
    r.run(["cmus-remote", "-q"] + r.files)
    r.run(["cmus-remote", "-p"])
    return cmus


def start_mopidy(r):
    """mopidy with its file backend, a fake audio sink and mopidy-mpris; the tracks go in through
    its JSON-RPC interface on a free port of 127.0.0.1."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = os.path.join(r.folder, "mopidy.conf")
    with open(conf, "w") as f:
        f.write("[core]\ncache_dir = {h}/cache\nconfig_dir = {h}/config\ndata_dir = {h}/data\n"
                "[audio]\noutput = fakesink sync=true\n"
                "[file]\nenabled = true\nmedia_dirs = {m}\n"
                "[http]\nenabled = true\nhostname = 127.0.0.1\nport = {p}\n"
                "[m3u]\nenabled = false\n[stream]\nenabled = false\n"
                "[mpris]\nenabled = true\nbus_type = session\n".format(h=r.home, m=r.media, p=port))
    mopidy = r.spawn(["mopidy", "--config", conf])

    def rpc(method, **params):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
        req = urllib.request.Request("http://127.0.0.1:%d/mopidy/rpc" % port, body.encode(),
                                     {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=r.ctx.deadline.cap(10)) as resp:
            return json.load(resp)

    def up():
        try:
            rpc("core.get_version")
            return True
        except OSError:
            return False

    r.wait_for(up, 30, "mopidy", mopidy, r.player_log)
    rpc("core.tracklist.add", uris=["file://" + path for path in r.files])
    rpc("core.playback.play")
    return mopidy


def start_chromium(r):
    argv = ["chromium", "--user-data-dir=" + os.path.join(r.home, "profile"), "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-quic", "--disable-gpu", "--password-store=basic",
            "--autoplay-policy=no-user-gesture-required"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")  # Chromium will not start as root with its sandbox
    r.browser_argv = argv
    return r.spawn(argv + [r.page_url])


def open_tab_chromium(r):
    # The running browser takes the address through its profile's lock and opens a tab.
    r.run(r.browser_argv + [r.page_url + "?second"], timeout=30)


FIREFOX_PREFS = {
    "media.autoplay.default": 0,
    "media.autoplay.blocking_policy": 0,
    "media.hardwaremediakeys.enabled": True,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "startup.homepage_welcome_url": "",
    "startup.homepage_welcome_url.additional": "",
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.enabled": False,
    "browser.tabs.warnOnClose": False,
    "browser.sessionstore.resume_from_crash": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "extensions.getAddons.cache.enabled": False,
}


def start_firefox(r):
    profile = os.path.join(r.home, "profile")
    os.makedirs(profile)
    with open(os.path.join(profile, "user.js"), "w") as f:
        for k, v in FIREFOX_PREFS.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(k), json.dumps(v)))
    r.browser_argv = ["firefox-esr", "--profile", profile]
    return r.spawn(r.browser_argv + [r.page_url])


def open_tab_firefox(r):
    r.run(r.browser_argv + ["--new-tab", r.page_url + "?second"], timeout=30)
