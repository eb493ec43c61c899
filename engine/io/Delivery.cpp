#include "engine/io/Delivery.h"

#include "dsp/TruePeakMeter.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/io/FFmpegReader.h"
#include "engine/io/Encoder.h"
#include "engine/io/OutputFile.h"
#include "engine/model/Run.h"

#include <juce_audio_formats/juce_audio_formats.h>

extern "C"
{
#include <libavutil/log.h>
}

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

namespace larimo
{
namespace
{

constexpr int kBlock = 8192;  // samples decoded at a time
// A further encoding lowers the gain by what the first was over, and by this;
// or raises it, leaving this much room under the ceiling.
constexpr float kCorrectionMarginDb = 0.1f;
// When that was not enough: lower by what the second was over, and by this.
constexpr float kLastResortMarginDb = 0.5f;

// Decodes the delivered file as a player will and measures it.
bool measure(const juce::File& path, const std::atomic<bool>& cancel, const Delivery::Progress& progress, DeliveryReport& report)
{
    auto reader = FFmpegReader::open(path);

    if (reader == nullptr)
        return false;

    const int channels = (int) reader->numChannels;
    juce::AudioBuffer<float> block(channels, kBlock);
    TruePeakMeter truePeak(channels, reader->sampleRate, TruePeakMeter::Filters::both);
    LoudnessMeter loudness(channels, reader->sampleRate, reader->channelMask());
    juce::int64 length = 0;

    for (;;)
    {
        if (cancel.load())
            return false;

        const auto n = reader->decodeNext(block.getArrayOfWritePointers(), channels, kBlock);

        if (n <= 0)
            break;

        truePeak.add(block.getArrayOfReadPointers(), n);
        loudness.add(block.getArrayOfReadPointers(), n);
        length += n;

        if (progress)
            progress(reader->fileFraction());
    }

    if (reader->readFailed())
        return false;

    report.sampleRate = reader->sampleRate;
    report.length = length;
    report.loudnessLufs = (float) loudness.integratedLufs();
    report.truePeakDb = truePeak.peak() > 0.0f ? 20.0f * std::log10(truePeak.peak()) : -INFINITY;
    return true;
}

} // namespace

juce::String Delivery::unsupported(DeliveryFormat format, int numChannels)
{
    const auto& f = formatInfo(format);

    if (f.lossy && numChannels > 2)
        return juce::String(f.label) + " results hold one or two channels; this recording has " + juce::String(numChannels)
               + " (choose flac or wav)";

    if (format == DeliveryFormat::flac && numChannels > 8)
        return "FLAC results hold up to eight channels; this recording has " + juce::String(numChannels) + " (choose wav)";

    return {};
}

int Delivery::deliveredRate(DeliveryFormat format, int sourceRate)
{
    return encoderRate(format, sourceRate);
}

bool Delivery::encode(const juce::File& wav, int fd, const juce::File& path, const SourceTags& tags,
                      const DeliveryRequest& request, const Progress& progress, const std::atomic<bool>& cancel,
                      DeliveryReport& report, juce::String& error)
{
    av_log_set_level(AV_LOG_QUIET);

    juce::WavAudioFormat wavFormat;
    std::unique_ptr<juce::AudioFormatReader> reader(wavFormat.createReaderFor(new juce::FileInputStream(wav), true));

    if (reader == nullptr)
    {
        error = "The render could not be read back";
        return false;
    }

    if (const auto why = unsupported(request.format, (int) reader->numChannels); why.isNotEmpty())
    {
        error = why;
        return false;
    }

    report = {};
    int encodings = 0;

    // The progress of each encoding: three quarters encoding, one measuring
    // (an encoding made beside the render only measures). The first takes
    // 80 % of the way, a second most of the rest, a last one what is left.
    const auto part = [&](double a, double b) {
        const double from = encodings == 0 ? 0.0 : encodings == 1 ? 0.8 : 0.95;
        const double to = encodings == 0 ? 0.8 : encodings == 1 ? 0.95 : 1.0;
        return [&progress, from, to, a, b](double done) {
            if (progress)
                progress(from + (to - from) * (a + (b - a) * done));
        };
    };

    // One encoding at `gainDb`, decoded and measured into `measured`.
    const auto encodeAt = [&](float gainDb, float shiftLu, DeliveryReport& measured) {
        const bool made = encodings == 0 && request.encodedAlready;
        measured = {};
        measured.bitrateKbps = request.encodedKbps;

        if (! made)
        {
            FileSink sink { fd };

            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
            {
                error = "Write failed (disk full?)";
                return false;
            }

            if (! encodeOnce(*reader, request, tags, sink, shiftLu, gainDb, part(0.0, 0.75), cancel, measured.bitrateKbps,
                             error))
                return false;
        }

        measured.gainDb = gainDb;
        measured.encodings = ++encodings;

        if (! measure(path, cancel, part(made ? 0.0 : 0.75, 1.0), measured))
        {
            error = cancel.load() ? juce::String("Cancelled") : juce::String("The encoded file could not be decoded");
            return false;
        }

        return true;
    };

    const auto overOf = [&](const DeliveryReport& r) { return r.truePeakDb - request.ceilingDb; };
    const auto missOf = [&](const DeliveryReport& r) { return request.targetLufs - r.loudnessLufs; };  // NaN: no target

    DeliveryReport first;
    if (! encodeAt(0.0f, request.expectedShiftLu, first))
        return false;

    report = first;
    const auto over = overOf(first), miss = missOf(first);
    const bool holds = over <= 0.0f;

    if (holds && ! (std::abs(miss) > kDeliveredLoudnessToleranceLu))
        return true;

    // Once more: over the ceiling, down by what it was over (and by what
    // it was too loud, if that is more); else towards the loudness target,
    // up only as far as the peaks have room.
    const auto change = ! holds   ? std::min(-(over + kCorrectionMarginDb), std::isfinite(miss) ? miss : 0.0f)
                        : miss > 0 ? std::min(miss, -over - kCorrectionMarginDb)
                                   : miss;

    if (holds && change < kCorrectionMarginDb && change > -kCorrectionMarginDb)
        return true;  // no room to come closer: the first is as good as it gets

    DeliveryReport second;
    const auto measuredShiftLu = first.loudnessLufs - request.renderLufs;  // what this encoder added, for the tags
    if (! encodeAt(change, measuredShiftLu, second))
        return false;

    if (overOf(second) <= 0.0f)
    {
        report = second;
        return true;
    }

    if (! holds)
    {
        // Encoders' peaks do not follow small gain changes exactly: once
        // more, well under (which costs loudness, and says so).
        DeliveryReport third;
        if (! encodeAt(change - overOf(second) - kLastResortMarginDb, measuredShiftLu, third))
            return false;

        if (overOf(third) <= 0.0f)
        {
            report = third;
            return true;
        }

        error = "The encoded file stays over the true-peak ceiling";
        return false;
    }

    // The second went over where the first held: the first's gain again
    // (the same audio as the first; its tags now from the measured loudness).
    DeliveryReport again;
    if (! encodeAt(0.0f, request.expectedShiftLu, again))
        return false;

    report = again;
    return true;
}

bool Delivery::encodeTo(const juce::File& wav, const juce::File& target, const SourceTags& tags,
                        const DeliveryRequest& request, const Progress& progress, const std::atomic<bool>& cancel,
                        DeliveryReport& report, juce::String& error)
{
    PendingFile file;

    if (target.isDirectory() || (target.exists() && ! OutputFile::canReplace(target)) || ! file.create(target))
    {
        error = "Could not save " + target.getFullPathName() + " (disk full or no write access?)";
        return false;
    }

    if (! encode(wav, file.fd, file.path(), tags, request, progress, cancel, report, error))
        return false;

    if (! file.moveOnto(target))
    {
        error = "Could not save " + target.getFullPathName() + " (disk full or no write access?)";
        return false;
    }

    return true;
}

} // namespace larimo
