"""mpris-status under the check: its lines as they come, and the line it must write for a track."""

import json
import os
import re
import subprocess
import threading
import time

from .media import TRACKS
from .processes import Failure

GLYPH = {"playing": "\uf8e3", "paused": "\u25b6"}
STEP_SECONDS = 10  # how long one expected line may take to come


def expected_line(track, cls, shown, artist=None):
    """The line mpris-status writes for a track (a dict of TRACKS' form) in class cls, from the
    player shown as (shown); artist, when given, is the text the player made of the artists."""
    artist = ", ".join(track["artists"]) if artist is None else artist
    return {"class": cls,
            "text": "%s %s - %s - %s" % (GLYPH[cls], artist, track["album"], track["title"]),
            "tooltip": "\n".join([track["title"], "by " + artist, "from " + track["album"],
                                  "(%s)" % shown])}


def shows(track, cls, shown, tracks=TRACKS):
    """Predicate: the line of that class that shows tracks[track] with all its fields."""
    want = expected_line(tracks[track], cls, shown)
    return lambda rec: rec == want


def track_of(rec, cls, shown, tracks=TRACKS):
    """The index of the track a line shows whole, in class cls, with the short name shown; else
    None. A track of one artist must show it as it is; how two come out is the player's affair,
    so any text is taken for them."""
    lines = rec["tooltip"].split("\n")
    if len(lines) != 4 or not lines[1].startswith("by "):
        return None
    artist = lines[1][3:]
    for i, t in enumerate(tracks):
        if lines[0] != t["title"] or lines[2] != "from " + t["album"]:
            continue
        if not artist or (len(t["artists"]) == 1 and artist != t["artists"][0]):
            return None
        return i if rec == expected_line(t, cls, shown, artist) else None
    return None


def plural(n, what):
    return "%d %s%s" % (n, what, "" if n == 1 else "s")


class StatusLines:
    """mpris-status on the bus, its lines collected as they come."""

    def __init__(self, procs, binary, env, folder):
        self.deadline = procs.deadline
        self.err_path = os.path.join(folder, "mpris-status.err")
        self.proc = procs.spawn([binary], env=env, stdout=subprocess.PIPE,
                                stderr=open(self.err_path, "w"))
        self.raw = []
        self.lock = threading.Lock()
        self.ended = threading.Event()  # standard output closed: no more lines
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.raw.append(line.rstrip(b"\n"))
        self.ended.set()

    def count(self):
        with self.lock:
            return len(self.raw)

    def records(self, since=0):
        """The lines since that index, decoded; a Failure for any not of the form it must have."""
        with self.lock:
            raw = self.raw[since:]
        out = []
        for line in raw:
            rec = json.loads(line.decode("utf-8"))
            if list(rec) != ["class", "text", "tooltip"]:
                raise Failure("members are not class, text, tooltip: %r" % line)
            if re.search(rb"[&<>]", line):
                raise Failure("an unescaped & < or > in %r" % line)
            out.append(rec)
        return out

    def shown(self, index):
        """The short name a line shows, from its tooltip's last line."""
        return self.records(index)[0]["tooltip"].split("\n")[-1][1:-1]

    def wait(self, pred, since, what, seconds=STEP_SECONDS):
        """The index of the first line since that index for which pred holds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for i, rec in enumerate(self.records(since)):
                if pred(rec):
                    return since + i
            if self.ended.is_set() and not any(pred(r) for r in self.records(since)):
                break
            self.deadline.sleep(0.05)
        raise Failure("no line %s within %d s (exit %s); lines since: %s; stderr: %s"
                      % (what, seconds, self.proc.poll(),
                         [r.decode("utf-8", "replace") for r in self.raw[since:]],
                         self.stderr()))

    def lines_after(self, mark, settle=1.0):
        """The lines that came since mark, once they have stopped coming for `settle` s."""
        last, quiet = self.count(), time.monotonic()
        end = time.monotonic() + STEP_SECONDS
        while time.monotonic() - quiet < settle and time.monotonic() < end:
            self.deadline.sleep(0.05)
            if self.count() != last:
                last, quiet = self.count(), time.monotonic()
        return self.records(mark)

    def stderr(self):
        with open(self.err_path) as f:
            return f.read().strip()
