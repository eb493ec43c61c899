#pragma once

// Fast natural logarithm and exponential for per-bin spectral work, in plain
// float arithmetic that vectorises, with the single-precision Cephes
// polynomials:
//   fastLog(x): positive normal floats (1.2e-38 .. 3.4e38); absolute error at
//               most 1.5e-7 * max(1, |ln x|), about one float step of the result.
//   fastExp(x): x clamped to -87 .. 88 (results 1.6e-38 .. 1.7e38); relative
//               error at most 1.5e-7.
// Selects are written as value comparisons so that GCC turns them into SIMD
// blends; that needs it to ignore floating-point exception flags, which
// nothing here reads (values are not affected). Code that inlines these in
// hot loops should be built the same way (the pragma below), or GCC may not
// inline them.

#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && ! defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
#endif

namespace larimo
{

// Minimum and maximum by value, with the operand order of std::min / std::max.
inline float lesser(float a, float b) { return b < a ? b : a; }
inline float greater(float a, float b) { return a < b ? b : a; }

inline std::uint32_t floatBits(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

inline float bitsFloat(std::uint32_t bits)
{
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Natural logarithm of a positive normal float: the mantissa is brought into
// [sqrt(0.5), sqrt(2)) and the single-precision Cephes polynomial gives
// log(1 + f). Relative error about 1e-7, the precision of a float.
inline float fastLog(float x)
{
    const auto bits = floatBits(x);
    float exponent = (float) ((int) (bits >> 23) - 126);
    const float m = bitsFloat((bits & 0x007fffffu) | 0x3f000000u);  // [0.5, 1)
    const float low = m < 0.70710678f ? 1.0f : 0.0f;
    exponent -= low;
    const float f = m * (1.0f + low) - 1.0f;
    const float z = f * f;
    float y = 7.0376836292e-2f;
    y = y * f - 1.1514610310e-1f;
    y = y * f + 1.1676998740e-1f;
    y = y * f - 1.2420140846e-1f;
    y = y * f + 1.4249322787e-1f;
    y = y * f - 1.6668057665e-1f;
    y = y * f + 2.0000714765e-1f;
    y = y * f - 2.4999993993e-1f;
    y = y * f + 3.3333331174e-1f;
    y = y * f * z;
    y += -2.12194440e-4f * exponent;
    y += -0.5f * z;
    return f + y + 0.693359375f * exponent;
}

// e^x for x clamped to -87 .. 88: x = n ln 2 + r with |r| <= ln 2 / 2, the
// single-precision Cephes polynomial for e^r and n put into the exponent bits.
// Relative error about 1e-7.
inline float fastExp(float x)
{
    x = lesser(greater(x, -87.0f), 88.0f);
    constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding and removing it rounds to an integer
    const float n = (x * 1.44269504f + kRound) - kRound;
    x -= n * 0.693359375f;
    x -= n * -2.12194440e-4f;
    const float z = x * x;
    float y = 1.9875691500e-4f;
    y = y * x + 1.3981999507e-3f;
    y = y * x + 8.3334519073e-3f;
    y = y * x + 4.1665795894e-2f;
    y = y * x + 1.6666665459e-1f;
    y = y * x + 5.0000001201e-1f;
    y = y * z + x + 1.0f;
    return y * bitsFloat((std::uint32_t) ((int) n + 127) << 23);
}

} // namespace larimo

#if defined(__GNUC__) && ! defined(__clang__)
#pragma GCC pop_options
#endif
