/*
 * Gives audio tests their surroundings: scratch folders, shell commands, WAV files and readings
 * from meters that don't depend on the code under test. The shell helper carries much of it, since
 * espeak-ng, sox and ffmpeg all run through it with their paths quoted, and the ffmpeg readings
 * are parsed from its captured error output. The libebur128 measurements share one step that feeds
 * a whole signal to a fresh meter, which the caller then queries and destroys. Failures are
 * reported as test failures rather than exceptions, and value-returning helpers still hand back a
 * default or partial result.
 */
#include "TestSupport.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace larimo::test
{

TempDir::TempDir()
{
    dir = juce::File::getSpecialLocation(juce::File::tempDirectory)
              .getChildFile("larimo-test-" + juce::String::toHexString(juce::Random::getSystemRandom().nextInt64()));
    dir.createDirectory();
}

TempDir::~TempDir()
{
    // Tests may leave read-only folders behind.
    shell("chmod -R u+rwx " + q(dir.getFullPathName()) + " 2>/dev/null");
    // The chmod has to come first, because removing an entry needs write permission on the folder
    // holding it.
    dir.deleteRecursively();
}

juce::StringArray TempDir::allFiles() const
{
    juce::StringArray names;
    // Links are listed but not followed, so a link to a parent folder cannot make the walk loop.
    for (const auto& entry : juce::RangedDirectoryIterator(dir, true, "*", juce::File::findFiles, juce::File::FollowSymlinks::no))
        names.add(entry.getFile().getRelativePathFrom(dir));
    // Directory order is up to the file system; the case-sensitive sort lets tests compare against
    // a fixed list.
    names.sort(false);
    return names;
}

std::string q(const juce::String& s)
{
    // Nothing is expanded inside single quotes, so an embedded quote must close the string, add an
    // escaped quote and reopen it: it's becomes 'it'\''s'.
    return "'" + s.replace("'", "'\\''").toStdString() + "'";
}

namespace
{
// The file's bytes as they are (a tool's output need not be valid UTF-8).
std::string slurp(const juce::File& f)
{
    juce::MemoryBlock bytes;
    if (! f.loadFileAsData(bytes))
        return {};
    // The explicit size keeps zero bytes, which would otherwise end the string early.
    return std::string(static_cast<const char*>(bytes.getData()), bytes.getSize());
}
} // namespace

int shell(const std::string& command, std::string* out, std::string* err)
{
    // Both files are deleted when these objects go, so the output has to be read before returning.
    juce::TemporaryFile outTemp, errTemp;
    const auto& outFile = outTemp.getFile();
    const auto& errFile = errTemp.getFile();
    // The subshell makes the redirections cover a whole command list, not just its last command.
    auto full = "( " + command + " ) >" + q(outFile.getFullPathName()) + " 2>" + q(errFile.getFullPathName());
    auto status = std::system(full.c_str());

    if (out != nullptr)
        *out = slurp(outFile);
    if (err != nullptr)
        *err = slurp(errFile);

    // system() returns a wait status, not the exit code; -1 stands for a shell that did not exit
    // normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeWav(const juce::File& file, double sampleRate, const std::vector<std::vector<float>>& channels, int bits)
{
    // FileOutputStream appends to an existing file, which would leave the old audio in front of
    // the new.
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    ASSERT_TRUE(stream->openedOk());

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, (unsigned int) channels.size(), bits, {}, 0));
    ASSERT_NE(writer, nullptr);
    // The writer now owns the stream and deletes it. Releasing before the null check would leak it
    // when no writer was made.
    stream.release();

    std::vector<const float*> pointers;
    for (const auto& c : channels)
        pointers.push_back(c.data());

    // Needs at least one channel, and the others at least as long as the first. The header is
    // completed when the writer is destroyed, so the file is ready once this function returns.
    ASSERT_TRUE(writer->writeFromFloatArrays(pointers.data(), (int) pointers.size(), (int) channels[0].size()));
}

namespace
{

// A libebur128 meter in `mode` that has seen all of `x`.
ebur128_state* meterOf(const std::vector<std::vector<float>>& x, double rate, int mode)
{
    const auto nch = (unsigned) x.size();
    auto* st = ebur128_init(nch, (unsigned long) rate, mode);
    EXPECT_NE(st, nullptr);

    const size_t n = x[0].size();
    std::vector<float> interleaved(n * nch);
    // libebur128 takes interleaved frames: in stereo, frame 3 of the right channel lands at 3 * 2
    // + 1 = 7.
    for (size_t i = 0; i < n; ++i)
        for (unsigned ch = 0; ch < nch; ++ch)
            interleaved[i * nch + ch] = x[ch][i];

    EXPECT_EQ(ebur128_add_frames_float(st, interleaved.data(), n), EBUR128_SUCCESS);
    return st;
}

} // namespace

double measureLoudness(const std::vector<std::vector<float>>& x, double rate)
{
    auto* st = meterOf(x, rate, EBUR128_MODE_I);
    double lufs = 0.0;
    EXPECT_EQ(ebur128_loudness_global(st, &lufs), EBUR128_SUCCESS);
    ebur128_destroy(&st);
    return lufs;
}

HistogramLoudness measureHistogramLoudness(const std::vector<std::vector<float>>& x, double rate)
{
    // The range mode also brings in the short-term mode, whose 3 s of history the 3000 ms window
    // below needs; integrated mode alone keeps 400 ms.
    auto* st = meterOf(x, rate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM);
    HistogramLoudness r;
    EXPECT_EQ(ebur128_loudness_global(st, &r.integrated), EBUR128_SUCCESS);
    EXPECT_EQ(ebur128_loudness_range(st, &r.range), EBUR128_SUCCESS);
    EXPECT_EQ(ebur128_loudness_window(st, 1000, &r.lastSecond), EBUR128_SUCCESS);
    EXPECT_EQ(ebur128_loudness_window(st, 3000, &r.lastThreeSeconds), EBUR128_SUCCESS);
    ebur128_destroy(&st);
    return r;
}

double measureTruePeak(const std::vector<std::vector<float>>& x, double rate)
{
    const auto nch = (unsigned) x.size();
    auto* st = meterOf(x, rate, EBUR128_MODE_TRUE_PEAK);

    double peak = 0.0;
    for (unsigned ch = 0; ch < nch; ++ch)
    {
        double p = 0.0;
        EXPECT_EQ(ebur128_true_peak(st, ch, &p), EBUR128_SUCCESS);
        // libebur128 does not oversample from 192 kHz up, so a quarter-rate sine with samples at
        // 0.707 of its amplitude reads 0.707 there.
        peak = std::max(peak, p);
    }

    ebur128_destroy(&st);
    return peak;
}

double measureAnnex2TruePeak(const std::vector<std::vector<float>>& x)
{
    // BS.1770-4 Annex 2, the example interpolator's coefficients by phase.
    static const double h[4][12] = {
        { 0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
          0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500 },
        { -0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
          0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375 },
        { -0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
          0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875 },
        { -0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
          0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750 },
    };

    double peak = 0.0;

    for (const auto& channel : x)
        for (size_t n = 0; n < channel.size(); ++n)
            for (const auto& phase : h)
            {
                double y = 0.0;
                // Samples before the start count as zero. Nothing runs past the end either, so a
                // lone click at 1.0 reaches its full reading of 0.972 (k = 5 in the last phase)
                // only if five more samples follow.
                for (size_t k = 0; k < 12 && k <= n; ++k)
                    y += phase[k] * channel[n - k];
                peak = std::max(peak, std::abs(y));
            }

    return peak;
}

Audio readAudio(const juce::File& file)
{
    Audio audio;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));

    EXPECT_NE(reader, nullptr) << file.getFullPathName();
    // EXPECT does not leave the function, so this return prevents a null dereference; the caller
    // gets an Audio without channels.
    if (reader == nullptr)
        return audio;

    audio.sampleRate = reader->sampleRate;
    audio.bitsPerSample = (int) reader->bitsPerSample;
    audio.isFloat = reader->usesFloatingPointData;
    audio.formatName = reader->getFormatName();

    juce::AudioBuffer<float> buffer((int) reader->numChannels, (int) reader->lengthInSamples);
    // Samples arrive as floats whatever the file's format; bitsPerSample and isFloat still
    // describe the file.
    reader->read(&buffer, 0, (int) reader->lengthInSamples, 0, true, true);

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        audio.channels.emplace_back(buffer.getReadPointer(ch), buffer.getReadPointer(ch) + buffer.getNumSamples());

    return audio;
}

} // namespace larimo::test

#include "Fixtures.h"

namespace larimo::test
{

const juce::File& speechSource()
{
    // Must be declared before the file, whose initialiser uses it. Both are made once per process,
    // so later calls reuse the same speech.
    static TempDir dir;
    static juce::File file = [] {
        auto f = dir.file("speech.wav");
        auto a = dir.file("a.wav"), b = dir.file("b.wav");
        shell("espeak-ng -s 150 -w " + q(a.getFullPathName())
              + " 'Welcome back to the show. Today we talk about recording voices at home.'");
        shell("espeak-ng -s 140 -p 40 -w " + q(b.getFullPathName()) + " 'Thanks for listening, and see you next week.'");
        // Given two inputs, sox joins them end to end, then adds 0.3 s of silence at both ends and
        // lowers the level by 3 dB.
        shell("sox " + q(a.getFullPathName()) + " " + q(b.getFullPathName()) + " " + q(f.getFullPathName())
              + " pad 0.3 0.3 gain -3");
        return f;
    }();
    // Checked on every call, so each test that needs the speech reports missing tools, not just
    // the first.
    EXPECT_TRUE(file.existsAsFile()) << "espeak-ng and sox are needed for the fixtures";
    return file;
}

juce::File makeSpeech(const TempDir& dir, const juce::String& name, const std::string& soxOptions,
                      const std::string& effects)
{
    auto out = dir.file(name);
    // Position matters to sox: options before the output name set its format, and effects follow
    // it. Both strings go in unquoted so that they split into several arguments.
    auto status = shell("sox " + q(speechSource().getFullPathName()) + " " + soxOptions + " "
                        + q(out.getFullPathName()) + " " + effects);
    EXPECT_EQ(status, 0) << "sox failed to make " << name;
    return out;
}

EnhanceResult enhanceFile(const juce::File& in, const juce::File& out, const EnhanceSettings& settings)
{
    std::atomic<bool> cancel { false };
    return Enhancer::run(in, out, settings, nullptr, cancel, nullptr);
}

Audio decoded(const TempDir& dir, const juce::File& file)
{
    // Keeping the old extension in the name stops x.mp3 and x.flac from overwriting each other's
    // decode.
    const auto wav = dir.file(file.getFileName() + ".decoded.wav");
    EXPECT_EQ(shell("ffmpeg -v error -y -i " + q(file.getFullPathName()) + " -map 0:a -c:a pcm_f32le " + q(wav.getFullPathName())),
              0);
    return readAudio(wav);
}

double ffmpegTruePeak(const juce::File& file)
{
    std::string err;
    // ametadata prints to the log on stderr, so lowering ffmpeg's log level here would lose the
    // readings.
    shell("ffmpeg -nostats -i " + q(file.getFullPathName())
              + " -map 0:a -af ebur128=peak=true:metadata=1,ametadata=print:key=lavfi.r128.true_peaks_ch0,"
                "ametadata=print:key=lavfi.r128.true_peaks_ch1 -f null -",
          nullptr, &err);

    double peak = 0.0;
    // Takes the largest value printed for either channel: lines ending in =0.5 and =0.7 give 0.7.
    // With no matching line the peak stays 0 and the check below fails.
    for (const auto& line : juce::StringArray::fromLines(juce::String(err)))
        if (line.contains("lavfi.r128.true_peaks_ch"))
            peak = std::max(peak, line.fromFirstOccurrenceOf("=", false, false).getDoubleValue());

    EXPECT_GT(peak, 0.0);
    return peak;
}

double ffmpegLoudness(const juce::File& file)
{
    std::string err;
    shell("ffmpeg -nostats -hide_banner -i " + q(file.getFullPathName()) + " -map 0:a -af ebur128 -f null -", nullptr, &err);

    // The summary comes last: its "I:" line is the whole file's.
    double lufs = NAN;
    // Progress lines also contain "I:" but start with a bracketed filter name, so they don't
    // match. A summary line "I: -16.2 LUFS" gives -16.2, as number parsing stops at the unit;
    // without one, NAN fails the check.
    for (const auto& line : juce::StringArray::fromLines(juce::String(err)))
        if (line.trim().startsWith("I:"))
            lufs = line.fromFirstOccurrenceOf("I:", false, false).trim().getDoubleValue();

    EXPECT_TRUE(std::isfinite(lufs));
    return lufs;
}

} // namespace larimo::test
