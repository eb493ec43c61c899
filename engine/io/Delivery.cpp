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
constexpr int kMaxEncodings = 4;
// Each further encoding lowers the gain by what the last one was over, and by this.
constexpr float kCorrectionMarginDb = 0.05f;

// Decodes the delivered file as a player will and measures it.
bool measure(const juce::File& path, const std::atomic<bool>& cancel, const Delivery::Progress& progress, DeliveryReport& report)
{
    auto reader = FFmpegReader::open(path);

    if (reader == nullptr)
        return false;

    const int channels = (int) reader->numChannels;
    juce::AudioBuffer<float> block(channels, kBlock);
    TruePeakMeter truePeak(channels, reader->sampleRate, TruePeakMeter::Filters::both);
    LoudnessMeter loudness(channels, reader->sampleRate);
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

float Delivery::encodingHeadroomDb(DeliveryFormat format)
{
    switch (format)
    {
        // Measured on speech renders at the default bit rates: LAME leaves
        // the peaks from 0.5 dB lower to 0.5 dB higher, FFmpeg's AAC up to
        // 0.5 dB higher, libopus up to 0.8 dB.
        case DeliveryFormat::mp3: return 0.5f;
        case DeliveryFormat::m4a: return 0.7f;
        case DeliveryFormat::opus: return 1.0f;
        case DeliveryFormat::flac:
        case DeliveryFormat::wav: break;
    }

    return 0.0f;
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
    float codecShiftLu = 0.0f;
    float overAtDb = INFINITY;  // the lowest gain that was over the ceiling
    float gainDb = 0.0f;

    for (int attempt = 0; attempt < kMaxEncodings; ++attempt)
    {
        // Each encoding's progress: three quarters encoding, one measuring.
        // The first takes 80 % of the way, each further one 80 % of what is left.
        const double from = 1.0 - std::pow(0.2, attempt), to = 1.0 - std::pow(0.2, attempt + 1);
        auto part = [&](double a, double b) {
            return [&, a, b](double done) {
                if (progress)
                    progress(from + (to - from) * (a + (b - a) * done));
            };
        };

        FileSink sink { fd };

        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        {
            error = "Write failed (disk full?)";
            return false;
        }

        if (! encodeOnce(*reader, request, tags, sink, codecShiftLu, gainDb, part(0.0, 0.75), cancel, report.bitrateKbps,
                         error))
            return false;

        report.encodings = attempt + 1;
        report.gainDb = gainDb;

        if (! measure(path, cancel, part(0.75, 1.0), report))
        {
            error = cancel.load() ? juce::String("Cancelled") : juce::String("The encoded file could not be decoded");
            return false;
        }

        // Over the ceiling: down by what it was over. Else, short of or
        // beyond a loudness target: by what it missed, up only as far as
        // the peaks have room.
        const auto over = report.truePeakDb - request.ceilingDb;
        const auto miss = request.targetLufs - report.loudnessLufs;
        float change = 0.0f;

        if (over > 0.0f)
        {
            change = -(over + kCorrectionMarginDb * (float) (attempt + 1));
            overAtDb = std::min(overAtDb, gainDb);
        }
        else if (std::abs(miss) > kDeliveredLoudnessToleranceLu)
        {
            // Never back up to a gain that was over already.
            change = std::min({ miss, -over - kCorrectionMarginDb, overAtDb - 2.0f * kCorrectionMarginDb - gainDb });
        }

        if (over <= 0.0f && (std::abs(change) < kCorrectionMarginDb || attempt + 1 == kMaxEncodings))
            return true;

        // What the encoder itself added to the loudness, for the next encoding's tags.
        codecShiftLu = report.loudnessLufs - (request.renderLufs + gainDb);
        gainDb += change;
    }

    error = "The encoded file stays over the true-peak ceiling";
    return false;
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
