#pragma once

namespace larimo
{

// Stereo correction: polarity, balance, mono blend and width of two-channel
// speech. The processing block itself arrives with the stereo work; the
// decision record is shared with the engine's report already.
class StereoFix
{
public:
    // One decision of the stereo correction, kept by the engine for its report.
    struct Info
    {
        bool flipped = false;      // right channel enters with inverted polarity
        float correlation = 1.0f;  // c / sqrt(pL * pR)
        float balanceDb = 0.0f;    // 10 log10(pL / pR), positive when left is louder
        float monoBlend = 0.0f;    // 0..1, share that copies the louder channel
        float widthScale = 1.0f;   // factor on the side signal, never below 0.5
        float sideDb = -100.0f;    // side-to-mid power ratio before width reduction
    };
};

} // namespace larimo
