/* A media player for the benchmarks, on sd-bus: owns an MPRIS name, answers Properties.Get for
 * PlaybackStatus and an 11-key Metadata, counts the Gets it answers, and emits PropertiesChanged
 * signals on command.
 *
 *   fixture_player NAME [Playing|Paused]      (bus address from DBUS_SESSION_BUS_ADDRESS)
 *
 * It prints "ready" once NAME is owned, then reads commands from stdin, one per line:
 *   burst N          emit N signals as fast as the daemon takes them, answering Gets between
 *                    them; prints "burst-done N NS", NS the nanoseconds the emitting took
 *   flood N          the same, but Gets wait until the last signal has left
 *   interval N MS    emit N signals MS milliseconds apart; prints "times T1 ... TN", each the
 *                    CLOCK_MONOTONIC nanoseconds just before that signal was sent
 *   gets             prints "gets N", the Gets answered since the last "gets", and resets it
 *   quit             exits
 * End of stdin exits too. Each signal changes the track (a counter in title, trackid and url),
 * so that a client that prints only on change still prints once per signal. */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

static const char kPath[] = "/org/mpris/MediaPlayer2";
static const char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";

static sd_bus* bus;
static const char* status = "Paused";
static uint32_t track = 1;
static uint64_t gets;

static void die(const char* what, int r) {
    fprintf(stderr, "fixture_player: %s: %s\n", what, strerror(r < 0 ? -r : r));
    exit(1);
}

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int append_entry(sd_bus_message* m, const char* key, const char* type, ...);

static int get_metadata(sd_bus* b, const char* path, const char* interface, const char* property,
                        sd_bus_message* m, void* userdata, sd_bus_error* error) {
    (void)b, (void)path, (void)interface, (void)property, (void)userdata, (void)error;
    char trackid[64], title[64], url[128];
    snprintf(trackid, sizeof trackid, "/org/mpris/MediaPlayer2/Track/%" PRIu32, track);
    snprintf(title, sizeof title, "A Fairly Ordinary Song Title %" PRIu32, track);
    snprintf(url, sizeof url,
             "file:///home/user/Music/First%%20Artist/Second%%20Album/%02" PRIu32
             "%%20Ordinary%%20Song.flac",
             track % 100);
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0) return r;
    if ((r = append_entry(m, "mpris:trackid", "o", trackid)) < 0) return r;
    if ((r = append_entry(m, "mpris:length", "x", (int64_t)237066000)) < 0) return r;
    if ((r = append_entry(m, "mpris:artUrl", "s",
                          "file:///home/user/.cache/media-art/album-5f2c1e9a7b3d4e60.jpg")) < 0)
        return r;
    if ((r = append_entry(m, "xesam:title", "s", title)) < 0) return r;
    if ((r = append_entry(m, "xesam:artist", "as", 2, "First Artist", "Second Artist")) < 0)
        return r;
    if ((r = append_entry(m, "xesam:album", "s", "Second Album")) < 0) return r;
    if ((r = append_entry(m, "xesam:albumArtist", "as", 1, "First Artist")) < 0) return r;
    if ((r = append_entry(m, "xesam:trackNumber", "i", (int32_t)(track % 100))) < 0) return r;
    if ((r = append_entry(m, "xesam:discNumber", "i", (int32_t)1)) < 0) return r;
    if ((r = append_entry(m, "xesam:genre", "as", 2, "Rock", "Alternative")) < 0) return r;
    if ((r = append_entry(m, "xesam:url", "s", url)) < 0) return r;
    return sd_bus_message_close_container(m);
}

static int append_entry(sd_bus_message* m, const char* key, const char* type, ...) {
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(m, "s", key)) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'v', type)) < 0) return r;
    va_list ap;
    va_start(ap, type);
    r = sd_bus_message_appendv(m, type, ap);
    va_end(ap);
    if (r < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
}

/* A property getter that appends one value: a constant, or the status from the command line. */
#define GETTER(function, signature, value)                                                        \
    static int function(sd_bus* b, const char* path, const char* interface, const char* property, \
                        sd_bus_message* reply, void* userdata, sd_bus_error* error) {             \
        (void)b, (void)path, (void)interface, (void)property, (void)userdata, (void)error;        \
        return sd_bus_message_append(reply, signature, value);                                    \
    }

GETTER(get_status, "s", status)
GETTER(get_true, "b", 1)
GETTER(get_false, "b", 0)
GETTER(get_position, "x", (int64_t)1000000)
GETTER(get_one, "d", 1.0)
GETTER(get_identity, "s", "Bench Player")
GETTER(get_no_strings, "as", 0)

/* The whole player interface, as a real player has it: clients other than ours read more than
 * the two properties (CanControl, for one) before they show anything. */
static const sd_bus_vtable player_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", get_status, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Metadata", "a{sv}", get_metadata, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Rate", "d", get_one, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Volume", "d", get_one, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Position", "x", get_position, 0, 0),
    SD_BUS_PROPERTY("MinimumRate", "d", get_one, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MaximumRate", "d", get_one, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanGoNext", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("CanGoPrevious", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("CanPlay", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("CanPause", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("CanSeek", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("CanControl", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

static const sd_bus_vtable root_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Identity", "s", get_identity, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanQuit", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanRaise", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("HasTrackList", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", get_no_strings, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", get_no_strings, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

/* Counts every Get that reaches us, before the object dispatch answers it. */
static int count_gets(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    (void)userdata, (void)error;
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) ++gets;
    return 0;
}

static void process_all(void) {
    int r;
    while ((r = sd_bus_process(bus, NULL)) > 0) {
    }
    if (r < 0) die("process", r);
}

static void wait_bus(uint64_t timeout_us) {
    int r = sd_bus_wait(bus, timeout_us);
    if (r < 0 && r != -EINTR) die("wait", r);
}

static void emit_one(void) {
    ++track;
    int r = sd_bus_emit_properties_changed(bus, kPath, kPlayerInterface, "Metadata", NULL);
    if (r < 0) die("emit", r);
}

/* Emits n signals as fast as the daemon takes them. With `answer`, pending Gets are answered
 * between two signals, as a player that sends from its main loop would; without, only after the
 * last signal has left, so the whole backlog builds up in the client at once. */
static void burst(unsigned long n, int answer) {
    uint64_t start = now_ns();
    for (unsigned long i = 0; i < n; ++i) {
        emit_one();
        if (answer) process_all();
        uint64_t queued = 0;
        while (sd_bus_get_n_queued_write(bus, &queued) >= 0 && queued >= 64) {
            if (!answer) {
                int r = sd_bus_flush(bus);
                if (r < 0) die("flush", r);
                break;
            }
            wait_bus(100000);
            process_all();
        }
    }
    int r = sd_bus_flush(bus);
    if (r < 0) die("flush", r);
    printf("burst-done %lu %" PRIu64 "\n", n, now_ns() - start);
}

static void interval(unsigned long n, unsigned long ms) {
    uint64_t* times = calloc(n ? n : 1, sizeof *times);
    if (!times) die("calloc", ENOMEM);
    uint64_t next = now_ns();
    for (unsigned long i = 0; i < n; ++i) {
        for (;;) {
            uint64_t t = now_ns();
            if (t >= next) break;
            wait_bus((next - t) / 1000 + 1);
            process_all();
        }
        times[i] = now_ns();
        emit_one();
        int r = sd_bus_flush(bus);
        if (r < 0) die("flush", r);
        process_all();
        next += (uint64_t)ms * 1000000u;
    }
    fputs("times", stdout);
    for (unsigned long i = 0; i < n; ++i) printf(" %" PRIu64, times[i]);
    fputc('\n', stdout);
    free(times);
}

/* Runs one command line; returns 0 on "quit". */
static int command(char* line) {
    unsigned long a = 0, b = 0;
    if (sscanf(line, "burst %lu", &a) == 1) {
        burst(a, 1);
    } else if (sscanf(line, "flood %lu", &a) == 1) {
        burst(a, 0);
    } else if (sscanf(line, "interval %lu %lu", &a, &b) == 2) {
        interval(a, b);
    } else if (strncmp(line, "gets", 4) == 0) {
        printf("gets %" PRIu64 "\n", gets);
        gets = 0;
    } else if (strncmp(line, "quit", 4) == 0) {
        return 0;
    } else {
        fprintf(stderr, "fixture_player: unknown command: %s\n", line);
    }
    fflush(stdout);
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: fixture_player NAME [Playing|Paused]\n");
        return 2;
    }
    if (argc > 2) status = argv[2];
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) die("DBUS_SESSION_BUS_ADDRESS", EINVAL);

    int r = sd_bus_new(&bus);
    if (r < 0) die("new", r);
    if ((r = sd_bus_set_address(bus, address)) < 0) die("address", r);
    if ((r = sd_bus_set_bus_client(bus, 1)) < 0) die("bus client", r);
    if ((r = sd_bus_start(bus)) < 0) die("start", r);
    if ((r = sd_bus_add_filter(bus, NULL, count_gets, NULL)) < 0) die("filter", r);
    if ((r = sd_bus_add_object_vtable(bus, NULL, kPath, kPlayerInterface, player_vtable, NULL)) < 0)
        die("vtable", r);
    if ((r = sd_bus_add_object_vtable(bus, NULL, kPath, "org.mpris.MediaPlayer2", root_vtable,
                                      NULL)) < 0)
        die("vtable", r);
    if ((r = sd_bus_request_name(bus, argv[1], 0)) < 0) die("request name", r);
    printf("ready\n");
    fflush(stdout);

    char buf[512];
    size_t used = 0;
    for (;;) {
        process_all();
        struct pollfd fds[2] = {
            {.fd = sd_bus_get_fd(bus), .events = (short)sd_bus_get_events(bus)},
            {.fd = STDIN_FILENO, .events = POLLIN},
        };
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll", errno);
        }
        if (fds[1].revents == 0) continue;
        ssize_t got = read(STDIN_FILENO, buf + used, sizeof buf - 1 - used);
        if (got <= 0) return 0;
        used += (size_t)got;
        size_t start = 0;
        for (size_t i = 0; i < used; ++i) {
            if (buf[i] != '\n') continue;
            buf[i] = '\0';
            if (!command(buf + start)) return 0;
            start = i + 1;
        }
        memmove(buf, buf + start, used - start);
        used -= start;
        if (used == sizeof buf - 1) used = 0; /* an overlong line: drop it */
    }
}
