# Everything runs from a project-local virtual environment that these targets
# create and keep up to date; nothing needs to be installed by hand.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
# The module's build inputs (its sources, the list of its exported symbols),
# and what is installed beside it: its type stubs and the dask and pool helpers.
SOURCES := pyproject.toml CMakeLists.txt $(wildcard python/*/*.py python/*/py.typed)
SOURCES += $(shell find src -name '*.h' -o -name '*.cpp' -o -name '*.map' -o -name '*.pyi')

.PHONY: demo test install clean wheels matrix sanitize ci

demo: $(VENV)/.demo
	$(PY) examples/demo.py

# The figure on every reference page, docs/<function>.png.
.PHONY: figures
figures: $(VENV)/.demo
	$(PY) examples/reference_figures.py

# The worked examples, each with its page in examples/: make example-fitting,
# example-spectrum or example-long-signal; ARGS passes options (ARGS=--full).
EXAMPLES := example-fitting example-spectrum example-long-signal
.PHONY: $(EXAMPLES)
$(EXAMPLES): example-%: $(VENV)/.examples
	$(PY) examples/$(subst -,_,$*).py $(ARGS)

test: $(VENV)/.test
	$(PY) -m pytest -q

install: $(VENV)/.installed

# The module and NumPy; the demo, the figures, the examples and the tests
# each add what they need.
$(VENV)/.installed: $(SOURCES)
	@$(PYTHON) -c 'import sys; sys.exit(0 if sys.version_info >= (3, 9) else "ondulix needs Python 3.9 or later, and $(PYTHON) is Python " + sys.version.split()[0] + ": name a newer one, as in make PYTHON=python3.11")'
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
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

# A manylinux_2_31 wheel for every CPython from 3.9 under pyenv, built against
# NumPy 2.x headers and repaired with auditwheel; each is installed into a
# fresh virtual environment of its own Python from wheels alone and passes the
# quick suite there before it is copied to dist/. Two interpreters at a time.
wheels: ci-scripts
	$(PYTHON) .ci/matrix.py --wheels --jobs 2

# A manylinux_2_31_aarch64 wheel for every CPython that a Debian release ships
# for arm64 (3.9, 3.11, 3.13), cross-compiled here against NumPy 2.x headers
# from NumPy's aarch64 wheel and repaired with auditwheel; each is installed
# into a fresh environment of Debian's arm64 interpreter under qemu-aarch64
# and passes the quick suite there before it is copied to dist/. Needs
# qemu-user and g++-aarch64-linux-gnu from apt. Two interpreters at a time.
.PHONY: wheels-aarch64
wheels-aarch64: ci-scripts
	$(PYTHON) .ci/aarch64/wheels.py --jobs 2

# How far the x86-64 and aarch64 builds differ, each checked against its own
# libm: the module installed in .venv against the 3.11 wheel of
# make wheels-aarch64.
.PHONY: compare-aarch64
compare-aarch64: ci-scripts $(VENV)/.installed
	$(PY) .ci/aarch64/compare.py --x86 $(PY)

# The same, and then the quick suite once more on NumPy 1.26 with the same
# installed binary, wherever NumPy 1.26 supports the Python.
matrix: ci-scripts
	$(PYTHON) .ci/matrix.py --jobs 2

# The whole suite on an AddressSanitizer + UndefinedBehaviorSanitizer build,
# then a leak check of the module's own allocations.
sanitize: ci-scripts
	$(PYTHON) .ci/sanitize.py

# What CI runs: make test, then lint, the matrix and the sanitizer run.
ci: ci-scripts
	bash .ci/run

# The scripts of these targets live in .ci/, which only a git clone has (the
# sdist leaves it out).
.PHONY: ci-scripts
ci-scripts:
	@test -f .ci/run || { echo "make $(MAKECMDGOALS) runs from a git clone of ondulix only: the sdist does not ship the CI scripts in .ci/"; exit 1; }

clean:
	rm -rf $(VENV) build dist .hypothesis .pytest_cache

# The formatters and linters, configured in .clang-format, .clang-tidy and
# pyproject.toml: ruff on the Python, clang-format on the C and C++, and
# clang-tidy on the module's sources, warnings as errors. Every check runs;
# the target fails if any of them failed. `make format` applies the two
# formatters and ruff's safe fixes.
.PHONY: lint format
CXX_FILES = $(shell find src bench .ci tests -name '*.cpp' -o -name '*.h' -o -name '*.c' 2>/dev/null | sort)
CXX_SOURCES = $(shell find src -name '*.cpp' | sort)
TOOLS := $(VENV)/bin

lint: $(VENV)/.lint-tools
	@status=0; \
	echo "ruff check"; $(TOOLS)/ruff check --output-format=concise . || status=1; \
	echo "ruff format --check"; $(TOOLS)/ruff format --check . || status=1; \
	echo "clang-format"; $(TOOLS)/clang-format --dry-run -Werror $(CXX_FILES) || status=1; \
	echo "clang-tidy"; \
	mkdir -p build/lint; cmake -S . -B build/lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
		-DPython_EXECUTABLE=$(abspath $(PY)) > build/lint/configure.log 2>&1 \
		|| { cat build/lint/configure.log; status=1; }; \
	$(TOOLS)/clang-tidy -p build/lint --quiet $(CXX_SOURCES) || status=1; \
	exit $$status

format: $(VENV)/.lint-tools
	$(TOOLS)/ruff check --fix-only --quiet .
	$(TOOLS)/ruff format --quiet .
	$(TOOLS)/clang-format -i $(CXX_FILES)

$(VENV)/.lint-tools: $(VENV)/.installed pyproject.toml
	$(PY) -m pip install -q --group lint
	touch $@

# The benchmark (not part of the tests): ondulix against a bare C loop, the
# NumPy expression, numexpr and a Python loop; writes docs/benchmark.md and
# docs/benchmark.png. BENCH_ARGS=--quick gives a short smoke run.
.PHONY: bench
bench: $(VENV)/.bench-tools
	$(PY) bench/run.py $(BENCH_ARGS)

$(VENV)/.bench-tools: $(VENV)/.installed
	$(PY) -m pip install -q numexpr matplotlib
	touch $@

# The multi-core benchmark: one call against ondulix_pool's process pool,
# Numba's parallel loop, numexpr's threads and dask.distributed, n up to 10^8;
# writes docs/benchmark-multicore.md (15 to 20 minutes on 2 cores; it first
# waits up to 10 minutes for a quiet machine). BENCH_ARGS=--quick: a smoke run.
.PHONY: bench-multicore
bench-multicore: $(VENV)/.bench-multicore-tools
	$(PY) bench/multicore.py --quiet-wait 600 $(BENCH_ARGS)

$(VENV)/.bench-multicore-tools: $(VENV)/.bench-tools
	$(PY) -m pip install -q numba
	touch $@
