// The fast logarithm and exponential against the standard library over their
// whole stated range, within the stated error.

#include "dsp/FastMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace larimo
{

TEST(FastMath, LogIsWithinItsStatedErrorOverEveryNormalFloat)
{
    // Every 97th float bit pattern from the smallest normal float to the largest.
    double worst = 0.0;
    for (std::uint32_t bits = floatBits(FLT_MIN); bits <= floatBits(FLT_MAX); bits += 97)
    {
        const float x = bitsFloat(bits);
        const double exact = std::log((double) x);
        const double error = std::abs((double) fastLog(x) - exact) / std::max(1.0, std::abs(exact));
        worst = std::max(worst, error);
        ASSERT_LE(error, 1.5e-7) << "x = " << x;
    }
    std::printf("fastLog: worst error %.3g (relative to max(1, |ln x|))\n", worst);
}

TEST(FastMath, ExpIsWithinItsStatedErrorFromMinus87To88)
{
    double worst = 0.0;
    for (int i = 0; i <= 1750000; ++i)
    {
        const float x = -87.0f + (float) i * 1e-4f;
        const double exact = std::exp((double) x);
        const double error = std::abs((double) fastExp(x) - exact) / exact;
        worst = std::max(worst, error);
        ASSERT_LE(error, 1.5e-7) << "x = " << x;
    }
    std::printf("fastExp: worst relative error %.3g\n", worst);

    // Outside the range the argument is clamped.
    EXPECT_EQ(fastExp(-1000.0f), fastExp(-87.0f));
    EXPECT_EQ(fastExp(1000.0f), fastExp(88.0f));
}

} // namespace larimo
