// The five functions of a module and their function table, for the math
// functions Math (waveforms/math_libm.h, waveforms/math_portable.h): ondulix
// and ondulix_portable differ in nothing else.
#pragma once

#include "binding/entry_point.h"
#include "frame/waveform_frame.h"
#include "waveforms/kernels.h"

#include <cstdint>

namespace ondulix {

// ---------------------------------------------------------------------------
// Each function's name and parameters, spelled once. Binding, its messages
// and the text signatures are made from them, and the build fails if a
// generator does not take one argument per parameter.

inline constexpr auto oscillator_parameters =
    parameter_names("time", "amplitude", "gamma", "omega", "phi", "y");
inline constexpr auto fourier_parameters =
    parameter_names("time", "amplitude", "gamma", "omega", "phi", "y", "num_harmonics");
inline constexpr auto impulse_parameters =
    parameter_names("time", "amplitude", "period", "width", "equilibrium");

inline constexpr Signature harmonic_oscillator_signature{"harmonic_oscillator",
                                                         oscillator_parameters};
inline constexpr Signature pseudo_square_wave_signature{"pseudo_square_wave",
                                                        oscillator_parameters};
inline constexpr Signature fourier_square_wave_signature{"fourier_square_wave",
                                                         fourier_parameters};
inline constexpr Signature pseudo_cycloid_wave_signature{"pseudo_cycloid_wave",
                                                         oscillator_parameters};
inline constexpr Signature transient_impulse_signature{"transient_impulse",
                                                       impulse_parameters};

// In an unnamed namespace: each module instantiates it in its own source
// file, and with internal linkage the compiler treats each generator as the
// only caller of its sample loop and inlines the loop into it.
namespace {

template <typename Math> struct ModuleFunctions {
    // -----------------------------------------------------------------------
    // Generators: the converted arguments in, a new waveform array out.

    static Object harmonic_oscillator(TimeArray time, double amplitude, double gamma,
                                      double omega, double phi, double y) {
        return generate(time, waveforms::make_kernel<waveforms::HarmonicOscillator<Math>>(
                                  amplitude, gamma, omega, phi, y));
    }

    static Object pseudo_square_wave(TimeArray time, double amplitude, double gamma,
                                     double omega, double phi, double y) {
        return generate(time, waveforms::make_kernel<waveforms::PseudoSquareWave<Math>>(
                                  amplitude, gamma, omega, phi, y));
    }

    static Object fourier_square_wave(TimeArray time, double amplitude, double gamma,
                                      double omega, double phi, double y,
                                      std::uint64_t num_harmonics) {
        return generate(time, waveforms::make_kernel<waveforms::FourierSquareWave<Math>>(
                                  amplitude, gamma, omega, phi, y, num_harmonics));
    }

    static Object pseudo_cycloid_wave(TimeArray time, double amplitude, double gamma,
                                      double omega, double phi, double y) {
        return generate(time, waveforms::make_kernel<waveforms::PseudoCycloidWave<Math>>(
                                  amplitude, gamma, omega, phi, y));
    }

    static Object transient_impulse(TimeArray time, double amplitude, double period,
                                    double width, double equilibrium) {
        return generate(time, waveforms::make_kernel<waveforms::TransientImpulse<Math>>(
                                  amplitude, period, width, equilibrium));
    }

    // -----------------------------------------------------------------------
    // The function table, in registration order, which is also the order of
    // __all__. The interpreter keeps pointers to these records for the life
    // of the process.
    static inline PyMethodDef table[] = {
        method<harmonic_oscillator, harmonic_oscillator_signature>(),
        method<pseudo_square_wave, pseudo_square_wave_signature>(),
        method<fourier_square_wave, fourier_square_wave_signature>(),
        method<pseudo_cycloid_wave, pseudo_cycloid_wave_signature>(),
        method<transient_impulse, transient_impulse_signature>(),
    };
};

} // namespace
} // namespace ondulix
