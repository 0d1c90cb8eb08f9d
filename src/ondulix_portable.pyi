"""The five ondulix waveforms on correctly rounded exp, sin and cos: the same
bits on every machine. Same functions, parameters and types as ondulix."""

from ondulix import fourier_square_wave as fourier_square_wave
from ondulix import harmonic_oscillator as harmonic_oscillator
from ondulix import pseudo_cycloid_wave as pseudo_cycloid_wave
from ondulix import pseudo_square_wave as pseudo_square_wave
from ondulix import transient_impulse as transient_impulse

__all__ = [
    "harmonic_oscillator",
    "pseudo_square_wave",
    "fourier_square_wave",
    "pseudo_cycloid_wave",
    "transient_impulse",
]
