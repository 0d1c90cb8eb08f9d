"""Test budgets, chosen by the environment variable ONDULIX_PROFILE.

- full (the default): long fuzzing runs, the soak of a million calls and
  hundreds of interrupted pool calls; what `make test` runs.
- quick: short fuzzing runs, a short soak, dozens of interrupted pool calls
  and a few interrupted pool starts, for runs repeated per interpreter and
  NumPy version or under the sanitizers.

The hypothesis profiles of the same names are registered in conftest.py."""

import os

PROFILES = ("full", "quick")

PROFILE = os.environ.get("ONDULIX_PROFILE") or "full"
if PROFILE not in PROFILES:
    raise ValueError(f"ONDULIX_PROFILE must be one of {PROFILES}, not {PROFILE!r}")

FULL = PROFILE == "full"


def soak_calls():
    """How many calls the soak makes in one process."""
    return 1_000_000 if FULL else 50_000


def interrupted_pool_calls():
    """How many pool calls are interrupted at a random moment, each followed
    by two checked calls."""
    return 200 if FULL else 50


def interrupted_pool_starts():
    """How many times, for each seed, a pool's start is interrupted at a
    random moment, each followed by a new pool's two checked calls."""
    return 6 if FULL else 3
