"""The five waveforms as Numba loops over the samples with parallel=True and
fastmath=False, in ondulix's order of operations: Numba calls the C library's
scalar exp, sin and cos here, and its fmod through ctypes (Numba has no
math.fmod), so the bits can match ondulix's."""

import ctypes
import ctypes.util
import math

import numba
import numpy as np

from alternatives import CYCLE_LENGTH, FOUR_OVER_PI, TWO_PI

_fmod = ctypes.CDLL(ctypes.util.find_library("m")).fmod
_fmod.restype = ctypes.c_double
_fmod.argtypes = [ctypes.c_double, ctypes.c_double]

_jit = numba.njit(parallel=True, fastmath=False, cache=False)


@_jit
def harmonic_oscillator(t, amplitude, gamma, omega, phi, y):
    out = np.empty_like(t)
    for i in numba.prange(t.shape[0]):
        x = t[i]
        out[i] = math.cos((x + phi) * omega) * (math.exp(x * gamma) * amplitude) + y
    return out


@_jit
def pseudo_square_wave(t, amplitude, gamma, omega, phi, y):
    out = np.empty_like(t)
    for i in numba.prange(t.shape[0]):
        x = t[i]
        theta = (x + phi) * omega
        bracket = math.sin(theta) + math.sin(theta * 3.0) * 0.5
        out[i] = bracket * (math.exp(x * gamma) * amplitude) + y
    return out


@_jit
def fourier_square_wave(t, amplitude, gamma, omega, phi, y, num_harmonics):
    out = np.empty_like(t)
    for i in numba.prange(t.shape[0]):
        x = t[i]
        u = x + phi
        total = 0.0
        for k in range(num_harmonics):
            m = float(2 * k + 1)
            total = total + (math.sin((m * omega) * u) * FOUR_OVER_PI) / m
        out[i] = (math.exp(x * gamma) * amplitude) * (total + 1.0) + y
    return out


@_jit
def pseudo_cycloid_wave(t, amplitude, gamma, omega, phi, y):
    out = np.empty_like(t)
    doubled = omega + omega
    for i in numba.prange(t.shape[0]):
        x = t[i]
        u = x + phi
        c1 = math.cos(u * omega)
        out[i] = (math.cos(doubled * u) - (c1 + c1)) * (math.exp(x * gamma) * amplitude) + y
    return out


@_jit
def transient_impulse(t, amplitude, period, width, equilibrium):
    out = np.empty_like(t)
    onset = (period / 24.0) * TWO_PI
    for i in numba.prange(t.shape[0]):
        lag = _fmod(t[i], CYCLE_LENGTH) - onset
        pulse = 0.0
        if lag >= 0.0:
            q = lag / width
            pulse = math.exp((q * q) * -0.5)
        out[i] = pulse * amplitude + equilibrium
    return out
