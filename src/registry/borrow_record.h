/* The shared borrow registry's record, as every cooperating extension module
 * in the process reads and writes it. C and C++ include this header: the
 * module, the benchmark's floor and the tests' C helpers.
 *
 * The registry is a capsule, named like the attribute, set as the attribute
 * ONDULIX_BORROW_REGISTRY_ATTRIBUTE of numpy.core.multiarray; its pointer is
 * the record. Every operation runs with the GIL held, which serialises them
 * across modules, and reports through its return code only: it leaves no
 * Python exception pending. */
#ifndef ONDULIX_BORROW_RECORD_H
#define ONDULIX_BORROW_RECORD_H

#include <Python.h>
#include <stdint.h>

/* Macros, not constants or enums: C includes this header too.
 * NOLINTBEGIN(cppcoreguidelines-macro-usage,cppcoreguidelines-macro-to-enum) */
#define ONDULIX_BORROW_REGISTRY_ATTRIBUTE "_array_borrow_registry"

/* The version a new record carries. A reader accepts any version from 1 up
 * and uses the six fields below; 0 is not a valid record. */
#define ONDULIX_BORROW_REGISTRY_VERSION 1

/* What the acquiring operations return. */
#define ONDULIX_BORROW_GRANTED 0
/* The memory is borrowed in a way that excludes this borrow. */
#define ONDULIX_BORROW_CONFLICT (-1)
/* acquire_write only: the array is not writeable. */
#define ONDULIX_BORROW_NOT_WRITEABLE (-2)
/* NOLINTEND(cppcoreguidelines-macro-usage,cppcoreguidelines-macro-to-enum) */

/* 48 bytes in native byte order and alignment. `state` belongs to the
 * module that created the record and is passed unchanged as the first
 * argument of every operation. */
typedef struct ondulix_borrow_record {
    uint64_t version;
    void *state;
    int32_t (*acquire_read)(void *state, PyObject *array);
    int32_t (*acquire_write)(void *state, PyObject *array);
    void (*release_read)(void *state, PyObject *array);
    void (*release_write)(void *state, PyObject *array);
} ondulix_borrow_record;

#ifdef __cplusplus
static_assert(sizeof(ondulix_borrow_record) == 48, "the record is six 8-byte fields");
#else
_Static_assert(sizeof(ondulix_borrow_record) == 48, "the record is six 8-byte fields");
#endif

#endif /* ONDULIX_BORROW_RECORD_H */
