#pragma once

#include "dsp/OnePole.h"

#include <algorithm>
#include <cmath>

// The live chain's slow automatic gain. A 0.4 s mean-square detector steers
// the gain towards a speech level of -22 dB at 3 dB per second, within -15 to
// +12 dB, and holds it near silence: below -60 dB, or not more than 10 dB above
// a tracked noise floor that follows drops at once and rises 1.5 dB per second.
// The gain is decided every 8 samples; the detector sees the signal before it.
struct LiveLevelRider
{
    float coefficient = 0.0f;  // one-pole smoothing of the mean square
    float riseStep = 0.0f;     // dB step unit, 3 / sample rate
    float envelope = 1e-9f;    // smoothed mean square
    float gainDb = 0.0f;
    float floorDb = -70.0f;
    float targetDb = -22.0f;
    float gain = 1.0f;         // 10^(gainDb / 20)
    int counter = 0;           // samples since the last gain update

    void prepare(double sampleRate) noexcept
    {
        coefficient = (float) larimo::onePoleCoefficient(0.4, sampleRate);
        riseStep = (float) (3.0 / sampleRate);
        envelope = 1e-9f;
        gainDb = 0.0f;
        floorDb = -70.0f;
        targetDb = -22.0f;
        gain = 1.0f;
        counter = 0;
    }

    void process(float* const* channels, int numChannels, int numSamples) noexcept
    {
        if (numChannels <= 0)
            return;

        for (int i = 0; i < numSamples; ++i)
        {
            float m = 0.0f;
            for (int ch = 0; ch < numChannels; ++ch)
                m += channels[ch][i] * channels[ch][i];

            envelope += (m / (float) numChannels - envelope) * coefficient;

            if (++counter == 8)
            {
                counter = 0;
                updateGain();
            }

            for (int ch = 0; ch < numChannels; ++ch)
                channels[ch][i] *= gain;
        }
    }

private:
    void updateGain() noexcept
    {
        const float levelDb = 10.0f * std::log10(std::max(1e-20f, envelope));
        floorDb = floorDb > levelDb ? levelDb : floorDb + 4.0f * riseStep;

        if (levelDb > -60.0f && levelDb > floorDb + 10.0f)
        {
            const float wanted = std::clamp(targetDb - levelDb, -15.0f, 12.0f);
            const float maxMove = 8.0f * riseStep;
            gainDb += std::clamp(wanted - gainDb, -maxMove, maxMove);
        }

        gain = std::pow(10.0f, gainDb / 20.0f);
    }
};
