// Deliberate faults, compiled with the module's sanitizer flags, that show
// the sanitizer run can see a fault at all: each must produce a report that
// the run detects, or the run itself is broken.
#include <stdlib.h>
#include <string.h>

// Reads one byte past the end of a heap block of the given size: an
// AddressSanitizer report (the size is not known at compile time, so UBSan's
// object-size check cannot take the report first).
int canary_heap_overflow(int size) {
    volatile char *block = malloc((size_t)size);
    memset((char *)block, 0, (size_t)size);
    int value = block[size];
    free((char *)block);
    return value;
}

// Signed overflow: an UndefinedBehaviorSanitizer report.
int canary_signed_overflow(int value) { return value + 2147483647; }

// Allocates a block and forgets it: one leak per call.
void canary_leak(void) {
    volatile char *block = malloc(24);
    block[0] = 1;
}
