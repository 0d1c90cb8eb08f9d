"""The module in the corners of the interpreter: sub-interpreters, threads,
and a keyboard interrupt that arrives while a call runs."""

import sys
import threading
import time
from functools import partial

import numpy as np
import pytest

import call_model as model
import ondulix
from support import fresh_result


def import_ondulix(path):
    """In a sub-interpreter: import ondulix, and write to path how that went
    and whether the module is then in this interpreter's sys.modules."""
    import json
    import sys

    try:
        import ondulix  # noqa: F401

        outcome = "imported"
    except BaseException as error:  # noqa: B036
        outcome = f"{type(error).__name__}: {error}"
    with open(path, "w") as out:
        json.dump([outcome, "ondulix" in sys.modules], out)


def subinterpreters(directory):
    """ondulix imported in an isolated and in a legacy sub-interpreter, after
    the main interpreter has imported it; each writes what happened to a file
    in directory."""
    import json
    import os
    import sys

    import numpy as np

    import ondulix
    import waveform_reference as ref

    try:
        import _interpreters as low  # 3.13

        def create(isolated):
            return low.create("isolated" if isolated else "legacy")

    except ImportError:
        try:
            import _xxsubinterpreters as low  # 3.9 to 3.12
        except ImportError:
            return None

        def create(isolated):
            return low.create(isolated=isolated)

    args = (1.5, -0.25, 2.0, 0.5, 0.125)
    t = np.linspace(-1.0, 3.0, 9)
    before = ondulix.harmonic_oscillator(t, *args)
    results = {}
    for kind in ("isolated", "legacy"):
        path = os.path.join(directory, kind)
        interpreter = create(kind == "isolated")
        try:
            low.run_string(
                interpreter,
                "import fresh_interpreter\n"
                f"fresh_interpreter.load({__file__!r}, 'import_ondulix')({path!r})",
            )
        finally:
            low.destroy(interpreter)
        with open(path) as written:
            results[kind] = json.load(written)
    expected = ref.evaluate(ref.harmonic_oscillator, t, *args)
    after = ondulix.harmonic_oscillator(t, *args)
    results["main"] = [
        ref.same_bits(before, expected),
        ref.same_bits(after, expected),
        ondulix is sys.modules["ondulix"],
    ]
    return results


def test_import_in_a_subinterpreter_fails_and_leaves_the_module_working(tmp_path):
    results = fresh_result(subinterpreters, str(tmp_path))
    if results is None:
        pytest.skip("this Python offers no sub-interpreters from Python code")
    assert results.pop("main") == [True, True, True]
    # Initialising a second time anywhere in the process is refused; from 3.12
    # on an isolated interpreter refuses single-phase modules before that.
    once = "ImportError: ondulix may be initialised only once per interpreter process"
    refused = "ImportError: module ondulix does not support loading in subinterpreters"
    assert results["isolated"][0] in (once, refused)
    assert results["legacy"] == [once, False]
    assert results["isolated"][1] is False


class YieldingFloat:
    """Lets other threads run while the call converts it."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0)
        return self.value


def test_calls_from_many_threads_give_exact_results(registry):
    shared = np.linspace(-4.0, 9.0, 97)
    own = [np.linspace(-k, 2.0 * k, 31 + k) for k in range(4)]
    calls = [
        (name, time, args)
        for time in [shared] + own
        for name, args in [
            ("harmonic_oscillator", (1.5, -0.25, YieldingFloat(2.0), 0.5, 0.125)),
            ("pseudo_square_wave", (YieldingFloat(0.75), 0.1, 3.0, -0.5, 1.0)),
            ("fourier_square_wave", (1.0, -0.05, 1.25, 0.0, 0.5, 7)),
            ("pseudo_cycloid_wave", (2.0, 0.0, YieldingFloat(-1.5), 0.25, -1.0)),
            ("transient_impulse", (1.0, 6.0, YieldingFloat(0.4), 0.5)),
        ]
    ]
    expected = [model.expected_outcome(name, [time, *args]) for name, time, args in calls]
    expected = [(outcome, outcome.expected()) for outcome in expected]
    # A failing call and a refused argument among them.
    broken = [np.linspace(0.0, 1.0, 16)[::2], "not an array"]
    failures = []

    def work(seed):
        order = np.random.default_rng(seed).permutation(len(calls) * 8) % len(calls)
        try:
            for i in order:
                name, time, args = calls[i]
                outcome, samples = expected[i]
                outcome.check(getattr(ondulix, name)(time, *args), samples)
                for bad in broken:
                    outcome = model.expected_outcome(name, [bad, *args])
                    model.check_call(outcome, partial(getattr(ondulix, name), bad, *args))
        except BaseException as error:  # noqa: B036
            failures.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []
    assert all(registry.is_free(time) for time in [shared] + own + broken[:1])


def interrupted_call():
    """A call of 40 million sines during which SIGVTALRM, handled like
    SIGINT, arrives: its timer counts the process's own CPU time, so it fires
    inside the call however busy the machine is. The interpreter's default
    handler raises KeyboardInterrupt once Python code runs again."""
    import collections
    import itertools
    import signal

    import numpy as np

    import ondulix
    import waveform_reference as ref

    # 40,000 samples of 1,000 harmonics each.
    t = np.linspace(0.0, 50.0, 40_000)
    args = (t, 1.0, -0.02, 2.0, 0.3, 0.5, 1000)
    uninterrupted = ondulix.fourier_square_wave(*args)

    signal.signal(signal.SIGVTALRM, signal.default_int_handler)
    results = []
    try:
        signal.setitimer(signal.ITIMER_VIRTUAL, 0.05)
        # Only C code between the call and results.append: the result is
        # stored, with the timer's state right after the call, before any
        # bytecode could act on the interrupt.
        collections.deque(
            map(
                results.append,
                zip(
                    itertools.starmap(ondulix.fourier_square_wave, [args]),
                    itertools.starmap(signal.getitimer, [(signal.ITIMER_VIRTUAL,)]),
                ),
            ),
            maxlen=0,
        )
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True

    report = {"interrupted": interrupted, "returned": len(results) == 1}
    if results:
        ((result, timer_after_call),) = results
        samples = [0, 1, 12_345, 39_999]
        expected = [
            ref.fourier_square_wave(float(t[i]), 1.0, -0.02, 2.0, 0.3, 0.5, 1000) for i in samples
        ]
        report.update(
            {
                "timer_fired_during_call": timer_after_call == (0.0, 0.0),
                "complete": ref.same_bits(result, uninterrupted),
                "exact": ref.same_bits(result[samples], expected),
            }
        )
    return report


def test_keyboard_interrupt_during_a_call_takes_effect_after_it_returns():
    report = fresh_result(interrupted_call)
    assert report.get("timer_fired_during_call", True), "the call ended before the signal came"
    assert report == {
        "interrupted": True,
        "returned": True,
        "timer_fired_during_call": True,
        "complete": True,
        "exact": True,
    }
