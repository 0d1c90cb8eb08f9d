"""The runner of a test file's functions in a fresh interpreter
(support.FreshInterpreter, fresh_interpreter.py): what the function meets,
its events as they come, its failure, and the end of what it started."""

import signal
import time

import support

# What the function below names at module level.
LABEL = f"signal {int(signal.SIGTERM)}"


def what_an_interpreter_starts_with(shown):
    """The argument, as it crossed; the module-level names it uses, and what
    of this file's imports ran: only signal, which LABEL uses (a local that
    a module-level import also binds takes nothing from the module)."""
    import sys

    support = "a local"
    return {
        "local": support,
        "shown": shown,
        "helper": _helper(),
        "label": LABEL,
        "imported": [m for m in ("numpy", "support", "signal") if m in sys.modules],
    }


def _helper():
    return "defined"


def test_only_the_function_and_what_it_names_run():
    result = support.fresh_result(what_an_interpreter_starts_with, {"a": [1, 2.5]})
    assert result == {
        "local": "a local",
        "shown": {"a": [1, 2.5]},
        "helper": "defined",
        "label": "signal 15",
        "imported": ["signal"],
    }


def reports_then_waits():
    """An event with a child process of its own, then a wait for the test."""
    import os
    import subprocess
    import sys

    from fresh_interpreter import report

    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    report("ready", pid=os.getpid(), child=child.pid)
    sys.stdin.readline()


def test_events_come_before_the_end_and_the_end_takes_the_whole_session():
    running = support.FreshInterpreter(reports_then_waits)
    try:
        ready = running.event()
        assert ready["event"] == "ready" and ready["pid"] == running.proc.pid
    finally:
        running.end_everything()
    assert running.proc.returncode == -signal.SIGKILL
    # The grandchild, in the same session, went with it.
    while not ended(ready["child"]):
        time.sleep(0.01)


def ended(pid):
    """Whether the process is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def fails():
    raise ValueError("on purpose")


def test_a_function_that_raises_ends_its_interpreter_with_status_1_and_the_traceback():
    proc = support.run_in_fresh_interpreter(fails)
    assert proc.returncode == 1
    assert "ValueError: on purpose" in proc.stderr and "in fails" in proc.stderr
