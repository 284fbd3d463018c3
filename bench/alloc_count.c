/* Counts a process's heap allocations, for the bench's events step: loaded with LD_PRELOAD, it
 * takes the place of malloc and its family (glibc lets a program replace them, and its own
 * calls, operator new's among them, come here too), counts each call, and hands it on to glibc's
 * allocator under its __libc_ names.
 *
 *   LD_PRELOAD=alloc_count.so BENCH_ALLOC_COUNTS=/dev/shm/FILE program ...
 *
 * The counters live in FILE, mapped shared, so that the driver reads them while the program
 * runs, before and after the events it measures: no start-up or exit to subtract, and no
 * syscall or lock per allocation. FILE should be on tmpfs, so that writing to it never waits
 * for the disk. Calls made before this library's constructor (the loader's, libc's own start)
 * are counted in a private copy and never seen. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

/* The layout the driver reads: eight little-endian 64-bit counters. */
struct counts {
    uint64_t malloc_calls;
    uint64_t calloc_calls;
    uint64_t realloc_calls;  /* realloc and reallocarray, a null pointer included */
    uint64_t aligned_calls;  /* memalign, posix_memalign, aligned_alloc, valloc, pvalloc */
    uint64_t free_calls;     /* free of a non-null pointer */
    uint64_t bytes;          /* bytes asked for, by every call above but free */
    uint64_t spare[2];
};

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static struct counts early;
static struct counts* counts = &early;

__attribute__((constructor)) static void map_counts(void) {
    const char* path = getenv("BENCH_ALLOC_COUNTS");
    if (!path) return;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    void* p = MAP_FAILED;
    if (ftruncate(fd, sizeof(struct counts)) == 0)
        p = mmap(NULL, sizeof(struct counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) counts = p;
}

static void count(uint64_t* field, size_t bytes) {
    __atomic_fetch_add(field, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&counts->bytes, bytes, __ATOMIC_RELAXED);
}

void* malloc(size_t n) {
    count(&counts->malloc_calls, n);
    return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
    count(&counts->calloc_calls, n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) {
    count(&counts->realloc_calls, n);
    return __libc_realloc(p, n);
}

void* reallocarray(void* p, size_t n, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(p, bytes);
}

void free(void* p) {
    if (p) __atomic_fetch_add(&counts->free_calls, 1, __ATOMIC_RELAXED);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t n) {
    count(&counts->aligned_calls, n);
    return __libc_memalign(alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) {
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t n) { return memalign((size_t)sysconf(_SC_PAGESIZE), n); }

void* pvalloc(size_t n) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return memalign(page, (n + page - 1) / page * page);
}
