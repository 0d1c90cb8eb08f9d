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
from support import scenario_result


def test_import_in_a_subinterpreter_fails_and_leaves_the_module_working(tmp_path):
    results = scenario_result("subinterpreters", str(tmp_path))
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


def test_keyboard_interrupt_during_a_call_takes_effect_after_it_returns():
    report = scenario_result("interrupted_call")
    assert report.get("timer_fired_during_call", True), "the call ended before the signal came"
    assert report == {
        "interrupted": True,
        "returned": True,
        "timer_fired_during_call": True,
        "complete": True,
        "exact": True,
    }
