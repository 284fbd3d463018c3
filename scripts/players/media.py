"""What the players play: three tagged tracks for the desktop players, and for the browsers a
local page over HTTP with two untagged tones."""

import functools
import http.server
import json
import os
import shutil
import threading

from .processes import Failure, Skip

# Ampersands, angle brackets and non-ASCII text, so that the escaping shows; the third track has
# two artists, to see how each player hands them over.
TRACKS = [
    {"title": "Café & Croissants", "artists": ["Zoë & the Éclairs"], "album": "Matinée", "freq": 440},
    {"title": "Straße nach Köln", "artists": ["Ünal"], "album": "Señales <Live>", "freq": 550},
    {"title": "夜の散歩", "artists": ["Hikari", "Øyvind"], "album": "Tōkyō Nights", "freq": 660},
]
TRACK_SECONDS = 120

# The page's tracks: the first two, with one artist each, as Media Session has it.
PAGE_TRACKS = [{"title": t["title"], "artists": t["artists"][:1], "album": t["album"]}
               for t in TRACKS[:2]]


def tone_argv(tool, path, rate, seconds, freq, track=None):
    """The command that makes a sine tone file with sox or ffmpeg, tagged as track when given."""
    if tool == "sox":
        tags = []
        if track:
            # --comment first: it replaces sox's own "Processed by SoX".
            tags = ["--comment", "TITLE=" + track["title"], "--add-comment",
                    "ALBUM=" + track["album"]]
            for a in track["artists"]:
                tags += ["--add-comment", "ARTIST=" + a]
        return (["sox", "-n", "-r", str(rate), "-c", "1"] + tags
                + [path, "synth", str(seconds), "sine", str(freq)])
    tags = []
    if track:
        tags = ["-metadata", "title=" + track["title"], "-metadata", "album=" + track["album"],
                "-metadata", "artist=" + ";".join(track["artists"])]
    return (["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
             "-i", "sine=frequency=%d:duration=%d" % (freq, seconds), "-ar", str(rate)]
            + tags + [path])


def make_media(folder, packages, procs):
    """The tracks (FLAC) and the page's tones (WAV) in folder; the tool used and the tracks."""
    tool = "sox" if shutil.which("sox") else "ffmpeg" if shutil.which("ffmpeg") else None
    if tool is None:
        if packages.install(["sox"]):
            tool = "sox"
        elif packages.install(["ffmpeg"]):
            tool = "ffmpeg"
        else:
            raise Skip("neither sox nor ffmpeg can be installed to make tagged media")
    files = []
    wanted = [("%02d.flac" % i, 44100, TRACK_SECONDS, t["freq"], t)
              for i, t in enumerate(TRACKS, 1)]
    # Untagged tones for the browsers' page, which sets its metadata itself.
    wanted += [("tone%d.wav" % i, 22050, 30, t["freq"], None) for i, t in enumerate(TRACKS[:2])]
    for name, rate, seconds, freq, track in wanted:
        path = os.path.join(folder, name)
        rc, _ = procs.run(tone_argv(tool, path, rate, seconds, freq, track), timeout=60)
        if rc != 0 or not os.path.exists(path):
            raise Failure("%s could not make %s" % (tool, path))
        os.chmod(path, 0o644)
        if track:
            files.append(path)
    return tool, files


# The browsers' page: its audio plays by itself, in a loop; its Media Session metadata is the
# first two tracks; "next track" moves on.
PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>mpris-status check</title></head>
<body>
<audio id="a" src="tone0.wav" autoplay loop></audio>
<script>
const tracks = %s;
let i = 0;
const a = document.getElementById("a");
function show() { navigator.mediaSession.metadata = new MediaMetadata(tracks[i]); }
navigator.mediaSession.setActionHandler("nexttrack", () => {
  i = (i + 1) %% tracks.length;
  a.src = "tone" + i + ".wav";
  a.play();
  show();
});
show();
a.play().catch(e => { document.title = "autoplay refused: " + e; });
</script>
</body></html>
"""


class PageServer:
    """The page and its tones over HTTP on 127.0.0.1, from a thread of this process."""

    def __init__(self, folder):
        tracks = [{"title": t["title"], "artist": t["artists"][0], "album": t["album"]}
                  for t in PAGE_TRACKS]
        with open(os.path.join(folder, "index.html"), "w", encoding="utf-8") as f:
            f.write(PAGE % json.dumps(tracks, ensure_ascii=False))

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=folder)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
