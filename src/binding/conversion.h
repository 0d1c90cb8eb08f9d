// Conversion: each bound argument to the native type of its parameter, with
// the argument's name put in front of a TypeError.
#pragma once

#include "../capi/conversion_error.h"
#include "../numpy/time_array.h"

#include <cstdint>
#include <utility>

namespace ondulix {

// PyFloat_AsDouble: -1.0 is a value unless an exception is pending.
double to_double(Handle object);
// PyNumber_Index, then PyLong_AsUnsignedLongLong: 2^64 - 1 is a value unless
// an exception is pending.
std::uint64_t to_uint64(Handle object);

template <typename T> struct Converter;

template <> struct Converter<TimeArray> {
    static TimeArray convert(Handle object) { return extract_time_array(object); }
};
template <> struct Converter<double> {
    static double convert(Handle object) { return to_double(object); }
};
template <> struct Converter<std::uint64_t> {
    static std::uint64_t convert(Handle object) { return to_uint64(object); }
};

// The argument of the named parameter as a T.
template <typename T> T convert_argument(Handle object, const char *parameter) {
    try {
        return Converter<T>::convert(object);
    } catch (PythonError &error) {
        raise_conversion_error(std::move(error), parameter);
    }
}

} // namespace ondulix
