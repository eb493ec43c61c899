#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace larimo::test
{

// A private folder under the system's temporary folder, deleted with everything
// in it when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();

    juce::File file(const juce::String& name) const { return dir.getChildFile(name); }
    const juce::File& path() const { return dir; }

    // Every file in the folder and its subfolders, hidden ones included.
    juce::StringArray allFiles() const;

private:
    juce::File dir;
};

// Sets HOME for the scope (where the documents folder and ~/.lv2 are), and
// puts it back afterwards.
class ScopedHome
{
public:
    explicit ScopedHome(const juce::File& home) : old(std::getenv("HOME") != nullptr ? std::getenv("HOME") : "")
    {
        ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    }
    ~ScopedHome() { ::setenv("HOME", old.c_str(), 1); }

private:
    std::string old;
};

// Runs a shell command; returns its exit status. Output is captured when asked.
int shell(const std::string& command, std::string* out = nullptr, std::string* err = nullptr);

// Quotes a path or word for the shell.
std::string q(const juce::String& s);

// Writes a WAV with the given channel data (float when bits is 32, PCM otherwise).
void writeWav(const juce::File& file, double sampleRate, const std::vector<std::vector<float>>& channels,
              int bits = 24);

struct Audio
{
    double sampleRate = 0.0;
    int bitsPerSample = 0;
    bool isFloat = false;
    juce::String formatName;
    std::vector<std::vector<float>> channels;

    juce::int64 frames() const { return channels.empty() ? 0 : (juce::int64) channels[0].size(); }
};

// True peak by ITU-R BS.1770-4 (libebur128, an independent meter): linear,
// the largest over the channels.
double measureTruePeak(const std::vector<std::vector<float>>& channels, double sampleRate);

// True peak as ITU-R BS.1770-4 Annex 2 computes it with the filter printed
// there (48 taps, 4 phases, 4x oversampling at any rate): linear, the
// largest over the channels. Written out plainly in double precision,
// independently of the product's meters.
double measureAnnex2TruePeak(const std::vector<std::vector<float>>& channels);

// Integrated loudness by ITU-R BS.1770-4 (libebur128), LUFS.
double measureLoudness(const std::vector<std::vector<float>>& channels, double sampleRate);

// libebur128 in its histogram mode: integrated loudness (LUFS), loudness
// range (LU) and the loudness of the last 1 s and 3 s (LUFS).
struct HistogramLoudness
{
    double integrated = 0.0, range = 0.0, lastSecond = 0.0, lastThreeSeconds = 0.0;
};
HistogramLoudness measureHistogramLoudness(const std::vector<std::vector<float>>& channels, double sampleRate);

// Reads a whole file with the framework's readers; fails the test when it cannot.
Audio readAudio(const juce::File& file);

// The file as a player decodes it (ffmpeg, into `dir`), as 32-bit float.
Audio decoded(const TempDir& dir, const juce::File& file);

// ffmpeg's own true-peak reading (its ebur128 filter) of the first two channels, linear.
double ffmpegTruePeak(const juce::File& file);

// ffmpeg's integrated loudness (its ebur128 filter's summary), LUFS.
double ffmpegLoudness(const juce::File& file);

} // namespace larimo::test
