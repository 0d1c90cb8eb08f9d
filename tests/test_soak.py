"""The soak: a million calls in one process (budgets.soak_calls()), mixing
valid and invalid arguments of every kind, must each have the expected
outcome and leave nothing behind: no change of any reference count, no
borrow, and no growth of memory beyond noise (soak_driver.py makes the calls,
in a process of its own so that its memory is its own)."""

import json
import os
import subprocess
import sys

import budgets

HERE = os.path.dirname(os.path.abspath(__file__))

# Growth allowed from the end of the warm-up (a tenth of the calls, at least
# 25,000, by when the allocators have settled) to the end, each measured
# after a full garbage collection. Seen on this machine for the 900,000
# measured calls of the full soak, on CPython 3.9 to 3.13: resident size
# +0.33 to +0.43 MiB (levelling off, not rising with the calls), malloc's
# bytes in use +2 to +3 KiB, object allocator blocks -206 to +31.
# - Resident size: 2 MiB, 2.3 bytes per measured call of the full soak; every
#   call allocates far more than that (a result array, an exception and its
#   message, a borrow record), so leaking any of it on every call cannot
#   hide below the bound, while the allocators' one-off growth stays under it.
# - Bytes in use by malloc: 64 KiB, which a leak of 40 bytes on one case in
#   400 (2,250 times in the full soak) already exceeds.
# - Blocks of the interpreter's object allocator: 1,000, fewer than the
#   objects leaked by one case in 400 that leaks one object.
# The short soak of the quick profile measures 25,000 calls against the same
# bounds: it finds leaks of every call, not rare ones.
MAX_RESIDENT_GROWTH = 2 * 2**20
MAX_MALLOC_GROWTH = 64 * 2**10
MAX_BLOCK_GROWTH = 1000


def test_soak_leaves_nothing_behind(tmp_path):
    calls = budgets.soak_calls()
    # One diagnostic per internal failure goes to standard error: a lot.
    with open(tmp_path / "stderr", "w+") as stderr:
        proc = subprocess.run(
            [sys.executable, os.path.join(HERE, "helpers", "soak_driver.py"), str(calls)],
            stdout=subprocess.PIPE,
            stderr=stderr,
            text=True,
            timeout=900,
        )
        stderr.seek(0, os.SEEK_END)
        stderr.seek(max(0, stderr.tell() - 3000))
        assert proc.returncode == 0, proc.stdout + stderr.read()
    report = json.loads(proc.stdout)
    print(report)

    assert report["outcomes"] == ["FailsInternally", "Raises", "bytes"]
    assert report["failure_count"] == 0, report["failures"]
    assert report["refcount_changes"] == []
    assert report["borrowed"] == []

    (resident, malloc, blocks), (resident_after, malloc_after, blocks_after) = (
        report["memory_before"],
        report["memory_after"],
    )
    assert blocks_after - blocks <= MAX_BLOCK_GROWTH
    if resident is not None:  # None under a sanitizer, whose allocator keeps freed memory
        assert resident_after - resident <= MAX_RESIDENT_GROWTH
        assert malloc_after - malloc <= MAX_MALLOC_GROWTH
