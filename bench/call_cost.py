"""The cost of one call at n = 1, with pyperf: each function of ondulix and of
the floor in its cheapest form on a one-sample array, and np.empty(1), the
cheapest call that makes an array. pyperf runs every benchmark in fresh worker processes.

    python bench/call_cost.py -o build/bench/call_cost.json [pyperf options]
    python -m pyperf compare_to --table build/bench/call_cost.json ...

bench/run.py runs it; bench/report.py reads the JSON file it writes."""

import numpy as np
import pyperf

import ondulix
from build_floor import build_floor, import_floor
from cases import CASES, sample_times


def main():
    runner = pyperf.Runner()
    runner.metadata["description"] = __doc__.splitlines()[0]
    if not runner.parse_args().worker:
        build_floor()
    floor = import_floor()
    t = sample_times(1)
    for case in (case for case in CASES if case.cheapest):
        arguments = ", ".join(map(repr, case.arguments))
        for name, module in (("ondulix", ondulix), ("floor", floor)):
            function = getattr(module, case.function)
            runner.timeit(
                f"{name} {case.label}", f"f(t, {arguments})", globals={"f": function, "t": t}
            )
    runner.timeit("np.empty(1)", "empty(1)", globals={"empty": np.empty})


if __name__ == "__main__":
    main()
