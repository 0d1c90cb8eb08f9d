// The per-sample formulas of the five waveforms, one header each.
//
// Every sample follows one fixed order of IEEE-754 double operations, each
// rounded on its own, and calls the scalar exp, sin, cos and fmod of the
// kernel's Math: LibmMath (math_libm.h), the C library's, for ondulix, so two
// builds on the same libm agree bit for bit; PortableMath (math_portable.h),
// correctly rounded, for ondulix_portable, so every build agrees. The build
// keeps it that way: -ffp-contract=off (no fused multiply-add), never
// -ffast-math (no reassociation, no vectorised approximations of the library
// functions). Write each expression in the order of its operations and leave
// it alone.
#pragma once

#include "fourier_square_wave.h"
#include "harmonic_oscillator.h"
#include "pseudo_cycloid_wave.h"
#include "pseudo_square_wave.h"
#include "transient_impulse.h"

namespace ondulix::waveforms {

// The kernel of one call, from the call's scalar arguments in parameter
// order: through the kernel's from_arguments where it derives values of its
// own once per call, or field by field.
template <typename Kernel, typename... Scalars> Kernel make_kernel(Scalars... scalars) {
    if constexpr (requires { Kernel::from_arguments(scalars...); })
        return Kernel::from_arguments(scalars...);
    else
        return Kernel{scalars...};
}

} // namespace ondulix::waveforms
