/*
 * Makes a forward and an inverse FFTW plan as a pair and later runs them on whatever buffers the
 * caller passes. Planning and destruction take the shared lock; the transforms do not, since
 * FFTW's execute functions may run concurrently.
 */
#include "dsp/RealFFT.h"

#include <fftw3.h>

namespace larimo
{

struct RealFFT::Plans
{
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

std::mutex& RealFFT::plannerLock()
{
    static auto* m = new std::mutex;  // never destroyed: transforms may outlive other statics
    return *m;
}

std::unique_ptr<RealFFT> RealFFT::create(int n, float* time, float* spectrum)
{
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum);
    std::lock_guard<std::mutex> lock(plannerLock());
    auto plans = std::make_unique<Plans>();
    plans->forward = fftwf_plan_dft_r2c_1d(n, time, bins, FFTW_ESTIMATE);
    plans->inverse = fftwf_plan_dft_c2r_1d(n, bins, time, FFTW_ESTIMATE);

    if (plans->forward == nullptr || plans->inverse == nullptr)
    {
        // If one plan was made and the other declined, no RealFFT exists whose destructor would
        // free it, so it goes here, still under the lock.
        if (plans->forward != nullptr)
            fftwf_destroy_plan(plans->forward);
        if (plans->inverse != nullptr)
            fftwf_destroy_plan(plans->inverse);
        return {};
    }

    // std::make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<RealFFT>(new RealFFT(n, std::move(plans)));
}

RealFFT::RealFFT(int size, std::unique_ptr<Plans> p) : n(size), plans(std::move(p)) {}

RealFFT::~RealFFT()
{
    std::lock_guard<std::mutex> lock(plannerLock());
    fftwf_destroy_plan(plans->forward);
    fftwf_destroy_plan(plans->inverse);
}

void RealFFT::forward(float* time, float* spectrum) const noexcept
{
    fftwf_execute_dft_r2c(plans->forward, time, reinterpret_cast<fftwf_complex*>(spectrum));
}

void RealFFT::inverse(float* spectrum, float* time) const noexcept
{
    fftwf_execute_dft_c2r(plans->inverse, reinterpret_cast<fftwf_complex*>(spectrum), time);
}

} // namespace larimo
