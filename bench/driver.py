#!/usr/bin/python3
"""Measures mpris-status against the floor (bench/floor.c) and playerctl on a private bus.

Started by bench/run, which builds the programs and passes their paths. Talks to the fixture
players through their stdin/stdout and reads each contender's stdout; it needs no D-Bus library.
Every process it starts is bounded in time and killed by its pid. Prints medians and ratios to the
floor, and writes the raw figures as JSON and a Markdown table into the results directory.
"""

import argparse
import contextlib
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
PLAYERCTL_FORMAT = (
    '{"class":"{{lc(status)}}","text":"{{artist}} - {{album}} - {{title}}",'
    '"tooltip":"{{title}} by {{artist}} from {{album}} ({{playerName}})"}'
)
BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="max_replies_per_connection">50000</limit>
  <limit name="reply_timeout">300000</limit>
</busconfig>
"""


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def now():
    return time.monotonic_ns()


class Bus:
    """A private dbus-daemon; never the user's bus."""

    def __init__(self, workdir):
        self.dir = tempfile.mkdtemp(prefix="bus-", dir=workdir)
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONF.format(dir=self.dir))
        self.proc = subprocess.Popen(
            ["timeout", "-s", "KILL", "1800", "dbus-daemon", "--config-file=" + conf, "--nofork",
             "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        if not ready:
            self.close()
            raise RuntimeError("dbus-daemon did not start")
        self.address = self.proc.stdout.readline().decode().strip()

    def env(self):
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME", "LANG", "LC_ALL")}
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        return env

    def close(self):
        stop(self.proc)


def stop(proc):
    """Ends a process started under timeout(1): SIGTERM to timeout, which passes it on."""
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Fixture:
    """One bench/fixture_player process, driven by lines on its stdin."""

    def __init__(self, path, bus, name, status):
        self.name = name
        self.proc = subprocess.Popen(
            ["timeout", "-s", "KILL", "1800", path, name, status], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, env=bus.env())
        self.buf = b""
        if self.reply("ready", 10) is None:
            raise RuntimeError("fixture %s did not start" % name)

    def reply(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                if line.decode().startswith(prefix):
                    return line.decode()
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                data = os.read(fd, 1 << 20)
                if not data:
                    return None
                self.buf += data

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def command(self, command, prefix, timeout=60):
        self.send(command)
        return self.reply(prefix, timeout)

    def gets(self):
        line = self.command("gets", "gets ", 10)
        return int(line.split()[1]) if line else -1

    def close(self):
        try:
            self.proc.stdin.close()  # the fixture exits at the end of its input
        except BrokenPipeError:
            pass
        stop(self.proc)


class Run:
    """One contender process with its stdout on a pipe; lines are counted and time-stamped."""

    def __init__(self, argv, env, errpath, limit=600):
        rfd, wfd = os.pipe()
        errfd = os.open(errpath, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        actions = [(os.POSIX_SPAWN_DUP2, wfd, 1), (os.POSIX_SPAWN_DUP2, errfd, 2),
                   (os.POSIX_SPAWN_CLOSE, rfd), (os.POSIX_SPAWN_CLOSE, wfd),
                   (os.POSIX_SPAWN_CLOSE, errfd)]
        self.start = now()
        # Not under timeout(1), which would put a process between us and the contender. The bound
        # is kept here instead: every Run is killed by pid in close(), and a watchdog (its own
        # process group, ended with it) kills it after `limit` seconds should the driver die.
        self.pid = os.posix_spawnp(argv[0], argv, env, file_actions=actions)
        os.close(wfd)
        os.close(errfd)
        self.watchdog = subprocess.Popen(
            ["sh", "-c", "sleep %d; kill -9 %d 2>/dev/null" % (limit, self.pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.fd = rfd
        self.lines = 0
        self.times = []  # completion time of each line
        self.first = None
        self.eof = False

    def poll(self, timeout):
        """Reads what is there (waiting up to timeout seconds); returns lines completed."""
        if self.eof:
            return 0
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return 0
        data = os.read(self.fd, 1 << 20)
        t = now()
        if not data:
            self.eof = True
            return 0
        n = data.count(b"\n")
        if n:
            if self.first is None:
                self.first = t
            self.lines += n
            self.times.extend([t] * n)
        return n

    def wait_lines(self, total, timeout, quiet=None):
        """Reads until `total` lines in all, `timeout` seconds, or `quiet` seconds with no line."""
        deadline = time.monotonic() + timeout
        last = time.monotonic()
        while self.lines < total and not self.eof:
            t = time.monotonic()
            if t >= deadline or (quiet is not None and t - last >= quiet):
                break
            if self.poll(min(deadline - t, 0.2)):
                last = time.monotonic()
        return self.lines >= total

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.eof:
            self.poll(deadline - time.monotonic())

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime (all threads, dead ones too)

    def status(self):
        out = {}
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmHWM", "VmRSS", "Threads"):
                    out[key] = int(value.split()[0])  # kB, or a count
        return out

    def tasks(self):
        """Context switches and on-CPU nanoseconds, summed over the live threads."""
        switches = 0
        cpu_ns = 0
        base = "/proc/%d/task" % self.pid
        for tid in os.listdir(base):
            try:
                with open("%s/%s/status" % (base, tid)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
                with open("%s/%s/schedstat" % (base, tid)) as f:
                    cpu_ns += int(f.read().split()[0])
            except FileNotFoundError:
                pass
        return switches, cpu_ns

    def close(self, sig=signal.SIGKILL, wait=5):
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + wait
        while os.waitpid(self.pid, os.WNOHANG)[0] == 0:
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                break
            time.sleep(0.01)
        os.close(self.fd)
        try:
            os.killpg(self.watchdog.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.watchdog.wait()


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def percentile(xs, p):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    k = min(len(xs) - 1, max(0, int(round(p / 100.0 * len(xs) + 0.5)) - 1))
    return xs[k]


class Bench:
    def __init__(self, args):
        self.args = args
        self.full = args.full
        self.workdir = tempfile.mkdtemp(prefix="mpris-bench-")
        self.results = {}
        # Quick mode halves the burst to stay within its time; the memory target is for 20,000.
        self.burst_count = 20000 if self.full else 10000
        self.contenders = [("floor", [args.floor]), ("mpris-status", [args.ours])]
        if args.playerctl:
            self.contenders.append(
                ("playerctl", [args.playerctl, "--follow", "metadata", "--format", PLAYERCTL_FORMAT]))
        os.makedirs(args.out, exist_ok=True)
        self.errlog = os.path.join(args.out, "stderr.log")
        open(self.errlog, "w").close()

    def record(self, key, contender, value):
        self.results.setdefault(key, {}).setdefault(contender, []).append(value)

    @contextlib.contextmanager
    def players(self, n):
        """A private bus with n fixture players: n - 1 paused ones, then the one playing player,
        started last. Yields (bus, players); all of them are ended afterwards."""
        bus = Bus(self.workdir)
        players = []
        try:
            for i in range(n):
                status = "Playing" if i == n - 1 else "Paused"
                players.append(Fixture(self.args.fixture, bus,
                                       "org.mpris.MediaPlayer2.bench%02d" % i, status))
            yield bus, players
        finally:
            for p in players:
                p.close()
            bus.close()

    def start(self, argv, bus, limit=600):
        return Run(argv, bus.env(), self.errlog, limit)

    # 1. Start-up: exec to the first complete line.
    def startup(self):
        reps = 15 if self.full else 9
        for n in (1, 10, 50):
            with self.players(n) as (bus, players):
                for rep in range(reps + 1):  # the first round warms caches and is not counted
                    for name, argv in self.contenders:
                        for p in players:
                            p.gets()
                        run = self.start(argv, bus)
                        ok = run.wait_lines(1, 30)
                        elapsed = (run.first - run.start) / 1e6 if ok else float("nan")
                        run.close()
                        gets = sum(p.gets() for p in players)
                        if rep == 0:
                            continue
                        self.record("startup_ms_%d" % n, name, elapsed)
                        self.record("startup_gets_%d" % n, name, gets)
            log("start-up with %d players done" % n)

    # 2. Burst, and 4. memory around it.
    def burst(self):
        self.signals("burst", 3 if self.full else 1, self.burst_count)

    # The same with the whole backlog queued in the client before the first Get is answered.
    def flood(self):
        self.signals("flood", 1, 10000)

    def signals(self, kind, reps, count):
        prefix = "" if kind == "burst" else kind + "_"
        with self.players(1) as (bus, [player]):
            for rep in range(reps):
                for name, argv in self.contenders:
                    run = self.start(argv, bus)
                    if not run.wait_lines(1, 30):
                        log("%s: no first line" % name)
                        run.close()
                        continue
                    run.drain(0.3)
                    rest = run.status()
                    player.gets()
                    switches0, _ = run.tasks()
                    cpu0 = run.cpu_ticks()
                    t0 = now()
                    player.send("%s %d" % (kind, count))
                    run.wait_lines(1 + count, 300, quiet=10)
                    t1 = run.times[-1] if run.lines > 1 else now()
                    cpu1 = run.cpu_ticks()
                    switches1, _ = run.tasks()
                    done = player.reply("burst-done", 60)
                    after = run.status()
                    # Let a backlog drain and memory settle: lines keep coming only if some were
                    # still queued.
                    run.wait_lines(1 + count, 2, quiet=1)
                    time.sleep(1)
                    settled = run.status()
                    lines = run.lines - 1
                    gets = player.gets()
                    run.close()
                    self.record(prefix + "burst_wall_us", name, (t1 - t0) / 1e3 / max(lines, 1))
                    self.record(prefix + "burst_cpu_us", name,
                                (cpu1 - cpu0) * 1e6 / CLK_TCK / max(lines, 1))
                    self.record(prefix + "burst_lines_lost", name, count - lines)
                    self.record(prefix + "burst_switches_per_line", name,
                                (switches1 - switches0) / max(lines, 1))
                    self.record(prefix + "burst_gets_per_line", name, gets / max(lines, 1))
                    if done:
                        self.record(prefix + "burst_emit_ms", name, int(done.split()[2]) / 1e6)
                    self.record(prefix + "rss_start_kb", name, rest["VmRSS"])
                    self.record(prefix + "hwm_start_kb", name, rest["VmHWM"])
                    self.record(prefix + "hwm_burst_kb", name, after["VmHWM"])
                    self.record(prefix + "rss_burst_kb", name, after["VmRSS"])
                    self.record(prefix + "rss_settled_kb", name, settled["VmRSS"])
                    self.record(prefix + "rss_settled_growth_kb", name, settled["VmRSS"] - rest["VmRSS"])
                    self.record(prefix + "threads_after_burst", name, settled["Threads"])
                    log("%s %s: %d lines, %.1f s, emitter %s" %
                        (kind, name, lines, (t1 - t0) / 1e9, "done" if done else "NOT done"))

    # 3. Latency: one signal to its line.
    def latency(self):
        reps = 3 if self.full else 1
        count = 200
        with self.players(1) as (bus, [player]):
            for rep in range(reps):
                for name, argv in self.contenders:
                    run = self.start(argv, bus)
                    if not run.wait_lines(1, 30):
                        run.close()
                        continue
                    run.drain(0.3)
                    base = run.lines
                    player.send("interval %d 10" % count)
                    run.wait_lines(base + count, count * 0.01 + 30, quiet=5)
                    line = player.reply("times", 30)
                    run.drain(0.2)
                    run.close()
                    if not line:
                        continue
                    sent = [int(x) for x in line.split()[1:]]
                    got = run.times[base:base + count]
                    lat = [(g - s) / 1e3 for s, g in zip(sent, got)]
                    for x in lat:
                        self.record("latency_us", name, x)
                    self.record("latency_lost", name, count - (run.lines - base))

    # 5. Idle: all contenders side by side, no signal for a while.
    def idle(self):
        seconds = 10 if self.full else 5
        with self.players(1) as (bus, _):
            runs = []
            try:
                for name, argv in self.contenders:
                    run = self.start(argv, bus)
                    run.wait_lines(1, 30)
                    runs.append((name, run))
                time.sleep(1)
                before = [(name, run.tasks(), run.cpu_ticks()) for name, run in runs]
                time.sleep(seconds)
                for (name, run), (_, (s0, c0), t0) in zip(runs, before):
                    s1, c1 = run.tasks()
                    run.poll(0)
                    self.record("idle_switches", name, s1 - s0)
                    self.record("idle_cpu_us", name, (c1 - c0) / 1e3)
                    self.record("idle_cpu_ticks", name, run.cpu_ticks() - t0)
                    self.record("idle_threads", name, run.status()["Threads"])
            finally:
                for _, run in runs:
                    run.close()

    # 6. Instructions, counted by callgrind: start-up alone, and start-up plus N events.
    def instructions(self):
        events = 2000
        for n in (1, 50):
            with self.players(n) as (bus, players):
                for name, argv in self.contenders:
                    totals = {}
                    for signals in ((0, events) if n == 1 else (0,)):
                        outfile = os.path.join(self.args.out, "callgrind.%s.n%d.e%d" %
                                               (name, n, signals))
                        vg = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + outfile,
                              "--dump-instr=no"] + argv
                        run = self.start(vg, bus, limit=900)
                        if not run.wait_lines(1, 300):
                            log("callgrind %s: no first line" % name)
                            run.close()
                            continue
                        if signals:
                            run.drain(0.5)
                            players[-1].send("burst %d" % signals)
                            run.wait_lines(1 + signals, 600, quiet=30)
                            players[-1].reply("burst-done", 60)
                            run.drain(1)
                            if run.lines - 1 != signals:
                                log("callgrind %s: %d lines for %d signals" %
                                    (name, run.lines - 1, signals))
                        run.close(signal.SIGTERM, wait=60)
                        totals[signals] = callgrind_total(outfile)
                    if 0 in totals:
                        self.record("instr_startup_%d" % n, name, totals[0])
                    if 0 in totals and events in totals:
                        self.record("instr_event", name, (totals[events] - totals[0]) / events)
            log("callgrind with %d players done" % n)

    def run(self):
        steps = self.args.only.split(",") if self.args.only else [
            "startup", "burst", "latency", "idle"] + (["flood", "instructions"] if self.full else [])
        for step in steps:
            t = time.monotonic()
            getattr(self, step)()
            log("%s: %.0f s" % (step, time.monotonic() - t))
        shutil.rmtree(self.workdir, ignore_errors=True)
        with open(os.path.join(self.args.out, "results.json"), "w") as f:
            json.dump(self.results, f, indent=1)
        table = "Burst of %d signals; %s mode.\n\n" % (
            self.burst_count, "full" if self.full else "quick") + self.table()
        with open(os.path.join(self.args.out, "table.md"), "w") as f:
            f.write(table)
        print(table)

    def table(self):
        return table_for(self.results, [n for n, _ in self.contenders])


def callgrind_total(path):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(("totals:", "summary:")):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return float("nan")


ROWS = [
    ("startup_ms_1", "start-up, 1 player (ms)", median),
    ("startup_ms_10", "start-up, 10 players (ms)", median),
    ("startup_ms_50", "start-up, 50 players (ms)", median),
    ("startup_gets_50", "Gets at start-up, 50 players", median),
    ("burst_wall_us", "burst: wall per line (µs)", median),
    ("burst_cpu_us", "burst: CPU per line (µs)", median),
    ("burst_lines_lost", "burst: lines lost", max),
    ("burst_gets_per_line", "burst: Gets per line", median),
    ("burst_switches_per_line", "burst: context switches per line (all threads)", median),
    ("burst_emit_ms", "burst: the fixture's emitting time (ms)", median),
    ("flood_burst_wall_us", "flood of 10,000: wall per line (µs)", median),
    ("flood_burst_cpu_us", "flood of 10,000: CPU per line (µs)", median),
    ("flood_burst_lines_lost", "flood: lines lost", max),
    ("flood_hwm_burst_kb", "flood: VmHWM after (kB)", median),
    ("flood_rss_settled_growth_kb", "flood: VmRSS growth 1 s after vs start-up (kB)", median),
    ("latency_us", "latency, median (µs)", median),
    ("latency_p99", "latency, p99 (µs)", None),
    ("latency_lost", "latency: lines lost of 200", max),
    ("rss_start_kb", "VmRSS after start-up (kB)", median),
    ("hwm_start_kb", "VmHWM after start-up (kB)", median),
    ("hwm_burst_kb", "VmHWM after burst (kB)", median),
    ("rss_burst_kb", "VmRSS right after burst (kB)", median),
    ("rss_settled_kb", "VmRSS 1 s after burst (kB)", median),
    ("rss_settled_growth_kb", "VmRSS growth, 1 s after burst vs start-up (kB)", median),
    ("idle_switches", "idle: context switches", median),
    ("idle_cpu_us", "idle: CPU (µs)", median),
    ("instr_startup_1", "instructions, start-up, 1 player", median),
    ("instr_startup_50", "instructions, start-up, 50 players", median),
    ("instr_event", "instructions per event", median),
]


def fmt(x):
    if isinstance(x, float):
        if x != x:
            return "n/a"
        if abs(x) >= 100:
            return "%.0f" % x
        return "%.3g" % x
    return str(x)


def table_for(results, names):
    head = "| figure | " + " | ".join(names) + " | " + " | ".join(
        "%s / floor" % n for n in names if n != "floor") + " |\n"
    head += "|---" * (1 + len(names) + len(names) - 1) + "|\n"
    body = ""
    for key, label, agg in ROWS:
        if key == "latency_p99":
            data = {n: percentile(v, 99) for n, v in results.get("latency_us", {}).items()}
        else:
            data = {n: agg(v) for n, v in results.get(key, {}).items() if v}
        if not data:
            continue
        cells = [fmt(data.get(n, float("nan"))) for n in names]
        floor = data.get("floor")
        ratios = []
        for n in names:
            if n == "floor":
                continue
            v = data.get(n)
            ratios.append("%.2f" % (v / floor) if floor and v is not None and v == v else "")
        body += "| %s | %s | %s |\n" % (label, " | ".join(cells), " | ".join(ratios))
    return head + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ours", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--playerctl", default="")
    ap.add_argument("--out", required=True)
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--only", default="", help="comma-separated steps, e.g. startup,burst")
    args = ap.parse_args()
    bench = Bench(args)
    bench.run()


if __name__ == "__main__":
    main()
