#pragma once

// What the first pass over a source does for all of them: it meters the
// source (its loudness, and for a picture of the run its peaks and
// short-term loudness), notes each block's peak for the render's meter, and
// applies the 70 Hz high-pass that every later pass starts with, keeping the
// result in a temporary file when there is room. The passes after it read
// that copy (RunContext::passSource) and leave their high-pass out; without
// one they read the source and high-pass it themselves. Private to the
// engine.

#include "dsp/HighPass.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/passes/RunContext.h"
#include "engine/passes/SeriesTrace.h"
#include "engine/io/TemporaryAudio.h"

#include <optional>

namespace larimo::engine
{

class SourceIntake
{
public:
    explicit SourceIntake(RunContext& run);

    // The two halves of the work on one block of the pass, in order (on one
    // stage or two): the readings of the raw block, then the high-pass in
    // place (when it is on) and the keeping.
    void meter(const PassBlock& b);
    void highPass(PassBlock& b);

    // After the whole source: the source's loudness into the result and the
    // copy, when one was kept, into the run.
    void finish();

private:
    RunContext& run;
    LoudnessMeter loudness;
    std::optional<SignalTrace> trace;
    HighPass filter;
    std::unique_ptr<TemporaryAudio> copy;
};

} // namespace larimo::engine
