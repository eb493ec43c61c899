// The de-esser: signals without sibilance pass exactly (delayed), a sibilant
// tone burst is turned down and let go, and on real recorded speech (a woman
// from alsa-utils, a man from pocketsphinx-testdata, at 48 kHz) the enhanced
// sibilants stand out no more than the recording's own while the vowels keep
// the chain's brightness. The spectra are measured here with an FFT, apart
// from the product's filters.

#include "Fixtures.h"

#include "dsp/DeEsser.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace larimo;
using namespace larimo::test;

namespace
{

constexpr double kRate = 48000.0;
using Channels = std::vector<std::vector<float>>;

double db(double power)
{
    return 10.0 * std::log10(std::max(power, 1e-30));
}

// The signal through a de-esser in blocks of 512, with the delay taken out.
Channels deEss(Channels x, float thresholdDb = 4.0f)
{
    DeEsser d;
    d.prepare(kRate, (int) x.size());
    d.thresholdDb = thresholdDb;
    const int n = (int) x[0].size(), delay = d.getLatency();

    for (auto& ch : x)
        ch.resize((size_t) (n + delay), 0.0f);

    for (int at = 0; at < n + delay; at += 512)
    {
        std::vector<float*> p;
        for (auto& ch : x)
            p.push_back(ch.data() + at);
        d.process(p.data(), (int) p.size(), std::min(512, n + delay - at));
    }

    for (auto& ch : x)
        ch.erase(ch.begin(), ch.begin() + delay);

    return x;
}

// A vowel-like tone: 150 Hz and its harmonics up to 4 kHz, falling 6 dB per octave.
float vowel(double t)
{
    double v = 0.0;
    for (int h = 1; 150.0 * h < 4000.0; ++h)
        v += std::sin(2.0 * std::numbers::pi * 150.0 * h * t) / h;
    return (float) (0.2 * v);
}

double rms(const std::vector<float>& x, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += (double) x[(size_t) i] * x[(size_t) i];
    return std::sqrt(sum / std::max(1, to - from));
}

// Power per frame (20 ms, Hann window) in bands of the spectrum, of the mix of the channels.
struct Spectra
{
    static constexpr int kOrder = 10, kSize = 1 << kOrder;
    std::vector<std::vector<float>> frames;  // per frame, power per FFT bin

    explicit Spectra(const Channels& x)
    {
        juce::dsp::FFT fft(kOrder);
        std::vector<float> buffer(2 * kSize);
        const int hop = kSize;  // 21 ms at 48 kHz

        for (size_t start = 0; start + kSize <= x[0].size(); start += (size_t) hop)
        {
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            for (int i = 0; i < kSize; ++i)
            {
                float m = 0.0f;
                for (const auto& ch : x)
                    m += ch[start + (size_t) i];
                buffer[(size_t) i] = m / (float) x.size() * (float) (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kSize));
            }

            fft.performFrequencyOnlyForwardTransform(buffer.data());
            std::vector<float> power(kSize / 2);
            for (int b = 0; b < kSize / 2; ++b)
                power[(size_t) b] = buffer[(size_t) b] * buffer[(size_t) b];
            frames.push_back(std::move(power));
        }
    }

    double band(size_t frame, double lowHz, double highHz) const
    {
        double sum = 0.0;
        for (int b = (int) std::ceil(lowHz * kSize / kRate); b <= (int) (highHz * kSize / kRate) && b < kSize / 2; ++b)
            sum += frames[frame][(size_t) b];
        return sum;
    }
};

// Which frames of the source are sibilant (5-10 kHz outweighs 300 Hz-3 kHz)
// and which voiced (the other way round, within 30 dB of the loudest voiced
// frame).
struct Frames
{
    std::vector<size_t> sibilant, voiced;

    explicit Frames(const Spectra& source)
    {
        double loudest = 0.0;
        for (size_t f = 0; f < source.frames.size(); ++f)
            loudest = std::max(loudest, source.band(f, 300.0, 3000.0));

        for (size_t f = 0; f < source.frames.size(); ++f)
        {
            const auto s = source.band(f, 5000.0, 10000.0), v = source.band(f, 300.0, 3000.0);
            if (s > v && s > loudest * 1e-3)
                sibilant.push_back(f);
            else if (v > s && v > loudest * 1e-3)
                voiced.push_back(f);
        }
    }
};

// The sibilant frames' 5-10 kHz power against the voiced frames' 300 Hz-3 kHz power, dB.
double sibilance(const Spectra& s, const Frames& f)
{
    double sib = 0.0, voiced = 0.0;
    for (auto i : f.sibilant)
        sib += s.band(i, 5000.0, 10000.0);
    for (auto i : f.voiced)
        voiced += s.band(i, 300.0, 3000.0);
    return db(sib / f.sibilant.size()) - db(voiced / f.voiced.size());
}

} // namespace

// Without sibilance nothing is reduced, and the output is the input delayed,
// sample for sample: a vowel-like tone, and a sine sweep from 100 Hz to
// 12 kHz (its level is that of the vowels: a sibilant only stands out when it
// is louder than them).
TEST(DeEsser, WithoutSibilanceTheInputPassesExactly)
{
    const int n = (int) kRate * 3;
    Channels x(2, std::vector<float>((size_t) n));
    for (int i = 0; i < n; ++i)
    {
        const double t = i / kRate;
        // One second of vowel, then two of a logarithmic sweep.
        const double phase = 2.0 * std::numbers::pi * 100.0 * 2.0 / std::log(120.0) * (std::pow(120.0, std::max(0.0, t - 1.0) / 2.0) - 1.0);
        x[0][(size_t) i] = t < 1.0 ? vowel(t) : (float) (0.2 * std::sin(phase));
        x[1][(size_t) i] = 0.5f * x[0][(size_t) i];
    }

    const auto y = deEss(x);
    EXPECT_EQ(y, x);
}

// A 6 kHz burst 12 dB above the vowels' level is turned down by several dB
// at once (the detector sees it a millisecond ahead), and the high band is
// back to unity 200 ms after it (a quiet 6 kHz tone goes on underneath).
TEST(DeEsser, ASibilantBurstIsTurnedDownAndLetGo)
{
    const int n = (int) kRate * 2;
    const int burstStart = (int) kRate, burstEnd = (int) (kRate * 1.1);
    Channels x(1, std::vector<float>((size_t) n)), tone(1, std::vector<float>((size_t) n));

    // The vowels' voiced-band level, as the de-esser's band sees it.
    double voicedPower = 0.0;
    for (int i = 0; i < (int) kRate; ++i)
        voicedPower += (double) vowel(i / kRate) * vowel(i / kRate);
    voicedPower /= kRate;
    const double burstAmplitude = std::sqrt(2.0 * voicedPower) * std::pow(10.0, 12.0 / 20.0);

    for (int i = 0; i < n; ++i)
    {
        const double t = i / kRate;
        const float quiet = (float) (0.001 * std::sin(2.0 * std::numbers::pi * 6000.0 * t));
        const bool burst = i >= burstStart && i < burstEnd;
        tone[0][(size_t) i] = burst ? (float) (burstAmplitude * std::sin(2.0 * std::numbers::pi * 6000.0 * t)) : quiet;
        x[0][(size_t) i] = (i < burstStart ? vowel(t) : 0.0f) + tone[0][(size_t) i];
    }

    const auto y = deEss(x);

    // During the burst (after its first 2 ms): at least 6 dB down.
    const double in = rms(x[0], burstStart + 96, burstEnd), out = rms(y[0], burstStart + 96, burstEnd);
    EXPECT_LT(20.0 * std::log10(out / in), -6.0);

    // From 200 ms after it: the quiet tone as it was, to 0.1 dB.
    const int after = burstEnd + (int) (0.2 * kRate);
    EXPECT_NEAR(20.0 * std::log10(rms(y[0], after, n) / rms(x[0], after, n)), 0.0, 0.1);
}

// Real recorded speech enhanced with and without the de-esser: the sibilant
// frames' 5-10 kHz power against the voiced frames' 300 Hz-3 kHz power is no
// higher than the source's with it (the chain raises it without), and the
// voiced frames' spectrum from 2 to 8 kHz is within 1 dB of the render
// without it, in every 1 kHz band.
TEST(DeEsser, EnhancedSibilantsStandOutNoMoreThanTheRecordingsOwn)
{
    TempDir dir;
    // A woman (the eight channel names of alsa-utils' speaker test) and a man
    // (five sentences of a LibriVox reading), each at 48 kHz.
    const std::pair<const char*, std::string> voices[] = {
        { "woman", "/usr/share/sounds/alsa/Front_Center.wav /usr/share/sounds/alsa/Front_Left.wav "
                   "/usr/share/sounds/alsa/Front_Right.wav /usr/share/sounds/alsa/Rear_Center.wav "
                   "/usr/share/sounds/alsa/Rear_Left.wav /usr/share/sounds/alsa/Rear_Right.wav "
                   "/usr/share/sounds/alsa/Side_Left.wav /usr/share/sounds/alsa/Side_Right.wav" },
        { "man", "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav "
                 "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav "
                 "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0890.wav "
                 "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0920.wav "
                 "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0930.wav" },
    };

    for (const auto& [who, files] : voices)
    {
        SCOPED_TRACE(who);
        const juce::String name(who);
        const auto in = dir.file(name + ".wav");
        ASSERT_EQ(shell("cd " + q(dir.path().getFullPathName()) + " && i=0 && for f in " + files
                        + "; do i=$((i+1)); SOX_OPTS=-R sox $f -r 48000 -c 1 -b 24 part$i.wav || exit 1; done && "
                          "SOX_OPTS=-R sox part*.wav " + q(in.getFullPathName()) + " pad 0.5 0.5 && rm part*.wav"),
                  0);

        Channels rendered[2];
        EnhanceResult results[2];
        for (int on : { 0, 1 })
        {
            EnhanceSettings settings;
            settings.deEss = on == 1;
            const auto out = dir.file(name + (on ? "-on.wav" : "-off.wav"));
            results[on] = enhanceFile(in, out, settings);
            ASSERT_TRUE(results[on].ok) << results[on].message;
            rendered[on] = readAudio(out).channels;
        }

        const Spectra source(readAudio(in).channels), off(rendered[0]), on(rendered[1]);
        const Frames frames(source);
        ASSERT_GT(frames.sibilant.size(), 5u);
        ASSERT_GT(frames.voiced.size(), 20u);

        const auto before = sibilance(source, frames), without = sibilance(off, frames), with = sibilance(on, frames);
        std::printf("%-48s sibilance re voiced: source %+.2f dB, enhanced %+.2f dB, de-essed %+.2f dB; "
                    "threshold %.1f dB, reduction median %.1f dB, max %.1f dB\n",
                    name.toRawUTF8(), before, without, with, results[1].deEssThresholdDb, results[1].deEssMedianDb,
                    results[1].deEssMaxDb);
        EXPECT_LE(with, before + 0.1);
        EXPECT_GT(results[1].deEssMaxDb, 0.0f);
        EXPECT_GE(results[1].deEssMaxDb, results[1].deEssMedianDb);

        for (double band = 2000.0; band < 8000.0; band += 1000.0)
        {
            double a = 0.0, b = 0.0;
            for (auto f : frames.voiced)
            {
                a += off.band(f, band, band + 1000.0);
                b += on.band(f, band, band + 1000.0);
            }
            EXPECT_NEAR(db(b) - db(a), 0.0, 1.0) << band << " Hz";
        }
    }
}
