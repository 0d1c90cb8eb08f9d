"""The inputs on which two builds of a module must agree bit for bit; the
samples of one build of ondulix or ondulix_portable, computed in a fresh
interpreter that imports the module from the build's directory
(test_compilers.py runs one per build), and their digest; also, in such an
interpreter, one call of a build that fails internally.

The inputs are fixed: special values (signed zeros, subnormals, the largest
and smallest normal numbers, values where exp overflows or underflows, huge
arguments for sin and cos, infinities, NaN) and seeded random values, among
them random bit patterns, for the sample times and for every parameter."""

import hashlib
import importlib
import math
import sys
from pathlib import Path

import numpy as np

INF, NAN = math.inf, math.nan
SPECIAL = [
    0.0,
    -0.0,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    -2.2250738585072014e-308,
    1e-300,
    1e-7,
    0.5,
    1.0,
    -1.0,
    2.75,
    -3.5,
    math.pi,
    6.283185297179586,
    6.283185307179586,
    709.0,
    710.0,
    -745.0,
    -746.0,
    1e22,
    -1e22,
    1e300,
    1.7976931348623157e308,
    -1.7976931348623157e308,
    INF,
    -INF,
    NAN,
]

_rng = np.random.default_rng(20261220)


def _random_values(count):
    """Normal values on several scales, and arbitrary bit patterns."""
    scaled = _rng.normal(scale=[1.0, 1e3, 1e8], size=(count, 3)).ravel()
    bits = _rng.integers(0, 2**64, size=count, dtype=np.uint64).view(np.float64)
    return np.concatenate([scaled, bits])


TIMES = np.concatenate([np.array(SPECIAL), _random_values(600)])


def _parameter_sets(base, count):
    """base, base with each special value in each position, and random
    sets."""
    sets = [base]
    for position in range(len(base)):
        for value in SPECIAL:
            sets.append(base[:position] + (value,) + base[position + 1 :])
    values = _random_values(count * len(base))
    _rng.shuffle(values)
    sets.extend(tuple(map(float, row)) for row in values.reshape(-1, len(base))[:count])
    return sets


_OSCILLATOR = (1.5, -0.25, 2.0, 0.5, 0.75)
CALLS = [
    (name, arguments)
    for name in ("harmonic_oscillator", "pseudo_square_wave", "pseudo_cycloid_wave")
    for arguments in _parameter_sets(_OSCILLATOR, 60)
]
CALLS += [
    ("fourier_square_wave", arguments + (num_harmonics,))
    for arguments in _parameter_sets(_OSCILLATOR, 60)
    for num_harmonics in (0, 1, 2, 7)
]
CALLS += [("fourier_square_wave", _OSCILLATOR + (64,))]
CALLS += [
    ("transient_impulse", arguments) for arguments in _parameter_sets((1.0, 6.0, 0.4, 0.5), 60)
]


# The digest of ondulix_portable's samples: the formula of every reference
# page evaluated with MPFR's correctly rounded exp, sin and cos on the fixed
# inputs (`python tests/helpers/compiler_bits.py mpfr-digest` computes it anew, in
# some minutes). Correctly rounded results are unique, so every build of the
# module on every machine must give exactly this.
PORTABLE_DIGEST = "da6ba6100b51ae605ca8ee4ff33241ef59daa5c6af18482b419e739e06030865"


def describe(index):
    """The call and the sample time of sample `index` of the samples."""
    name, arguments = CALLS[index // len(TIMES)]
    return f"{name}(t, {', '.join(map(repr, arguments))}) at t = {TIMES[index % len(TIMES)]!r}"


def _import_from(module_directory, name):
    """The module `name` (ondulix or ondulix_portable), imported from
    module_directory."""
    sys.path.insert(0, module_directory)
    module = importlib.import_module(name)

    assert Path(module.__file__).parent == Path(module_directory), module.__file__
    return module


def samples(module):
    """The samples of every call of `module`, concatenated."""
    return np.concatenate([getattr(module, name)(TIMES, *arguments) for name, arguments in CALLS])


def digest(values):
    """The SHA-256 of samples, every NaN counted as one (which NaN a sample
    is depends on the compiler; that it is NaN does not): one line that two
    builds, machines or runs compare."""
    values = np.where(np.isnan(values), np.nan, values).astype("<f8")
    return hashlib.sha256(values.tobytes()).hexdigest()


def mpfr_samples():
    """The samples of every call as the formula gives them on MPFR's
    correctly rounded exp, sin and cos."""
    import mpfr_oracle
    import waveform_reference as ref

    return np.concatenate(
        [
            ref.evaluate(getattr(ref, name), TIMES, *arguments, math=mpfr_oracle.MATH)
            for name, arguments in CALLS
        ]
    )


def write_samples(module_directory, output, name="ondulix"):
    """Import the module `name` from module_directory and save the samples of
    every call, concatenated, in output; returns the file the module was
    loaded from."""
    module = _import_from(module_directory, name)
    np.save(output, samples(module))
    return module.__file__


def fail_internally(module_directory, name="ondulix"):
    """Import the module `name` from module_directory and call it on a time
    array that is not contiguous: the module writes its internal-failure
    diagnostic, and the interpreter ends with the exception."""
    module = _import_from(module_directory, name)
    module.harmonic_oscillator(np.zeros(6)[::2], 1.0, 0.0, 1.0, 0.0, 0.0)


if __name__ == "__main__":
    # samples DIRECTORY OUTPUT [MODULE], fail DIRECTORY [MODULE],
    # digest MODULE: the digest of the installed module's samples, or
    # mpfr-digest: the digest of the formula on MPFR's values.
    command, *arguments = sys.argv[1:]
    if command == "fail":
        fail_internally(*arguments)
    elif command == "digest":
        print(digest(samples(importlib.import_module(*arguments))))
    elif command == "mpfr-digest":
        print(digest(mpfr_samples()))
    else:
        print(write_samples(*arguments))
