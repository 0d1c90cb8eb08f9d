"""The module definition, argument binding, conversion and the failure frame."""

import ctypes
import inspect

import numpy as np
import pytest

import ondulix
import ondulix_portable
import waveform_reference as ref
from call_model import (
    PARAMETERS,
    ReturnsFromIndex,
    Shown,
    TypeErrorSubclass,
    internal_failure_class,
    plain_def,
    raw_call,
    without_suggestion,
)
from support import fresh_result

# The parameter lists as the interpreter shows them.
SIGNATURES = {name: f"({', '.join(parameters)})" for name, parameters in PARAMETERS.items()}


def binding_error(function, args, kwargs):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    return str(info.value)


# Each module's docstring: ondulix's is a fixed text.
DOCS = {
    "ondulix": "Python module definition",
    "ondulix_portable": "The five ondulix waveforms on correctly rounded exp, sin and cos: "
    "the same bits on every machine.",
}


def test_module_attributes(module):
    assert module.__doc__ == DOCS[module.__name__]
    assert module.__all__ == list(SIGNATURES)
    for name, signature in SIGNATURES.items():
        function = getattr(module, name)
        assert function.__module__ == module.__name__
        assert function.__self__ is module
        assert function.__doc__ is None
        assert function.__text_signature__ == signature
        assert str(inspect.signature(function)) == signature


def import_touches_no_numpy():
    """The modules of NumPy that importing ondulix loads: none."""
    import sys

    import ondulix  # noqa: F401

    return sorted(m for m in sys.modules if m.split(".")[0] == "numpy")


def test_import_touches_nothing_of_numpy():
    assert fresh_result(import_touches_no_numpy) == []


def test_second_initialisation_raises_import_error(module):
    init = getattr(ctypes.PyDLL(module.__file__), f"PyInit_{module.__name__}")
    init.restype = ctypes.py_object
    message = f"^{module.__name__} may be initialised only once per interpreter process$"
    with pytest.raises(ImportError, match=message):
        init()
    # The module in use is untouched.
    assert module.harmonic_oscillator(np.zeros(1), 1, 0, 1, 0, 0)[0] == 1.0


T = np.linspace(0.0, 1.0, 4)


# Calls that CPython binds with the same message for a plain def.
SAME_AS_CPYTHON = [
    ("harmonic_oscillator", (), {}),
    ("harmonic_oscillator", (T,), {}),
    ("harmonic_oscillator", (T, 1, 2, 3, 4), {}),
    ("harmonic_oscillator", (T, 1, 2, 3, 4, 5, 6), {}),
    ("harmonic_oscillator", (T, 1, 2, 3, 4, 5), {"amplitude": 1}),
    ("harmonic_oscillator", (T, 1, 2, 3, 4, 5), {"z": 1}),
    # A near miss: CPython 3.13 and later add "Did you mean 'amplitude'?".
    ("harmonic_oscillator", (T,), {"amplitudes": 1}),
    ("harmonic_oscillator", (T,), {"z": 1}),
    ("harmonic_oscillator", (T,), {"zz": 1, "z": 1}),
    ("harmonic_oscillator", (), {"time": T, "y": 0, "phi": 0}),
    ("harmonic_oscillator", (T, 1), {"omega": 1, "time": T}),
    ("transient_impulse", (T, 1.0, 2.0), {}),
    ("transient_impulse", (T, 1.0, 2.0), {"equilibrium": 0.0}),
    ("transient_impulse", (), {"width": 1}),
    ("pseudo_square_wave", (T, 1, 2, 3, 4, 5, 6), {}),
    ("fourier_square_wave", (T, 1, 2, 3, 4, 5, 6, 7), {}),
    ("fourier_square_wave", (T, 1, 2, 3, 4, 5), {}),
    ("pseudo_cycloid_wave", (), {"amplitude": 1, "gamma": 1}),
    # A keyword is matched by its text and named by its str().
    ("harmonic_oscillator", (T,), {Shown("z"): 1}),
    ("harmonic_oscillator", (T, 1, 2, 3, 4, 5), {Shown("amplitude"): 1}),
    ("harmonic_oscillator", (T, 1, 2, 3, 4), {Shown("y"): 0, "phi": 0, "z": 1}),
    # Messages carry the whole text, embedded NUL characters included.
    ("harmonic_oscillator", (T,), {"y\x00z": 1}),
    ("harmonic_oscillator", (T,), {Shown("a\x00b"): 1}),
]


@pytest.mark.parametrize("name,args,kwargs", SAME_AS_CPYTHON)
def test_binding_messages_match_cpython(module, name, args, kwargs):
    ours = binding_error(getattr(module, name), args, kwargs)
    theirs = without_suggestion(binding_error(plain_def(name), args, kwargs))
    assert ours == theirs


@pytest.mark.parametrize(
    "name,args,kwargs,message",
    [
        # Surplus positionals are reported before any keyword is looked at;
        # CPython's def looks at keywords first.
        (
            "pseudo_square_wave",
            (T, 1, 2, 3, 4, 5, 6),
            {"z": 1},
            "pseudo_square_wave() takes 6 positional arguments but 7 were given",
        ),
        # A lone surrogate cannot travel as UTF-8: each byte of its surrogatepass
        # form shows as U+FFFD, where CPython shows the surrogate itself.
        (
            "harmonic_oscillator",
            (T,),
            {"\udc80": 1},
            "harmonic_oscillator() got an unexpected keyword argument '\ufffd\ufffd\ufffd'",
        ),
        (
            "harmonic_oscillator",
            (T,),
            {"a\ud800b": 1},
            "harmonic_oscillator() got an unexpected keyword argument 'a\ufffd\ufffd\ufffdb'",
        ),
    ],
)
def test_binding_messages_that_differ_from_cpython_by_design(module, name, args, kwargs, message):
    assert binding_error(getattr(module, name), args, kwargs) == message
    assert binding_error(plain_def(name), args, kwargs) != message


def test_positional_keyword_and_mixed_calls_agree(module):
    t = np.linspace(-2.0, 2.0, 9)
    expected = module.harmonic_oscillator(t, 1.0, -0.5, 2.0, 0.0, 0.0)
    calls = [
        dict(time=t, amplitude=1.0, gamma=-0.5, omega=2.0, phi=0.0, y=0.0),
        dict(y=0.0, phi=0.0, omega=2.0, gamma=-0.5, amplitude=1.0, time=t),
    ]
    for kwargs in calls:
        assert ref.same_bits(module.harmonic_oscillator(**kwargs), expected)
    assert ref.same_bits(
        module.harmonic_oscillator(t, 1.0, -0.5, y=0.0, omega=2.0, phi=0.0), expected
    )


# -- calling the frame directly, as C code can -----------------------------------


def test_direct_call_binds_like_vectorcall(module):
    t = np.linspace(0.0, 3.0, 7)
    result = raw_call(
        module.transient_impulse, (t, 1.0, 0.0, 1.0, 0.5), kwnames=("width", "equilibrium")
    )
    assert ref.same_bits(result, module.transient_impulse(t, 1.0, 0.0, 1.0, 0.5))


def test_a_keyword_name_that_is_not_a_str_is_refused(module):
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'str'$"):
        raw_call(module.transient_impulse, (T, 1.0, 0.0, 1.0, 0.5), kwnames=(1, "equilibrium"))


def test_a_null_vector_means_no_arguments(module):
    with pytest.raises(TypeError, match=r"missing 5 required positional arguments"):
        raw_call(module.transient_impulse, ())


# -- conversion ------------------------------------------------------------------


class FloatRaising:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class WithNul:
    pass


WithNul.__qualname__ = "a\x00b"


def conversion_error(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


@pytest.mark.parametrize(
    "call,kind,message",
    [
        (
            lambda m: m.fourier_square_wave(T, 1, 0, 1, 0, 0, num_harmonics=2.0),
            TypeError,
            "argument 'num_harmonics': 'float' object cannot be interpreted as an integer",
        ),
        (
            lambda m: m.fourier_square_wave(T, 1, 0, 1, 0, 0, -1),
            OverflowError,
            "can't convert negative int to unsigned",
        ),
        (
            lambda m: m.fourier_square_wave(T, 1, 0, 1, 0, 0, 2**64),
            OverflowError,
            "int too big to convert",
        ),
        (
            lambda m: m.harmonic_oscillator(T, 10**400, 0, 1, 0, 0),
            OverflowError,
            "int too large to convert to float",
        ),
        (
            lambda m: m.harmonic_oscillator(T, "1", 0, 1, 0, 0),
            TypeError,
            "argument 'amplitude': must be real number, not str",
        ),
        (
            lambda m: m.transient_impulse(T, 1, 0, 1, None),
            TypeError,
            "argument 'equilibrium': must be real number, not NoneType",
        ),
        # Conversion stops at the first bad argument in parameter order.
        (
            lambda m: m.harmonic_oscillator([1.0], "x", 0, 1, 0, 0),
            TypeError,
            "argument 'time': 'list' object cannot be converted to 'numpy.ndarray'",
        ),
        (
            lambda m: m.harmonic_oscillator(T, 1, "x", None, 0, 0),
            TypeError,
            "argument 'gamma': must be real number, not str",
        ),
        # Other exceptions and subclasses of TypeError pass unchanged.
        (
            lambda m: m.harmonic_oscillator(T, 1, FloatRaising(ValueError("v")), 1, 0, 0),
            ValueError,
            "v",
        ),
        (
            lambda m: m.harmonic_oscillator(T, 1, FloatRaising(TypeErrorSubclass("sub")), 1, 0, 0),
            TypeErrorSubclass,
            "sub",
        ),
        (
            lambda m: m.harmonic_oscillator(T, 1, FloatRaising(TypeError("plain")), 1, 0, 0),
            TypeError,
            "argument 'gamma': plain",
        ),
        (
            lambda m: m.harmonic_oscillator(T, 1, FloatRaising(TypeError("\udc80")), 1, 0, 0),
            TypeError,
            "argument 'gamma': \ufffd\ufffd\ufffd",
        ),
        # Embedded NUL characters do not cut a message short.
        (
            lambda m: m.harmonic_oscillator(T, 1, FloatRaising(TypeError("a\x00b")), 1, 0, 0),
            TypeError,
            "argument 'gamma': a\x00b",
        ),
        (
            lambda m: m.harmonic_oscillator(WithNul(), 1, 0, 1, 0, 0),
            TypeError,
            "argument 'time': 'a\x00b' object cannot be converted to 'numpy.ndarray'",
        ),
    ],
)
def test_conversion_errors(module, call, kind, message):
    error = conversion_error(lambda: call(module))
    assert type(error) is kind
    assert str(error) == message


def test_prefixed_error_keeps_the_cause_of_the_replaced_one(module):
    cause = KeyError("root")
    inner = TypeError("inner")
    inner.__cause__ = cause
    error = conversion_error(lambda: module.harmonic_oscillator(T, FloatRaising(inner), 0, 1, 0, 0))
    assert type(error) is TypeError and str(error) == "argument 'amplitude': inner"
    assert error.__cause__ is cause
    assert error.__suppress_context__ is True

    error = conversion_error(
        lambda: module.harmonic_oscillator(T, FloatRaising(TypeError("bare")), 0, 1, 0, 0)
    )
    assert error.__cause__ is None and error.__suppress_context__ is True


@pytest.mark.parametrize(
    "value,expected",
    [
        (2, 2.0),
        (-1.0, -1.0),
        (True, 1.0),
        (ReturnsFromIndex(3), 3.0),
        (np.float32(0.5), 0.5),
        (2**53 + 1, float(2**53 + 1)),
    ],
)
def test_doubles_accept_what_float_accepts(module, value, expected):
    t = np.array([0.0, 0.5])
    assert ref.same_bits(
        module.harmonic_oscillator(t, value, 0.0, 1.0, 0.0, 0.0),
        module.harmonic_oscillator(t, expected, 0.0, 1.0, 0.0, 0.0),
    )


@pytest.mark.parametrize(
    "value,count",
    [
        (True, 1),
        (ReturnsFromIndex(3), 3),
        (np.uint64(2), 2),
        (np.int8(4), 4),
    ],
)
def test_num_harmonics_accepts_integers(module, value, count):
    t = np.linspace(0.0, 1.0, 5)
    assert ref.same_bits(
        module.fourier_square_wave(t, 1.0, 0.0, 2.0, 0.0, 0.0, value),
        module.fourier_square_wave(t, 1.0, 0.0, 2.0, 0.0, 0.0, count),
    )


@pytest.mark.parametrize("count", [2**63, 2**64 - 1])
def test_largest_num_harmonics_are_accepted(module, count):
    # No sample, so no sum: the count itself must be accepted as it is.
    result = module.fourier_square_wave(np.empty(0), 1.0, 0.0, 2.0, 0.0, 0.0, count)
    assert result.shape == (0,)


# -- internal failures --------------------------------------------------------------


def test_internal_failure_is_a_base_exception(module, module_failure_class, capfd):
    assert module_failure_class.__bases__ == (BaseException,)
    assert module_failure_class.__module__ == module.__name__
    assert not hasattr(module, module_failure_class.__name__)
    assert "BaseException" in module_failure_class.__doc__

    capfd.readouterr()
    with pytest.raises(BaseException) as info:
        try:
            module.harmonic_oscillator(np.zeros(6)[::2], 1, 0, 1, 0, 0)
        except Exception:  # must not catch it
            pytest.fail("an internal failure was caught as an Exception")
    assert type(info.value) is module_failure_class
    assert info.value.args == ("forced an error result: the time array is not contiguous",)
    err = capfd.readouterr().err
    assert (
        f"{module.__name__}: internal failure: "
        "forced an error result: the time array is not contiguous" in err
    )
    assert "\n    at src/frame/read_only_view.cpp:" in err


def test_internal_failure_fetched_from_python_resumes(module, module_failure_class, capfd):
    class FailsInside:
        def __float__(self):
            return float(module.harmonic_oscillator(np.zeros(4)[::2], 1, 0, 1, 0, 0)[0])

    capfd.readouterr()
    with pytest.raises(BaseException) as info:
        module.harmonic_oscillator(T, FailsInside(), 0, 1, 0, 0)
    assert type(info.value) is module_failure_class
    assert info.value.args == ("forced an error result: the time array is not contiguous",)
    err = capfd.readouterr().err
    assert "resuming an internal failure fetched from Python code" in err
    assert "in __float__" in err  # the stack trace of the fetched failure


def test_internal_failure_raised_by_python_code_resumes_with_fixed_text(
    module, module_failure_class, capfd
):
    class RaisesIt:
        def __float__(self):
            raise module_failure_class(42)

    with pytest.raises(BaseException) as info:
        module.harmonic_oscillator(T, RaisesIt(), 0, 1, 0, 0)
    assert type(info.value) is module_failure_class
    assert info.value.args == ("an internal failure came back from Python code",)


def test_the_other_modules_internal_failure_passes_through_a_conversion(capfd):
    # Each module resumes only its own failures; the other's is an exception
    # like any other, which a conversion passes on unchanged.
    for outer, inner in ((ondulix, ondulix_portable), (ondulix_portable, ondulix)):

        class FailsInside:
            def __float__(self, inner=inner):
                return float(inner.harmonic_oscillator(np.zeros(4)[::2], 1, 0, 1, 0, 0)[0])

        capfd.readouterr()
        with pytest.raises(BaseException) as info:
            outer.harmonic_oscillator(T, FailsInside(), 0, 1, 0, 0)
        assert type(info.value) is internal_failure_class(inner)
        assert info.value.args == ("forced an error result: the time array is not contiguous",)
        assert "resuming" not in capfd.readouterr().err
