// The delivery: the finished render, encoded into the result's format when
// that is not WAV (or its encoding made beside the render, checked), takes
// the result's name.

#include "engine/io/Delivery.h"
#include "engine/passes/Passes.h"

namespace larimo::engine
{

namespace
{

bool encode(RunContext& run, OutputFile& output)
{
    const auto start = nowSeconds();
    auto& result = run.result;

    if (! output.openDelivery())
        return run.fail(output.getTarget().getParentDirectory().isDirectory() ? kWriteFailed : kCannotWrite);

    DeliveryRequest request;
    request.format = run.settings.format;
    request.bitrateKbps = run.settings.bitrateKbps;
    request.ceilingDb = run.settings.ceilingDb;
    request.renderLufs = result.loudnessLufs;
    request.targetLufs = run.settings.loudnessLufs.value_or(NAN);
    request.expectedShiftLu = run.codec.loudnessLu;
    request.encodedAlready = run.encodedBesideRender;
    request.encodedKbps = run.encodedBitrateKbps;

    const auto from = run.progressEnd;
    const auto progress = [&run, from](double done) {
        if (run.progress)
            run.progress(from + (1.0f - from) * (float) done, phase::encoding);
    };

    DeliveryReport delivered;
    juce::String error;

    if (! Delivery::encode(output.renderedFile(), output.deliveryDescriptor(), output.deliveryFile(), run.tags, request,
                           progress, run.cancel, delivered, error))
    {
        output.discard();
        return run.fail(error);
    }

    // The run's own progress ends where the encoding's did.
    run.progressEnd = 1.0f;

    result.format = run.settings.format;
    result.bitrateKbps = delivered.bitrateKbps;
    result.deliveredSampleRate = delivered.sampleRate;
    result.deliveredLoudnessLufs = delivered.loudnessLufs;
    result.deliveredTruePeakDb = delivered.truePeakDb;
    result.deliveryGainDb = delivered.gainDb;
    result.encodings = delivered.encodings;
    result.encodeSeconds = nowSeconds() - start;

    // Loudness and ceiling could not both be met: the ceiling was.
    if (std::isfinite(request.targetLufs))
    {
        const auto shortfall = request.targetLufs - delivered.loudnessLufs;
        result.loudnessShortfallLu = shortfall > kDeliveredLoudnessToleranceLu ? shortfall : 0.0f;
    }
    return true;
}

} // namespace

bool deliver(RunContext& run, OutputFile& output)
{
    const bool wav = run.settings.format == DeliveryFormat::wav;

    if (! wav && ! encode(run, output))
        return false;

    // A folder removed during the render is not a full disk.
    if (! output.commit())
        return run.fail(output.getTarget().getParentDirectory().isDirectory() ? kWriteFailed : kCannotWrite);

    run.result.rf64 = wav && output.getCommittedSize() > kLargestPlainWav;
    return true;
}

} // namespace larimo::engine
