"""The pool in situations a program meets outside the test suite, each run in
a fresh process: `python -m pool_scenarios <name> [argument]`.

A scenario checks what it can itself and exits with status 0, or fails with
an assertion. It reports what its driver needs as JSON lines on standard
output: {"event": ..., ...}. The driver (tests/test_pool.py) adds what only
another process can see: the scenario killed, its worker processes gone."""

import gc
import json
import multiprocessing
import os
import random
import resource
import signal
import sys
import threading
import time

import numpy as np

import ondulix
import ondulix_pool
from support import CALLS
from waveform_reference import same_bits

WAVE = ondulix.harmonic_oscillator
ARGS = CALLS[WAVE.__name__]

# Work that keeps each of two workers busy for seconds (about 2 µs a
# sample), in chunks of well under a tenth of a second.
SLOW = (ondulix.fourier_square_wave, (1.0, -0.001, 2.0, 0.0, 0.0, 128))
# Samples of the slow call that holds the workers while a forked child's last
# array is dropped: seconds of work natively; under an emulator each sample
# costs tens of times more, and a tenth of them keeps the workers as busy.
SLOW_WHILE_DROPPING = 200_000 if os.environ.get("ONDULIX_EMULATOR") else 2_000_000

# Enough work in one chunk of the pool (32,768 samples) to keep a worker in
# a single ondulix call, holding its GIL, for minutes.
ENDLESS = (ondulix.fourier_square_wave, (1.0, -0.001, 2.0, 0.0, 0.0, 1_000_000))


def report(event, **details):
    print(json.dumps({"event": event, **details}), flush=True)


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[1])


def family(root):
    """root and every process descended from it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children.setdefault(parent_of(int(entry)), []).append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    found, todo = set(), [root]
    while todo:
        pid = todo.pop()
        found.add(pid)
        todo.extend(children.get(pid, []))
    return found


def held_in_dev_shm(pids):
    """The files in /dev/shm that these processes have open or mapped."""
    held = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("/dev/shm/"):
                    held.add(target)
            with open(f"/proc/{pid}/maps") as maps:
                for line in maps:
                    fields = line.split(maxsplit=5)
                    if len(fields) == 6 and fields[5].startswith("/dev/shm/"):
                        held.add(fields[5].strip().removesuffix(" (deleted)"))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return held


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def computing(pids):
    """A test that the workers are in the middle of a call: each has spent a
    fifth of a second of CPU time since this was made."""
    start = {pid: cpu_seconds(pid) for pid in pids}
    return lambda: all(cpu_seconds(pid) - start[pid] >= 0.2 for pid in pids)


def collect():
    """Collect the garbage, and wait until the pool has kept or released the
    blocks of every array that went (in a thread of its own), however long
    that takes: a hang is ended by pytest's timeout."""
    gc.collect()
    ondulix_pool._blocks.drained()


def pool_memory():
    """Bytes of memory held by the memory files of ondulix_pool in this
    process, once the blocks of arrays gone are kept or released."""
    ondulix_pool._blocks.drained()
    held = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:ondulix_pool"):
                held += os.stat(f"/proc/self/fd/{fd}").st_blocks * 512
        except FileNotFoundError:  # the listing's own descriptor
            pass
    return held


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


# ---------------------------------------------------------------------------
# The scenarios


def small_dev_shm(n="10000000"):
    """Run where /dev/shm is small (a container's 64 MiB): every kind of
    array the pool makes, each larger than /dev/shm, with the bits of one
    call, and no signal."""
    n = int(n)
    t = np.linspace(0.0, 1000.0, n)
    expected = WAVE(t, *ARGS)
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        shared = pool.linspace(0.0, 1000.0, n)
        assert same_bits(pool.map_waveform(WAVE, shared, *ARGS), expected)
        assert same_bits(pool.map_waveform(WAVE, t, *ARGS), expected)
        filled = pool.empty(n)
        filled[...] = t
        assert same_bits(filled, t)
    report("done")


def _compute_in_child(pool, results):
    t = np.linspace(0.0, 100.0, 300_000)
    results.send(same_bits(pool.map_waveform(WAVE, t, *ARGS), WAVE(t, *ARGS)))


def _new_pool_in_child(results):
    t = np.linspace(0.0, 100.0, 300_000)
    with ondulix_pool.Pool(1, direct_below=0) as pool:
        results.send(same_bits(pool.map_waveform(WAVE, t, *ARGS), WAVE(t, *ARGS)))


POOL = None


def _in_forked_child(target, *args):
    """Run target(*args, results) in a child made by multiprocessing's fork
    start method; its answer, or "no answer" if it gave none."""
    context = multiprocessing.get_context("fork")
    receive, send = context.Pipe(duplex=False)
    child = context.Process(target=target, args=(*args, send))
    child.start()
    send.close()
    try:
        answer = receive.recv()
    except EOFError:
        answer = "no answer"
    child.join()
    return answer


def forked_child():
    """A module-level pool, then children forked from the process that made
    it (multiprocessing's fork start method, os.fork): each child gets the
    bits of one call from the inherited pool, and from a pool of its own; the
    parent's pool is undisturbed, also by a child of os.fork that exits as
    a program does, through its exit hooks."""
    global POOL
    POOL = ondulix_pool.Pool(2, direct_below=0)
    parent_pids = POOL.pids
    assert _in_forked_child(_compute_in_child, POOL) is True, "inherited pool, fork context"
    assert _in_forked_child(_new_pool_in_child) is True, "new pool in a forked child"
    receive, send = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(receive)
            t = np.linspace(0.0, 100.0, 300_000)
            same = same_bits(POOL.map_waveform(WAVE, t, *ARGS), WAVE(t, *ARGS))
            os.write(send, b"1" if same else b"0")
        except BaseException:
            os._exit(1)
        sys.exit(0)
    os.close(send)
    with os.fdopen(receive, "rb") as answer:
        assert answer.read() == b"1", "inherited pool, os.fork"
    os.waitpid(pid, 0)
    t = np.linspace(0.0, 100.0, 300_000)
    assert same_bits(POOL.map_waveform(WAVE, t, *ARGS), WAVE(t, *ARGS))
    assert POOL.pids == parent_pids
    POOL.close()
    report("done")


def _forked(target, *args):
    """Run target(*args) in a child forked from this process, by os.fork or
    by multiprocessing's fork start method (the last of args); a function
    that waits for the child's answer (what target returned, as bytes, or b""
    if it gave none) and collects the child."""
    receive, send = os.pipe()
    how = args[-1]
    if how == "os.fork":
        pid = os.fork()
        if pid == 0:
            try:
                os.close(receive)
                os.write(send, target(*args))
            finally:
                os._exit(0)
        child = None
    else:
        child = multiprocessing.get_context("fork").Process(
            target=_answer, args=(target, send, *args)
        )
        child.start()
    os.close(send)

    def answer():
        with os.fdopen(receive, "rb") as pipe:
            said = pipe.read()
        if child is None:
            os.waitpid(pid, 0)
        else:
            child.join()
        return said

    return answer


def _answer(target, send, *args):
    os.write(send, target(*args))


def _check_inherited(go, arrays, expected, how):
    """In the child: wait until the parent has dropped its arrays and made new
    ones, then read the inherited ones: b"1" for each as it should be."""
    os.read(go, 1)
    dropped, kept = arrays
    checks = [same_bits(a, expected) for a in dropped] + [kept[0] == 42.0]
    return b"".join(b"1" if check else b"0" for check in checks)


def _memory_files(pid):
    """The pool's memory files that a process maps or has open, by inode."""
    ondulix_pool._blocks.drained()
    held = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith("/memfd:ondulix_pool"):
                held.add(int(fields[4]))
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("/memfd:ondulix_pool"):
                held.add(os.stat(f"/proc/{pid}/fd/{fd}").st_ino)
        except FileNotFoundError:  # the listing's own descriptor
            pass
    return held


def _file_under(array):
    """The inode of the memory file that an array lies on."""
    address = array.__array_interface__["data"][0]
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            low, high = (int(x, 16) for x in fields[0].split("-"))
            if low <= address < high:
                return int(fields[4])
    raise AssertionError("not mapped")


def forked_child_keeps_its_arrays():
    """Arrays of the pool alive when the process forks (os.fork, and
    multiprocessing's fork start method): the parent drops them and makes
    new arrays, which reuse their memory in every way the pool has; the
    child still reads the samples it inherited, as with any NumPy array, and
    sees the parent's writes to an array both keep. Once the parent has
    dropped them, it and its workers hold nothing of the memory they lay in,
    also when the last goes in the middle of a call. Blocks the pool keeps
    for reuse are freed at a fork."""
    n = 300_000
    t0 = np.linspace(0.0, 100.0, n)
    expected = WAVE(t0, *ARGS)
    other = ondulix.pseudo_square_wave, (2.0, 0.001, 1.5, -1.0, 0.0)
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        # Blocks kept for reuse have no array, here or in a child: a fork
        # frees them, with or without an array alive.
        for alive in ([], [pool.empty(1000)]):
            spare = pool.map_waveform(WAVE, pool.linspace(0.0, 100.0, n), *ARGS)
            del spare  # its block and its time array's, kept
            assert pool_memory() >= 16 * n
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            assert pool_memory() < 8 * n, f"kept blocks at a fork, {len(alive)} array alive"

        for how in ("os.fork", "fork start method"):
            t = pool.linspace(0.0, 100.0, n)
            # Dropped while the pool is open: its block would be kept and
            # reused; dropped after its own pool closed: its memory would be
            # freed and its range cut again.
            spare = pool.map_waveform(WAVE, t, *ARGS)
            closing = ondulix_pool.Pool(1, direct_below=0)
            freed = closing.empty(n)
            freed[...] = expected
            closing.close()
            kept = pool.empty(1000)
            kept[0] = 0.0
            inherited = {_file_under(a) for a in (t, spare, freed, kept)}
            go_read, go = os.pipe()
            answer = _forked(_check_inherited, go_read, ([spare, freed], kept), expected, how)
            os.close(go_read)
            del spare, freed
            new = [pool.map_waveform(other[0], t, *other[1]) for _ in range(2)]
            new += [pool.empty(n) for _ in range(2)]
            for array in new[2:]:
                array[...] = 7.0
            kept[0] = 42.0
            os.write(go, b"1")
            os.close(go)
            said = answer()
            assert said == b"111", f"the child's arrays changed under it ({how}): {said}"
            assert all(same_bits(a, other[0](t0, *other[1])) for a in new[:2])
            del t, new
            if how == "os.fork":
                # The last one dropped while another thread's call holds the
                # workers: they hear of it when the call ends.
                function, args = SLOW
                call = threading.Thread(
                    target=pool.map_waveform, args=(function, np.zeros(SLOW_WHILE_DROPPING), *args)
                )
                # Counted from before the call: each worker's share of it is
                # more CPU time than busy() asks for, so the call is seen
                # computing before it ends, however late this thread runs.
                busy = computing(pool.pids)
                call.start()
                while not busy():
                    assert call.is_alive(), "the call ended before it was seen computing"
                    time.sleep(0.01)
                del kept
                call.join()
            else:
                del kept
            assert not inherited & _memory_files(os.getpid()), how
            while any(inherited & _memory_files(pid) for pid in pool.pids):
                time.sleep(0.01)
    report("done")


def many_results(count="500"):
    """Under a limit of 256 open files, keep many results and arrays of the
    pool alive: they hold no file descriptor, and files still open."""
    count = int(count)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    kept = []
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        t = pool.linspace(0.0, 10.0, 4096)
        before = open_descriptors()
        for _ in range(count):
            kept.append(pool.map_waveform(WAVE, t, *ARGS))
            kept.append(pool.empty(1000))
        assert open_descriptors() == before, (before, open_descriptors())
        files = [open(os.devnull) for _ in range(64)]
        for file in files:
            file.close()
        assert same_bits(kept[-2], WAVE(np.linspace(0.0, 10.0, 4096), *ARGS))
    report("done", descriptors=before)


def _pool_mappings():
    collect()
    with open("/proc/self/maps") as maps:
        return [line for line in maps if "/memfd:ondulix_pool" in line]


def impossible_size():
    """Sizes no machine has: the errors of numpy.empty, and nothing left
    behind, neither files in /dev/shm nor descriptors nor mappings."""
    with ondulix_pool.Pool(1, direct_below=0) as pool:
        t = pool.linspace(0.0, 1.0, 1000)
        before = (open_descriptors(), held_in_dev_shm([os.getpid()]), os.listdir("/dev/shm"))
        mappings = _pool_mappings()
        errors = []
        for make in (pool.empty, lambda n: pool.linspace(0.0, 1.0, n)):
            for n in (2**62, 2**59, 2**44):
                try:
                    make(n)
                except Exception as error:
                    errors.append(error)
                else:
                    raise AssertionError(f"no error for {n} samples")
        after = (open_descriptors(), held_in_dev_shm([os.getpid()]), os.listdir("/dev/shm"))
        assert _pool_mappings() == mappings
        assert after[:2] == before[:2]
        mine = [name for name in after[2] if name.startswith(f"ondulix_{os.getpid()}_")]
        assert set(mine) <= set(before[2]), mine
        # numpy.empty's errors: too big for an array at all, or for memory.
        assert [type(e) for e in errors] == [ValueError, MemoryError, MemoryError] * 2, errors
        assert same_bits(
            pool.map_waveform(WAVE, t, *ARGS), WAVE(np.linspace(0.0, 1.0, 1000), *ARGS)
        )
    report("done")


def serve(busy="idle"):
    """Start a pool and report its processes, then wait to be killed: idle,
    or with the workers in the middle of a call that would take minutes."""
    pool = ondulix_pool.Pool(2, direct_below=0)
    t = pool.linspace(0.0, 100.0, 200_000)
    kept = pool.map_waveform(WAVE, t, *ARGS)
    report(
        "ready",
        pid=os.getpid(),
        workers=list(pool.pids),
        family=sorted(family(os.getpid())),
        dev_shm=sorted(held_in_dev_shm(family(os.getpid()))),
    )
    if busy == "busy":
        function, args = ENDLESS
        pool.map_waveform(function, t, *args)
    else:
        sys.stdin.read()
    del kept


def exit_with_open_pool():
    """Leave the interpreter with a pool open and its arrays alive: a clean
    exit, nothing said on standard error."""
    pool = ondulix_pool.Pool(2, direct_below=0)
    t = pool.linspace(0.0, 1.0, 100_000)
    x = pool.map_waveform(WAVE, t, *ARGS)
    del t  # its block is kept for reuse
    report("ready", workers=list(pool.pids), family=sorted(family(os.getpid())))
    globals()["kept"] = (pool, x)


# ---------------------------------------------------------------------------
# Interrupts: a signal handler that raises KeyboardInterrupt at a random
# moment, as Ctrl-C does in a terminal or a notebook


class Interrupter:
    """Raises KeyboardInterrupt from a signal handler, `times` times, the
    first after `delay` seconds and each next one `gap` seconds later; only
    while armed, so that a late signal never lands in the scenario's own
    bookkeeping. From SIGALRM itself, or (terminal=True) as Ctrl-C at a
    terminal does: SIGINT to the whole process group, which the scenario
    leads."""

    def __init__(self, terminal=False):
        self.armed = 0
        if terminal:
            signal.signal(signal.SIGALRM, lambda signum, frame: os.killpg(0, signal.SIGINT))
            signal.signal(signal.SIGINT, self._handler)
        else:
            signal.signal(signal.SIGALRM, self._handler)

    def _handler(self, signum, frame):
        if self.armed > 0:
            self.armed -= 1
            raise KeyboardInterrupt

    def arm(self, delay, times=1, gap=0.0):
        self.armed = times
        signal.setitimer(signal.ITIMER_REAL, max(delay, 1e-6), gap)

    def disarm(self):
        self.armed = 0
        signal.setitimer(signal.ITIMER_REAL, 0)


def _outcome(check, *args):
    """What check(*args) gave: 'right', 'wrong', or the exception's type and
    text."""
    try:
        return "right" if check(*args) else "wrong"
    except (Exception, KeyboardInterrupt) as error:
        return f"{type(error).__name__}: {error}"


def _right(pool, t, kept=()):
    """Whether the pool gives the bits of a direct call, and the arrays kept
    hold what was written to them (7.0)."""
    right = same_bits(pool.map_waveform(WAVE, t, *ARGS), WAVE(t, *ARGS))
    return right and all((array == 7.0).all() for array in kept)


def _counted(outcomes):
    counts = {}
    for outcome in outcomes:
        counts[outcome] = counts.get(outcome, 0) + 1
    return counts


def interrupted_calls(calls="200", seed="0"):
    """Calls of 6·10^5 to 1.1·10^6 samples, each interrupted at a random
    moment (or not at all when it ends first), each followed by an
    uninterrupted call and then a third; reports what the second and third
    calls gave, checked against a direct call, and whether small arrays made
    between them kept what was written to them."""
    rng = random.Random(int(seed))
    interrupter = Interrupter()
    after, third, interrupted = [], [], 0
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        t = np.linspace(0.0, 1000.0, 1_100_000)
        shared = pool.linspace(0.0, 1000.0, 1_100_000)
        durations = []
        for _ in range(5):
            start = time.perf_counter()
            pool.map_waveform(WAVE, t, *ARGS)
            durations.append(time.perf_counter() - start)
        duration = sorted(durations)[2]
        for _ in range(int(calls)):
            n = rng.randrange(600_000, 1_100_001)
            time_array = (t if rng.random() < 0.5 else shared)[:n]
            try:
                interrupter.arm(rng.uniform(0.0, duration))
                pool.map_waveform(WAVE, time_array, *ARGS)
                interrupter.disarm()
            except KeyboardInterrupt:
                interrupter.disarm()
                interrupted += 1
            kept = [pool.empty(1024) for _ in range(4)]
            for array in kept:
                array[...] = 7.0
            m = rng.randrange(600_000, 1_100_001)
            after.append(_outcome(_right, pool, t[:m], kept))
            third.append(_outcome(_right, pool, t))
    report("done", interrupted=interrupted, after=_counted(after), third=_counted(third))


def double_interrupt(rounds="4"):
    """A second KeyboardInterrupt while the pool waits for its workers to stop
    after the first: arrays made right after it, as large as the result and
    small, keep what the caller wrote to them; the next call and the one
    after it give the right bits."""
    function, args = SLOW
    interrupter = Interrupter()
    outcomes = []
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        t = pool.linspace(0.0, 100.0, 2_000_000)
        for k in range(int(rounds)):
            try:
                interrupter.arm(0.3, times=2, gap=0.002 + 0.004 * k)
                pool.map_waveform(function, t, *args)
                interrupter.disarm()
                outcomes.append("not interrupted")
                continue
            except KeyboardInterrupt:
                pass
            while True:  # the second one lands in the pool, or here
                try:
                    interrupter.disarm()
                    break
                except KeyboardInterrupt:
                    pass
            arrays = [pool.empty(len(t)) for _ in range(2)] + [pool.empty(1024) for _ in range(4)]
            for array in arrays:
                array[...] = 7.0
            time.sleep(1.0)  # longer than a chunk of the slow call
            kept = all((array == 7.0).all() for array in arrays)
            del arrays
            calls = [_outcome(_right, pool, t[:300_000]), _outcome(_right, pool, t)]
            outcomes.append(", ".join(["kept" if kept else "overwritten", *calls]))
    report("done", outcomes=outcomes)


def interrupted_start(rounds="6", seed="0"):
    """KeyboardInterrupt at a random moment while a pool starts its workers,
    the first time in this process and again, as Ctrl-C at a terminal does;
    after each, a new pool, and its next call and the one after it."""
    rng = random.Random(int(seed))
    interrupter = Interrupter(terminal=True)
    t = np.linspace(0.0, 100.0, 300_000)
    expected = WAVE(t, *ARGS)
    outcomes = []
    for _ in range(int(rounds)):
        try:
            interrupter.arm(rng.uniform(0.0, 0.5))
            ondulix_pool.Pool(2, direct_below=0).close()
            interrupter.disarm()
        except KeyboardInterrupt:
            interrupter.disarm()

        def two_calls():
            with ondulix_pool.Pool(2, direct_below=0) as pool:
                first = same_bits(pool.map_waveform(WAVE, t, *ARGS), expected)
                return first and same_bits(pool.map_waveform(WAVE, t, *ARGS), expected)

        outcomes.append(_outcome(two_calls))
    report("done", outcomes=_counted(outcomes))


def _address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))


def address_space_limit():
    """Under a limit on the address space (ulimit -v) with 2 GiB to spare: a
    size the process cannot map is a MemoryError, raised before any work;
    with most of the room taken by live arrays, calls whose arrays the
    caller can map are computed by the workers."""
    room = 2 << 30
    limit = _address_space() + room
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    outcomes = {}
    with ondulix_pool.Pool(2, direct_below=0) as pool:
        workers = pool.pids
        room = limit - _address_space()
        for name, make in [
            ("empty", lambda: pool.empty(room // 8 + 1)),
            ("linspace", lambda: pool.linspace(0.0, 1.0, room // 8 + 1)),
            ("result", lambda: pool.map_waveform(WAVE, pool.empty(room // 16 + 1), *ARGS)),
        ]:
            try:
                make()
                outcomes[name] = "made"
            except Exception as error:
                outcomes[name] = type(error).__name__
        outcomes["same workers"] = pool.pids == workers
        collect()
        # The times and one call's samples take 16 % of the room left, live
        # arrays 50 %; each call adds its copy of the times and its result,
        # 16 %, and a thread of the pool's.
        room = limit - _address_space()
        t = np.linspace(0.0, 1000.0, room // 8 // 12)
        expected = WAVE(t, *ARGS)
        live = [pool.empty(room // 8 // 6) for _ in range(3)]
        for k in range(3):
            outcomes[f"call {k}"] = _outcome(
                lambda: same_bits(pool.map_waveform(WAVE, t, *ARGS), expected)
            )
        del live
    report("done", outcomes=outcomes)


SCENARIOS = {
    f.__name__: f
    for f in (
        small_dev_shm,
        forked_child,
        forked_child_keeps_its_arrays,
        many_results,
        impossible_size,
        serve,
        exit_with_open_pool,
        interrupted_calls,
        double_interrupt,
        interrupted_start,
        address_space_limit,
    )
}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](*sys.argv[2:])
