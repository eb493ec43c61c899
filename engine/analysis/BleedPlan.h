#pragma once

// Where each microphone of a recording made with one microphone per person
// carries its own speaker, and where only another's voice leaking into it
// (bleed): from the microphones' millisecond envelopes, on one 10 ms grid
// for all of them. Bleed is the other microphone's sound a little later and
// lower; how much later and lower is measured per pair of microphones from
// the stretches where one speaker talks alone. A microphone is "own" where it
// is clearly louder than the bleed those couplings predict from the others,
// so two people talking at once keep both. The gate then opens each
// microphone over its own speech, ahead of it and holding after it, and
// closes it elsewhere. Private to the engine.

#include <cstdint>
#include <vector>

namespace larimo::engine
{

struct BleedPlan
{
    static constexpr int kGridMs = 10;
    static constexpr int kMaxDelayMs = 50;
    static constexpr float kClosedDb = -30.0f;

    struct Microphone
    {
        bool used = false;                 // false: silent, left out of the plan
        float noiseFloorDb = -200.0f;
        std::vector<float> power;          // its mean power per grid frame
        std::vector<uint8_t> own;          // per grid frame: its own speaker talks
        std::vector<uint8_t> bleed;        // another's voice is heard above its noise, its own is not
        std::vector<float> gateDb;         // the gate's gain per grid frame
        std::vector<float> delayMs;        // per other microphone: how much later that one's voice arrives here
        std::vector<float> couplingDb;     // and how much lower than there (-200: none heard)
    };

    int frames = 0;
    std::vector<Microphone> microphones;
};

// Mean power per grid frame of a millisecond envelope moved `delayMs` later
// (frame k averages bins [10 k - delayMs, 10 k + 10 - delayMs); bins outside
// the envelope count as silence).
std::vector<float> gridPower(const std::vector<float>& envelope, int frames, int delayMs = 0);

// How much later (in ms, within +-kMaxDelayMs) `there`'s sound arrives in
// `here`, from the millisecond bins of the grid frames `where`: the lag that
// best correlates their amplitude envelopes. 0 when `where` is empty.
int bleedDelayMs(const std::vector<float>& here, const std::vector<float>& there, const std::vector<int>& where);

// The plan for microphones given by their millisecond envelopes (empty: a
// silent one, left out), over `frames` grid frames.
BleedPlan planBleed(const std::vector<std::vector<float>>& envelopes, int frames);

} // namespace larimo::engine
