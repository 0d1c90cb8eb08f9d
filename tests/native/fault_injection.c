/* Test-only extension that makes allocations fail on demand.
 *
 * fail_data_allocations() installs a NumPy memory handler (PyDataMem_SetHandler)
 * whose allocations of array data fail as asked, optionally after running a
 * Python callback first; restore_data_allocations() puts the previous handler
 * back. call_with_failure() runs one call with the preloaded failing malloc
 * (failing_malloc.c) armed across that call alone. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include "../../src/registry/borrow_record.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

/* ------------------------------------------------------------------------ */
/* The NumPy memory handler */

static struct {
    int armed;
    Py_ssize_t skip;    /* allocations let through before the first failure */
    Py_ssize_t times;   /* allocations failed after those; -1: all of them */
    size_t min_size;    /* smaller allocations pass and are not counted */
    PyObject *callback; /* run before each counted allocation, or NULL */
    Py_ssize_t seen;    /* counted allocations since arming */
    Py_ssize_t failed;
    int in_callback;
} policy;

/* Data blocks of this handler that are still allocated. */
static Py_ssize_t live_blocks;

static void run_callback(void) {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    policy.in_callback = 1;
    PyObject *result = PyObject_CallNoArgs(policy.callback);
    policy.in_callback = 0;
    if (result == NULL)
        PyErr_WriteUnraisable(policy.callback);
    Py_XDECREF(result);
    PyErr_Restore(type, value, traceback);
    PyGILState_Release(gil);
}

static int fails_now(size_t size) {
    if (!policy.armed || policy.in_callback || size < policy.min_size)
        return 0;
    Py_ssize_t n = ++policy.seen;
    if (policy.callback != NULL)
        run_callback();
    if (n <= policy.skip || (policy.times >= 0 && n > policy.skip + policy.times))
        return 0;
    ++policy.failed;
    return 1;
}

static void *handler_malloc(void *ctx, size_t size) {
    (void)ctx;
    if (fails_now(size))
        return NULL;
    void *p = malloc(size);
    live_blocks += p != NULL;
    return p;
}

static void *handler_calloc(void *ctx, size_t count, size_t size) {
    (void)ctx;
    if (fails_now(count * size))
        return NULL;
    void *p = calloc(count, size);
    live_blocks += p != NULL;
    return p;
}

static void *handler_realloc(void *ctx, void *p, size_t size) {
    (void)ctx;
    if (fails_now(size))
        return NULL;
    void *q = realloc(p, size);
    live_blocks += p == NULL && q != NULL;
    return q;
}

static void handler_free(void *ctx, void *p, size_t size) {
    (void)ctx;
    (void)size;
    live_blocks -= p != NULL;
    free(p);
}

/* Arrays keep a reference to the handler that allocated them and free their
 * data through it, also after it has been replaced: it lives as long as the
 * module. */
static PyDataMem_Handler handler = {
    "ondulix_tests_failing_handler",
    1,
    {NULL, handler_malloc, handler_calloc, handler_realloc, handler_free},
};

static PyObject *handler_capsule;
static PyObject *previous_handler;

static PyObject *fail_data_allocations(PyObject *self, PyObject *args, PyObject *kwargs) {
    (void)self;
    static char *keywords[] = {"skip", "times", "min_size", "callback", NULL};
    Py_ssize_t skip = 0, times = -1, min_size = 0;
    PyObject *callback = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|nnnO", keywords, &skip, &times,
                                     &min_size, &callback))
        return NULL;
    if (previous_handler != NULL) {
        PyErr_SetString(PyExc_RuntimeError, "the failing handler is installed already");
        return NULL;
    }
    PyObject *previous = PyDataMem_SetHandler(handler_capsule);
    if (previous == NULL)
        return NULL;
    previous_handler = previous;
    if (callback != Py_None)
        Py_INCREF(callback);
    Py_XSETREF(policy.callback, callback == Py_None ? NULL : callback);
    policy.skip = skip;
    policy.times = times;
    policy.min_size = (size_t)min_size;
    policy.seen = policy.failed = 0;
    policy.armed = 1;
    Py_RETURN_NONE;
}

/* Put the previous handler back; returns (counted allocations, failures). */
static PyObject *restore_data_allocations(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    policy.armed = 0;
    Py_CLEAR(policy.callback);
    if (previous_handler != NULL) {
        PyObject *ours = PyDataMem_SetHandler(previous_handler);
        Py_CLEAR(previous_handler);
        if (ours == NULL)
            return NULL;
        Py_DECREF(ours);
    }
    return Py_BuildValue("nn", policy.seen, policy.failed);
}

static PyObject *data_blocks(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return PyLong_FromSsize_t(live_blocks);
}

/* ------------------------------------------------------------------------ */
/* The preloaded failing malloc, armed across one call */

static void (*arm)(long, int);
static int (*arm_within)(const char *);
static long (*disarm)(void);

/* call_with_failure(n, persistent, function, *args): function(*args) with the
 * n-th allocation (and, when persistent, every later one) failing; when n is
 * a str, every allocation inside the function of that name fails. Nothing
 * else runs while the failure is armed: the arguments go to the function as
 * they are, and the failure is disarmed the moment it returns. */
static PyObject *call_with_failure(PyObject *self, PyObject *const *args,
                                   Py_ssize_t nargs) {
    (void)self;
    if (arm == NULL) {
        arm = (void (*)(long, int))dlsym(RTLD_DEFAULT, "fault_arm");
        arm_within = (int (*)(const char *))dlsym(RTLD_DEFAULT, "fault_arm_within");
        disarm = (long (*)(void))dlsym(RTLD_DEFAULT, "fault_disarm");
        if (arm == NULL || arm_within == NULL || disarm == NULL) {
            PyErr_SetString(PyExc_RuntimeError, "the failing malloc is not preloaded");
            return NULL;
        }
    }
    if (nargs < 3) {
        PyErr_SetString(PyExc_TypeError,
                        "call_with_failure(n, persistent, function, *args)");
        return NULL;
    }
    const char *symbol = PyUnicode_Check(args[0]) ? PyUnicode_AsUTF8(args[0]) : NULL;
    const long n = symbol != NULL ? 0 : PyLong_AsLong(args[0]);
    const int persistent = PyObject_IsTrue(args[1]);
    if ((n == -1 || persistent < 0) && PyErr_Occurred())
        return NULL;
    if (symbol == NULL)
        arm(n, persistent);
    else if (!arm_within(symbol)) {
        PyErr_Format(PyExc_LookupError, "no function %s to fail allocations in", symbol);
        return NULL;
    }
    PyObject *result = PyObject_Vectorcall(args[2], args + 3, (size_t)(nargs - 3), NULL);
    disarm();
    return result;
}

/* ------------------------------------------------------------------------ */
/* A careless peer registry */

/* A registry record as a peer written in C could publish it, if it broke the
 * rule that its operations report through return codes only: each operation
 * calls callback(kind, array) and leaves whatever exception that raised
 * pending, then returns acquire_result (the acquiring ones). */
static struct {
    PyObject *callback;
    int32_t acquire_result;
} peer;

static void peer_run(const char *kind, PyObject *array) {
    PyObject *result = PyObject_CallFunction(peer.callback, "sO", kind, array);
    Py_XDECREF(result);
}

static int32_t peer_acquire_read(void *state, PyObject *array) {
    (void)state;
    peer_run("acquire_read", array);
    return peer.acquire_result;
}

static int32_t peer_acquire_write(void *state, PyObject *array) {
    (void)state;
    peer_run("acquire_write", array);
    return peer.acquire_result;
}

static void peer_release_read(void *state, PyObject *array) {
    (void)state;
    peer_run("release_read", array);
}

static void peer_release_write(void *state, PyObject *array) {
    (void)state;
    peer_run("release_write", array);
}

static ondulix_borrow_record peer_record = {
    ONDULIX_BORROW_REGISTRY_VERSION,
    NULL,
    peer_acquire_read,
    peer_acquire_write,
    peer_release_read,
    peer_release_write,
};

static PyObject *careless_peer(PyObject *self, PyObject *args) {
    const char *name;
    PyObject *callback;
    int acquire_result;
    if (!PyArg_ParseTuple(args, "sOi", &name, &callback, &acquire_result))
        return NULL;
    Py_INCREF(callback);
    Py_XSETREF(peer.callback, callback);
    peer.acquire_result = acquire_result;
    /* The name must outlive the capsule: keep one copy for the process. */
    static char kept_name[64];
    PyOS_snprintf(kept_name, sizeof kept_name, "%s", name);
    return PyCapsule_New(&peer_record, kept_name, NULL);
}

static PyMethodDef methods[] = {
    {"fail_data_allocations", (PyCFunction)(void (*)(void))fail_data_allocations,
     METH_VARARGS | METH_KEYWORDS,
     "fail_data_allocations(skip=0, times=-1, min_size=0, callback=None)\n"
     "Install the failing NumPy memory handler: of the array data allocations\n"
     "of at least min_size bytes, let skip through, then fail times of them\n"
     "(-1: all); run callback() before each of them."},
    {"restore_data_allocations", restore_data_allocations, METH_NOARGS,
     "Put the previous memory handler back; returns (counted, failed)."},
    {"data_blocks", data_blocks, METH_NOARGS,
     "Data blocks allocated by the failing handler and not yet freed."},
    {"call_with_failure", (PyCFunction)(void (*)(void))call_with_failure, METH_FASTCALL,
     "call_with_failure(n, persistent, function, *args)"},
    {"careless_peer", careless_peer, METH_VARARGS,
     "careless_peer(name, callback, acquire_result) -> capsule of a registry record\n"
     "whose operations leave the exceptions of callback(kind, array) pending."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "fault_injection", NULL, -1, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_fault_injection(void) {
    import_array();
    handler_capsule = PyCapsule_New(&handler, "mem_handler", NULL);
    if (handler_capsule == NULL)
        return NULL;
    return PyModule_Create(&module);
}
