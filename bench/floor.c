/* The floor: the least a client on sd-bus can do to make exactly mpris-status's bus calls.
 *
 * Hello (in sd_bus_start), ListNames, two Gets per MPRIS name, the same galloping insertion as
 * player.h's Order (so the same k comparisons of four Gets each), AddMatch, the first line, and
 * then for every signal two Gets, a rendered line and one write. The bus address comes from
 * DBUS_SESSION_BUS_ADDRESS. With BENCH_FLOOR_VERBOSE set, it reports n and k on stderr. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

/* Matched without a trailing dot, so main also takes a name that is exactly this prefix;
   short_name strips the dotted form below and leaves such a name whole. */
static const char kPrefix[] = "org.mpris.MediaPlayer2";
static const char kPrefixDot[] = "org.mpris.MediaPlayer2.";
static const char kPath[] = "/org/mpris/MediaPlayer2";
static const char kInterface[] = "org.mpris.MediaPlayer2.Player";
/* No sender is given, so a property signal from any player at this path matches, not just from the
   one being shown. */
static const char kRule[] =
    "type='signal',path='/org/mpris/MediaPlayer2',interface='org.freedesktop.DBus.Properties'";

/* name is borrowed from the ListNames array in main, which is why that array stays allocated. The
   other strings are heap copies owned by the player, and main sets them to "" at first so that
   write_line never meets a null pointer. */
struct player {
    const char* name;
    char* shortName;
    bool playing;
    char* title;
    char* artist;
    char* album;
};

static sd_bus* bus;
static struct player** players;
static size_t count;
/* Each comparison costs four Gets, and main's first pass two per player, so the Gets before the
   first line number 2n + 4k: with two players, k is 1 and the total is 8. */
static size_t comparisons;

/* Takes an errno of either sign, since sd-bus returns negative ones while callers here also pass
   ENOMEM or EINVAL as they are. */
static void die(const char* what, int r) {
    fprintf(stderr, "panic: %s: %s\n", what, strerror(r < 0 ? -r : r));
    exit(2);
}

/* A growable byte buffer. */
struct buf {
    char* data;
    size_t len, cap;
};

/* Keeps data NUL-terminated after every call, with len leaving the NUL out. Capacity starts at 256
   and doubles until it fits: a first put of 300 bytes needs 301, so it allocates 512. Even an
   empty put allocates, which callers use to get a non-null "". s must not point into b's own data,
   because realloc may move it. */
static void put(struct buf* b, const char* s, size_t n) {
    if (b->len + n + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (b->len + n + 1 > cap) cap *= 2;
        b->data = realloc(b->data, cap);
        if (!b->data) die("realloc", ENOMEM);
        b->cap = cap;
    }
    memcpy(b->data + b->len, s, n);
    b->len += n;
    b->data[b->len] = '\0';
}

static void puts_(struct buf* b, const char* s) {
    put(b, s, strlen(s));
}

/* Blocks until the answer comes. On success the caller owns the reply and must unref it; the
   error's text is dropped and just the code returned. */
static int get(const char* destination, const char* property, sd_bus_message** reply) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, destination, kPath, "org.freedesktop.DBus.Properties", "Get",
                               &error, reply, "ss", kInterface, property);
    sd_bus_error_free(&error);
    return r;
}

static void replace(char** field, const char* value) {
    free(*field);
    *field = strdup(value);
    if (!*field) die("strdup", ENOMEM);
}

/* Walks the a{sv} and takes artist (joined with ", "), title and album; skips the rest. */
static int take_metadata(struct player* p, sd_bus_message* m) {
    int r = sd_bus_message_enter_container(m, 'v', "a{sv}");
    if (r < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    struct buf artist = {0};
    /* Forces an allocation, so that a track without an artist still ends up with "" and not a null
       pointer. */
    puts_(&artist, "");
    /* title and album will point into the message, so they are valid only while the caller holds
       it; replace copies them at the end. */
    const char* title = "";
    const char* album = "";
    /* Returns 0 at the end of the array, which ends the loop; a negative result is caught after
       it. */
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        if (strcmp(key, "xesam:artist") == 0) {
            if ((r = sd_bus_message_enter_container(m, 'v', "as")) < 0) return r;
            if ((r = sd_bus_message_enter_container(m, 'a', "s")) < 0) return r;
            const char* one;
            bool first = true;
            while ((r = sd_bus_message_read(m, "s", &one)) > 0) {
                if (!first) puts_(&artist, ", ");
                puts_(&artist, one);
                first = false;
            }
            if (r < 0) return r;
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        } else if (strcmp(key, "xesam:title") == 0) {
            /* Fails if the variant holds anything but a string, and the whole update is then
               abandoned. */
            if ((r = sd_bus_message_read(m, "v", "s", &title)) < 0) return r;
        } else if (strcmp(key, "xesam:album") == 0) {
            if ((r = sd_bus_message_read(m, "v", "s", &album)) < 0) return r;
        } else {
            if ((r = sd_bus_message_skip(m, "v")) < 0) return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    /* The player changes only here, after the whole dictionary has been read, so a malformed reply
       leaves the previous track in place. */
    free(p->artist);
    p->artist = artist.data;
    replace(&p->title, title);
    replace(&p->album, album);
    return 0;
}

/* The status is required and a failure ends the program, but a failed Metadata call or a malformed
   answer just keeps the old track fields. */
static void refresh(struct player* p) {
    sd_bus_message* reply = NULL;
    int r = get(p->name, "PlaybackStatus", &reply);
    if (r < 0) die("PlaybackStatus", r);
    const char* status = "";
    if ((r = sd_bus_message_read(reply, "v", "s", &status)) < 0) die("PlaybackStatus", r);
    /* status points into the reply, so it has to be examined before the unref. */
    p->playing = strstr(status, "Playing") != NULL;
    sd_bus_message_unref(reply);
    reply = NULL;
    if (get(p->name, "Metadata", &reply) >= 0) take_metadata(p, reply);
    sd_bus_message_unref(reply);
}

/* Asks both players afresh, so the answer can change between calls. Only playing against not
   playing counts as less; equal players are not less either way, so order keeps them in their
   existing sequence. */
static bool less(size_t i, size_t j) {
    ++comparisons;
    refresh(players[i]);
    refresh(players[j]);
    return players[i]->playing && !players[j]->playing;
}

static void swap(size_t i, size_t j) {
    struct player* t = players[i];
    players[i] = players[j];
    players[j] = t;
}

/* player.h's Order, step for step. */
static void order(void) {
    for (size_t i = 1; i < count; ++i) {
        /* The new place lies in (lo, hi]: the player goes before hi, and after lo once one is
           found. The gallop probes 1, 2, 4... places back. For i = 5 it tries 4, 3, 1; if the
           first two are less and 1 is not, hi = 3 and lo = 1, and the search below tries 2. If
           that is less too, hi = 2 and three swaps bring the player there. */
        size_t hi = i, lo = 0;
        bool haveLo = false;
        for (size_t offset = 1;; offset *= 2) {
            size_t q = offset < i ? i - offset : 0;
            if (!less(i, q)) {
                lo = q;
                haveLo = true;
                break;
            }
            hi = q;
            /* Less than even the first player: hi is 0, haveLo stays false, and no binary search
               is needed. */
            if (q == 0) break;
        }
        if (haveLo) {
            while (hi - lo > 1) {
                size_t mid = lo + (hi - lo) / 2;
                if (less(i, mid)) {
                    hi = mid;
                } else {
                    lo = mid;
                }
            }
        }
        for (size_t k = i; k > hi; --k) swap(k - 1, k);
    }
}

static void json_string(struct buf* b, const char* s) {
    put(b, "\"", 1);
    for (; *s; ++s) {
        /* Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters below;
           they are copied unchanged. */
        unsigned char c = (unsigned char)*s;
        char esc[8];
        switch (c) {
            case '"':
                puts_(b, "\\\"");
                break;
            case '\\':
                puts_(b, "\\\\");
                break;
            case '\n':
                puts_(b, "\\n");
                break;
            case '\r':
                puts_(b, "\\r");
                break;
            case '\t':
                puts_(b, "\\t");
                break;
            case '<':
                puts_(b, "\\u003c");
                break;
            case '>':
                puts_(b, "\\u003e");
                break;
            case '&':
                puts_(b, "\\u0026");
                break;
            default:
                if (c < 0x20) {
                    snprintf(esc, sizeof esc, "\\u%04x", c);
                    puts_(b, esc);
                } else {
                    put(b, (const char*)s, 1);
                }
        }
    }
    put(b, "\"", 1);
}

/* The line is built whole before writing, so that it normally goes out in one write. The loop
   resumes after a short write or EINTR; any other error drops the rest of the line. */
static void write_line(const struct player* p) {
    struct buf text = {0}, tooltip = {0}, line = {0};
    puts_(&text, p->playing ? "\xef\xa3\xa3 " : "\xe2\x96\xb6 ");
    puts_(&text, p->artist);
    puts_(&text, " - ");
    puts_(&text, p->album);
    puts_(&text, " - ");
    puts_(&text, p->title);
    puts_(&tooltip, p->title);
    puts_(&tooltip, "\nby ");
    puts_(&tooltip, p->artist);
    puts_(&tooltip, "\nfrom ");
    puts_(&tooltip, p->album);
    puts_(&tooltip, "\n(");
    puts_(&tooltip, p->shortName);
    puts_(&tooltip, ")");
    puts_(&line, "{\"class\":");
    json_string(&line, p->playing ? "playing" : "paused");
    puts_(&line, ",\"text\":");
    json_string(&line, text.data);
    puts_(&line, ",\"tooltip\":");
    json_string(&line, tooltip.data);
    puts_(&line, "}\n");
    size_t done = 0;
    while (done < line.len) {
        ssize_t w = write(STDOUT_FILENO, line.data + done, line.len - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += (size_t)w;
    }
    free(text.data);
    free(tooltip.data);
    free(line.data);
}

/* Removes every occurrence of the dotted prefix, not just a leading one:
   "org.mpris.MediaPlayer2.bench00" gives "bench00". The caller owns the result. */
static char* short_name(const char* name) {
    struct buf b = {0};
    puts_(&b, "");
    const char* at;
    while ((at = strstr(name, kPrefixDot)) != NULL) {
        put(&b, name, (size_t)(at - name));
        name = at + strlen(kPrefixDot);
    }
    puts_(&b, name);
    return b.data;
}

int main(void) {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) die("DBUS_SESSION_BUS_ADDRESS", EINVAL);
    int r = sd_bus_new(&bus);
    if (r < 0) die("new", r);
    if ((r = sd_bus_set_address(bus, address)) < 0) die("address", r);
    if ((r = sd_bus_set_bus_client(bus, 1)) < 0) die("bus client", r);
    if ((r = sd_bus_start(bus)) < 0) die("start", r);

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = NULL;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames", &error, &reply, "");
    if (r < 0) die("ListNames", r);
    char** names = NULL;
    if ((r = sd_bus_message_read_strv(reply, &names)) < 0) die("ListNames", r);
    sd_bus_message_unref(reply);

    size_t total = 0;
    while (names[total]) ++total;
    /* Sized for every name on the bus, an upper bound on the players; at least 1, as calloc of
       zero items may return null. */
    players = calloc(total ? total : 1, sizeof *players);
    if (!players) die("calloc", ENOMEM);
    for (size_t i = 0; i < total; ++i) {
        if (strncmp(names[i], kPrefix, strlen(kPrefix)) != 0) continue;
        struct player* p = calloc(1, sizeof *p);
        if (!p) die("calloc", ENOMEM);
        p->name = names[i];
        p->shortName = short_name(names[i]);
        p->title = strdup("");
        p->artist = strdup("");
        p->album = strdup("");
        refresh(p);
        players[count++] = p;
    }
    if (count == 0) die("no player", ENOENT);
    order();
    if (getenv("BENCH_FLOOR_VERBOSE")) fprintf(stderr, "floor: n=%zu k=%zu\n", count, comparisons);

    reply = NULL;
    /* Subscribing only after the ordering keeps players' signals from arriving during it. */
    sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "AddMatch", &error, &reply, "s", kRule);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);

    write_line(players[0]);
    for (;;) {
        sd_bus_message* m = NULL;
        r = sd_bus_process(bus, &m);
        /* A closed connection is the normal end and exits with 0; other errors exit with 2. */
        if (r < 0) return r == -ECONNRESET || r == -ENOTCONN ? 0 : 2;
        if (m) {
            /* The bus daemon's own signals (NameAcquired) came before the subscription. */
            const char* sender = sd_bus_message_get_sender(m);
            if (sd_bus_message_is_signal(m, NULL, NULL) &&
                !(sender && strcmp(sender, "org.freedesktop.DBus") == 0)) {
                /* The order is not worked out again: whichever player sent the signal, the first
                   one is refreshed and printed. */
                refresh(players[0]);
                write_line(players[0]);
            }
            sd_bus_message_unref(m);
        }
        /* A positive result means there may be more to process, so waiting comes only once
           sd_bus_process returns 0. This also picks up signals that were queued while refresh
           waited for its replies. */
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) return r == -ECONNRESET || r == -ENOTCONN ? 0 : 2;
    }
}
