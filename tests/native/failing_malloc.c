/* A malloc that fails on demand, preloaded (LD_PRELOAD) into an interpreter
 * that runs with PYTHONMALLOC=malloc, so that Python's objects, NumPy's
 * memory and the C++ heap all come from it.
 *
 * fault_arm(n, persistent) makes the n-th allocation from then on fail (and,
 * when persistent, every one after it) until fault_disarm(). Every block
 * handed out is counted, so fault_live() is the number of blocks allocated
 * and not yet freed: a failure path that leaks makes it grow from one
 * identical call to the next. The stack of the first injected failure is
 * kept for fault_trace(). fault_arm_within(symbol) instead fails every
 * allocation made inside one function of the process, wherever it comes in
 * the sequence.
 *
 * The real allocator is the next one in the search order: the C library's,
 * or AddressSanitizer's when its runtime is preloaded after this library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))
/* Static TLS, as a preloaded library may use: other models call
 * __tls_get_addr, which AddressSanitizer intercepts and cannot serve before
 * it is initialised, when the first allocations already come here. */
#define THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))

static void *(*real_malloc)(size_t);
static void *(*real_calloc)(size_t, size_t);
static void *(*real_realloc)(void *, size_t);
static void (*real_free)(void *);
static void *(*real_memalign)(size_t, size_t);

/* dlsym itself may allocate before the real functions are known; such
 * early blocks come from here and are never given back. */
static _Alignas(64) unsigned char early[1 << 16];
static size_t early_used;

static int from_early(const void *p) {
    return (const unsigned char *)p >= early &&
           (const unsigned char *)p < early + sizeof early;
}

static void *early_alloc(size_t size) {
    size_t start = (early_used + 63) & ~(size_t)63;
    if (start + size > sizeof early)
        return NULL;
    early_used = start + size;
    return early + start;
}

static THREAD_LOCAL int resolving;

static int resolve(void) {
    if (real_free != NULL)
        return 1;
    if (resolving)
        return 0;
    resolving = 1;
    real_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
    real_calloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    real_realloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
    real_memalign = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
    real_free = (void (*)(void *))dlsym(RTLD_NEXT, "free");
    resolving = 0;
    return real_free != NULL;
}

/* Allocations counted since the last fault_arm; which one fails first (0:
 * none); whether every later one fails too; failures injected. */
static long counted;
static long fail_at;
static int persistent;
static long failures;
static long live;

#define TRACE_DEPTH 24
static void *trace[TRACE_DEPTH];
static int trace_depth;
static THREAD_LOCAL int tracing;

/* The code of the function whose allocations fail, when one is targeted. */
static uintptr_t within_start, within_end;

static int called_within(void) {
    void *frames[TRACE_DEPTH];
    tracing = 1;
    const int depth = backtrace(frames, TRACE_DEPTH);
    tracing = 0;
    for (int i = 0; i < depth; ++i) {
        const uintptr_t address = (uintptr_t)frames[i];
        if (address > within_start && address <= within_end)
            return 1;
    }
    return 0;
}

/* Whether this allocation is to fail. Called once per allocation request. */
static int should_fail(void) {
    if (fail_at == 0 || tracing)
        return 0;
    const long n = __atomic_add_fetch(&counted, 1, __ATOMIC_RELAXED);
    if (within_end != 0 ? !called_within() : n < fail_at || (n > fail_at && !persistent))
        return 0;
    if (__atomic_fetch_add(&failures, 1, __ATOMIC_RELAXED) == 0) {
        tracing = 1;
        trace_depth = backtrace(trace, TRACE_DEPTH);
        tracing = 0;
    }
    return 1;
}

static void *counted_block(void *p) {
    if (p != NULL)
        __atomic_add_fetch(&live, 1, __ATOMIC_RELAXED);
    return p;
}

EXPORT void *malloc(size_t size) {
    if (!resolve())
        return early_alloc(size);
    if (should_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    return counted_block(real_malloc(size));
}

EXPORT void *calloc(size_t count, size_t size) {
    if (!resolve()) {
        if (size != 0 && count > SIZE_MAX / size)
            return NULL;
        return early_alloc(count * size); /* static storage is zeroed */
    }
    if (should_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    return counted_block(real_calloc(count, size));
}

EXPORT void free(void *p) {
    if (p == NULL || from_early(p))
        return;
    __atomic_sub_fetch(&live, 1, __ATOMIC_RELAXED);
    real_free(p);
}

EXPORT void *realloc(void *p, size_t size) {
    if (p == NULL)
        return malloc(size);
    if (from_early(p)) {
        void *moved = malloc(size);
        if (moved != NULL)
            memcpy(moved, p,
                   size < (size_t)(early + sizeof early - (unsigned char *)p)
                       ? size
                       : (size_t)(early + sizeof early - (unsigned char *)p));
        return moved;
    }
    if (size == 0) {
        free(p);
        return NULL;
    }
    if (should_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_realloc(p, size);
}

EXPORT void *reallocarray(void *p, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(p, count * size);
}

EXPORT void *memalign(size_t alignment, size_t size) {
    if (!resolve())
        return alignment <= 64 ? early_alloc(size) : NULL;
    if (should_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    return counted_block(real_memalign(alignment, size));
}

EXPORT void *aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

EXPORT int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = memalign(alignment, size);
    if (p == NULL)
        return ENOMEM;
    *out = p;
    return 0;
}

EXPORT void *valloc(size_t size) { return memalign(4096, size); }

EXPORT void *pvalloc(size_t size) {
    return memalign(4096, (size + 4095) & ~(size_t)4095);
}

/* The interface, for ctypes and for the test extension. */

EXPORT void fault_arm(long n, int every_later_one) {
    /* The first backtrace loads the unwinder, which allocates: do that now. */
    void *warm[2];
    tracing = 1;
    backtrace(warm, 2);
    tracing = 0;
    __atomic_store_n(&counted, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&failures, 0, __ATOMIC_RELAXED);
    trace_depth = 0;
    persistent = every_later_one;
    within_start = within_end = 0;
    __atomic_store_n(&fail_at, n, __ATOMIC_SEQ_CST);
}

/* Fail every allocation made inside the named function (a return address
 * within its code is on the stack); returns 0 if it cannot be found. */
EXPORT int fault_arm_within(const char *symbol) {
    void *start = dlsym(RTLD_DEFAULT, symbol);
    Dl_info info;
    const ElfW(Sym) *entry = NULL;
    if (start == NULL || !dladdr1(start, &info, (void **)&entry, RTLD_DL_SYMENT) ||
        entry == NULL || entry->st_size == 0)
        return 0;
    fault_arm(1, 1);
    within_start = (uintptr_t)start;
    within_end = (uintptr_t)start + entry->st_size;
    return 1;
}

/* Stop failing; returns the number of failures injected since fault_arm. */
EXPORT long fault_disarm(void) {
    __atomic_store_n(&fail_at, 0, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&failures, __ATOMIC_RELAXED);
}

/* Allocations requested between fault_arm and fault_disarm. */
EXPORT long fault_counted(void) { return __atomic_load_n(&counted, __ATOMIC_RELAXED); }

EXPORT long fault_live(void) { return __atomic_load_n(&live, __ATOMIC_RELAXED); }

/* The return addresses of the first injected failure, innermost first. */
EXPORT int fault_trace(void **out, int size) {
    int n = trace_depth < size ? trace_depth : size;
    memcpy(out, trace, (size_t)n * sizeof(void *));
    return n;
}
