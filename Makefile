# Thin aliases. Everything runs from a project-local virtual environment that
# these targets create and keep up to date; nothing needs to be installed by
# hand. CI's sessions live in noxfile.py (`make ci` runs them as CI does; with
# .venv/bin/nox -l, -s NAME any one of them).
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
NOX := $(VENV)/bin/nox
# The module's build inputs (its sources, the list of its exported symbols),
# and what is installed beside it: its type stubs and the Python helpers.
SOURCES := pyproject.toml CMakeLists.txt
SOURCES += $(shell find src python -name '*.h' -o -name '*.cpp' -o -name '*.map' -o -name '*.pyi' -o -name '*.py')

.DEFAULT_GOAL := help

# Each target's line in `make help` is its `##` comment.
.PHONY: help
help: ## list the targets
	@echo "make TARGET, where TARGET is one of:"
	@awk -F ':.*## ' '/^[a-z][a-z0-9-]*:.*## / { printf "  %-22s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

.PHONY: demo test install clean wheels sanitize ci lint format
demo: $(VENV)/.demo ## set up .venv, build and install ondulix, run the demo (build/figures/waveforms.png)
	$(PY) examples/demo.py

test: $(VENV)/.test ## set up .venv, build and install ondulix, run the whole suite (ONDULIX_PROFILE=quick: short budgets)
	$(PY) -m pytest -q

install: $(VENV)/.installed ## rebuild and reinstall ondulix into .venv after a change

# The demo, the figures, the examples and the benchmarks write into build/
# and leave every tracked file as it is; docs-figures and bench-update-docs
# are the targets that refresh the documentation.

# The figure on every reference page, drawn into build/figures/.
.PHONY: figures
figures: $(VENV)/.demo ## draw the reference pages' figures again (build/figures/<function>.png)
	$(PY) examples/reference_figures.py

# The worked examples, each with its page in examples/ and its figure drawn
# into build/examples/; ARGS passes options (ARGS=--full).
.PHONY: example-fitting example-spectrum example-long-signal
example-fitting: $(VENV)/.examples ## run examples/fitting.py (ARGS passes options)
	$(PY) examples/fitting.py $(ARGS)
example-spectrum: $(VENV)/.examples ## run examples/spectrum.py (ARGS passes options)
	$(PY) examples/spectrum.py $(ARGS)
example-long-signal: $(VENV)/.examples ## run examples/long_signal.py (ARGS=--full for 10^9 samples)
	$(PY) examples/long_signal.py $(ARGS)

# The figures that README.md, docs/ and examples/*.md show, drawn anew in
# place; the tests check that the tracked ones are what these scripts draw.
.PHONY: docs-figures
docs-figures: $(VENV)/.examples ## draw the tracked figures anew: docs/*.png, examples/*.png
	$(PY) examples/demo.py --output docs/waveforms.png
	$(PY) examples/reference_figures.py --output-dir docs
	$(PY) examples/fitting.py --output examples/fitting.png
	$(PY) examples/spectrum.py --output examples/spectrum.png
	$(PY) examples/long_signal.py --output examples/long_signal.png

lint: $(VENV)/.nox ## ruff, clang-format and clang-tidy, as CI runs them (nox -s lint)
	$(NOX) -s lint

format: $(VENV)/.nox ## apply ruff's safe fixes, ruff format and clang-format (nox -s format)
	$(NOX) -s format

# The wheels session builds every wheel; each tests session installs one into
# an environment of its own, kept in .nox/ for the next run, and runs its
# tests (SUITE in noxfile.py) on the newest NumPy; dist copies the wheels that
# passed.
wheels: $(VENV)/.nox ## manylinux wheels for CPython 3.9-3.13, each tested, into dist/
	@$(NOX) -s dist; status=$$?; \
	echo "The test environments are in .nox/ ($$(du -sh .nox | cut -f1)); make clean removes them."; \
	exit $$status

# aarch64 wheels for every CPython a Debian release ships for arm64 (3.9,
# 3.11, 3.13): cross-compiled here, repaired with auditwheel, and the quick
# suite run under qemu-aarch64 in Debian's own arm64 interpreter (needs
# qemu-user and g++-aarch64-linux-gnu from apt; .ci/run installs them).
# CI runs the smaller `aarch64` session instead.
.PHONY: wheels-aarch64 compare-aarch64
wheels-aarch64: $(VENV)/.nox ## manylinux aarch64 wheels, cross-compiled, tested under qemu, into dist/ (nox -s wheels_aarch64)
	$(NOX) -s wheels_aarch64

compare-aarch64: $(VENV)/.installed ## how far x86-64 and aarch64 samples differ (after make wheels-aarch64)
	@test -f .ci/aarch64/compare.py || { echo "make compare-aarch64 runs from a git clone of ondulix only: the sdist does not ship .ci/"; exit 1; }
	$(PY) .ci/aarch64/compare.py --x86 $(PY)

# The portable math functions (src/portable_math/functions.h) against MPFR,
# bit for bit, on PORTABLE_MATH_COUNT arguments each, on every core; the
# driver needs MPFR's headers (Debian: apt-get install libmpfr-dev).
PORTABLE_MATH_COUNT ?= 1000000000
.PHONY: check-portable-math
check-portable-math: build/check_portable_math ## the portable math functions against MPFR, 10^9 arguments each (PORTABLE_MATH_COUNT=N)
	build/check_portable_math --count $(PORTABLE_MATH_COUNT)

build/check_portable_math: tests/native/check_portable_math.cpp $(wildcard src/portable_math/*.h)
	@mkdir -p build
	$(CXX) -std=c++20 -O2 -fno-fast-math -ffp-contract=off -Wall -Wextra -pthread -Isrc $< -o $@ -lmpfr -lgmp

# Time per call of each portable math function against the C library's, from
# a harness built with the module's floating-point flags.
.PHONY: bench-portable-math
bench-portable-math: build/portable_math_speed ## ns per call of the portable math functions against the C library's
	build/portable_math_speed

build/portable_math_speed: bench/portable_math_speed.cpp $(wildcard src/portable_math/*.h)
	@mkdir -p build
	$(CXX) -std=c++20 -O2 -fno-fast-math -ffp-contract=off -Wall -Wextra -Isrc $< -o $@

sanitize: $(VENV)/.nox ## the module's tests on an ASan+UBSan build, then the leak diff (nox -s sanitize)
	$(NOX) -s sanitize

ci: ## what CI runs: make test, and beside it every nox session, two at a time (.ci/run)
	@test -f .ci/run || { echo "make ci runs from a git clone of ondulix only: the sdist does not ship .ci/"; exit 1; }
	bash .ci/run

# What the targets, the tests and the tools they run leave in the clone,
# and Python's bytecode caches wherever they are.
clean: ## remove .venv, .nox, build/, dist/ and every cache of the tests and tools
	rm -rf $(VENV) .nox build dist .hypothesis .pytest_cache .ruff_cache .mypy_cache
	find . -name __pycache__ -type d -prune -exec rm -rf {} +

# The environment itself, with a pip that knows dependency groups (25.1).
$(PY):
	@$(PYTHON) -c 'import sys; sys.exit(0 if sys.version_info >= (3, 9) else "ondulix needs Python 3.9 or later, and $(PYTHON) is Python " + sys.version.split()[0] + ": name a newer one, as in make PYTHON=python3.11")'
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

# The module and NumPy; the demo, the figures, the examples and the tests
# each add what they need.
$(VENV)/.installed: $(SOURCES) | $(PY)
	$(PY) -m pip install -q .
	touch $@

# matplotlib, for the figures.
$(VENV)/.demo: $(VENV)/.installed
	$(PY) -m pip install -q "ondulix[demo]"
	touch $@

# scipy, zarr, dask and matplotlib, for the worked examples.
$(VENV)/.examples: $(VENV)/.installed
	$(PY) -m pip install -q "ondulix[examples]"
	touch $@

# pytest and hypothesis, and every extra, since the tests use them all.
$(VENV)/.test: $(VENV)/.installed
	$(PY) -m pip install -q "ondulix[test]"
	touch $@

# nox, in the version that CI pins (pyproject.toml's `nox` group).
$(VENV)/.nox: pyproject.toml | $(PY)
	$(PY) -m pip install -q --group nox
	touch $@

# The benchmark (not part of the tests): ondulix against the floor (its own
# kernels without its frame), the NumPy expression and numexpr, the cost of a
# call at n = 1 with pyperf, memory and the borrow registry. bench/run.py
# writes the raw results into build/bench/benchmark.json (and pyperf's
# build/bench/call_cost.json); bench/report.py renders build/bench/benchmark.md
# and benchmark.png from them. BENCH_ARGS=--quick gives a short smoke run.
.PHONY: bench bench-multicore bench-update-docs
bench: $(VENV)/.bench-tools ## the benchmark, into build/bench/ (BENCH_ARGS=--quick: a smoke run)
	$(PY) bench/run.py $(BENCH_ARGS)
	$(PY) bench/report.py build/bench/benchmark.json

$(VENV)/.bench-tools: $(VENV)/.installed pyproject.toml
	$(PY) -m pip install -q --group bench
	touch $@

# The multi-core benchmark: one call against ondulix_pool's process pool,
# Numba's parallel loop, numexpr's threads and dask.distributed, n up to 10^8.
# It first waits up to 10 minutes for a quiet machine; bench/multicore.py
# writes build/bench/multicore.json, rendered as
# build/bench/benchmark-multicore.md. BENCH_ARGS=--quick: a smoke run.
bench-multicore: $(VENV)/.bench-multicore-tools ## the multi-core benchmark, into build/bench/
	$(PY) bench/multicore.py --quiet-wait 600 $(BENCH_ARGS)
	$(PY) bench/report.py build/bench/multicore.json

$(VENV)/.bench-multicore-tools: $(VENV)/.installed pyproject.toml
	$(PY) -m pip install -q --group bench-multicore
	touch $@

# ondulix_portable against ondulix and glibc: exp, sin and cos per sample,
# each waveform per call at n = 10^4 and 10^6, and how many samples differ;
# bench/portable.py writes build/bench/portable.json and portable.md.
.PHONY: bench-portable
bench-portable: $(VENV)/.bench-tools ## ondulix_portable against ondulix and glibc, into build/bench/
	$(PY) bench/portable.py $(BENCH_ARGS)

# Each page whose results are in build/bench (a --quick run's are refused).
bench-update-docs: $(VENV)/.bench-tools ## docs/benchmark*.md and .png from the last full benchmark runs
	$(PY) bench/report.py build/bench/benchmark.json build/bench/multicore.json --output-dir docs
