// Recordings in the formats people record and share in, made by ffmpeg and
// sox from one known source: each opens with its exact length and its audio
// where it belongs in time; damaged and lying files end where their data ends.

#include "Fixtures.h"
#include "engine/Enhancer.h"
#include "engine/io/FFmpegReader.h"
#include "engine/io/SourceReader.h"

#include <gtest/gtest.h>

#include <cmath>

#include <sys/stat.h>

using namespace larimo;
using namespace larimo::test;

namespace
{

struct Decoded
{
    juce::String error;
    juce::String formatName;
    double sampleRate = 0.0;
    std::vector<std::vector<float>> channels;

    juce::int64 frames() const { return channels.empty() ? -1 : (juce::int64) channels[0].size(); }
};

// Opens `file` as the engine does: compressed sources decoded into a copy.
Decoded decode(const juce::File& file, const juce::File& temporaryFolder)
{
    Decoded d;
    auto reader = openSource(file);

    if (reader == nullptr)
    {
        d.error = "refused";
        return d;
    }

    if (auto* ffmpeg = dynamic_cast<FFmpegReader*>(reader.get()))
    {
        std::atomic<bool> cancel { false };
        reader = decodeToTemporary(*ffmpeg, temporaryFolder, Enhancer::kMaxChannels, cancel, {}, d.error);
        if (reader == nullptr)
            return d;
    }

    d.formatName = reader->getFormatName();
    d.sampleRate = reader->sampleRate;
    juce::AudioBuffer<float> buffer((int) reader->numChannels, (int) reader->lengthInSamples);
    EXPECT_TRUE(reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true));

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        d.channels.emplace_back(buffer.getReadPointer(ch), buffer.getReadPointer(ch) + buffer.getNumSamples());

    return d;
}

// The difference from the reference in dB relative to the reference, over
// the shorter length: about -100 when identical, near 0 or above when the
// audio is shifted in time.
double differenceDb(const std::vector<float>& reference, const std::vector<float>& decoded)
{
    const auto n = std::min(reference.size(), decoded.size());
    double signal = 0.0, error = 0.0;

    for (size_t i = 0; i < n; ++i)
    {
        signal += (double) reference[i] * reference[i];
        error += ((double) decoded[i] - reference[i]) * ((double) decoded[i] - reference[i]);
    }

    return 10.0 * std::log10(std::max(error, 1e-30) / std::max(signal, 1e-30));
}

juce::MemoryBlock bytesOf(const juce::File& f)
{
    juce::MemoryBlock b;
    EXPECT_TRUE(f.loadFileAsData(b));
    return b;
}

void writeBytes(const juce::File& f, const void* data, size_t size)
{
    ASSERT_TRUE(f.replaceWithData(data, size));
}

// Where `tag` first occurs in `b`, or -1.
int find(const juce::MemoryBlock& b, const char* tag)
{
    const auto* data = static_cast<const char*>(b.getData());
    const auto size = std::strlen(tag);

    for (size_t i = 0; i + size <= b.getSize(); ++i)
        if (std::memcmp(data + i, tag, size) == 0)
            return (int) i;

    return -1;
}

// Ogg's page checksum (CRC-32, polynomial 0x04c11db7, not reflected, over the
// page with its checksum field zeroed).
void fixOggChecksum(unsigned char* page, size_t size)
{
    page[22] = page[23] = page[24] = page[25] = 0;
    juce::uint32 crc = 0;

    for (size_t i = 0; i < size; ++i)
    {
        crc ^= (juce::uint32) page[i] << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }

    for (int i = 0; i < 4; ++i)
        page[22 + i] = (unsigned char) (crc >> (8 * i));
}

// The Ogg pages of `b`: offset and size of each.
std::vector<std::pair<size_t, size_t>> oggPages(const juce::MemoryBlock& b)
{
    std::vector<std::pair<size_t, size_t>> pages;
    const auto* data = static_cast<const unsigned char*>(b.getData());

    for (size_t at = 0; at + 27 <= b.getSize() && std::memcmp(data + at, "OggS", 4) == 0;)
    {
        const size_t segments = data[at + 26];
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; ++i)
            size += data[at + 27 + i];
        pages.emplace_back(at, size);
        at += size;
    }

    return pages;
}

class SourceFormats : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Three seconds that no shift in time could pass for: a sweep and a
        // tone on the left, a different sweep on the right.
        ASSERT_EQ(shell("sox -n -r 48000 -c 2 -b 24 " + q(dir.file("ref48.wav").getFullPathName())
                        + " synth 3 sine 200-3000 sine 2500-300 remix 1 2 vol 0.5"),
                  0);
        ASSERT_EQ(shell("sox -n -r 16000 -c 1 -b 16 " + q(dir.file("ref16.wav").getFullPathName())
                        + " synth 4 sine 150-3000 vol 0.5"),
                  0);
        ASSERT_EQ(shell("sox -n -r 8000 -c 1 -b 16 " + q(dir.file("ref8.wav").getFullPathName())
                        + " synth 2.5 sine 150-2000 vol 0.5"),
                  0);
        temporary = dir.file("tmp");
        ASSERT_TRUE(temporary.createDirectory());
    }

    juce::File make(const juce::String& name, const juce::String& reference, const std::string& ffmpegOptions)
    {
        const auto f = dir.file(name);
        EXPECT_EQ(shell("ffmpeg -v error -y -i " + q(dir.file(reference).getFullPathName()) + " " + ffmpegOptions + " "
                        + q(f.getFullPathName())),
                  0)
            << name;
        return f;
    }

    TempDir dir;
    juce::File temporary;
};

} // namespace

TEST_F(SourceFormats, EachOpensWithItsExactLengthAndItsAudioInPlace)
{
    // A video stream ahead of the audio in the same container.
    ASSERT_EQ(shell("ffmpeg -v error -f lavfi -i color=c=black:s=64x64:r=10:d=3 -i "
                    + q(dir.file("ref48.wav").getFullPathName()) + " -map 0:v -map 1:a -c:v mpeg4 -c:a aac "
                    + q(dir.file("film.mp4").getFullPathName())),
              0);
    ASSERT_EQ(shell("ffmpeg -v error -f lavfi -i color=c=black:s=64x64:r=10:d=3 -i "
                    + q(dir.file("ref48.wav").getFullPathName()) + " -map 0:v -map 1:a -c:v mpeg4 -c:a flac "
                    + q(dir.file("film.mkv").getFullPathName())),
              0);

    struct Case
    {
        const char* file;
        const char* reference;
        const char* options;      // how ffmpeg makes it; null: made above
        const char* formatName;
        double maxDifferenceDb;   // decoded against the reference
    };
    const Case cases[] = {
        { "speech16k.mp3", "ref16.wav", "-c:a libmp3lame -b:a 48k", "MP3 file", -14.0 },  // MPEG-2, 576 per frame
        { "speech8k.mp3", "ref8.wav", "-c:a libmp3lame -b:a 24k", "MP3 file", -14.0 },    // MPEG-2.5
        { "music.mp3", "ref48.wav", "-c:a libmp3lame -b:a 192k", "MP3 file", -14.0 },
        { "take.flac", "ref48.wav", "-c:a flac", "FLAC file", -120.0 },
        { "take.ogg", "ref48.wav", "-c:a libvorbis -q:a 6", "Ogg Vorbis file", -14.0 },
        { "take.opus", "ref48.wav", "-c:a libopus -b:a 128k", "Opus file", -14.0 },
        { "memo.m4a", "ref48.wav", "-c:a aac -b:a 192k", "AAC file", -14.0 },
        { "double.wav", "ref48.wav", "-c:a pcm_f64le", "WAV file", -120.0 },
        { "take.w64", "ref48.wav", "-c:a pcm_s24le", "Wave64 file", -120.0 },
        { "take.caf", "ref48.wav", "-c:a pcm_s24be", "CAF file", -120.0 },
        { "mulaw.wav", "ref8.wav", "-c:a pcm_mulaw", "WAV file", -30.0 },
        { "take.webm", "ref48.wav", "-c:a libopus -b:a 128k", "Opus file", -14.0 },
        { "film.mp4", "ref48.wav", nullptr, "AAC file", -14.0 },
        { "film.mkv", "ref48.wav", nullptr, "FLAC file", -120.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        const auto file = c.options != nullptr ? make(c.file, c.reference, c.options) : dir.file(c.file);
        const auto reference = readAudio(dir.file(c.reference));
        const auto decoded = decode(file, temporary);

        ASSERT_EQ(decoded.error, "");
        EXPECT_EQ(decoded.formatName, c.formatName);
        EXPECT_EQ(decoded.sampleRate, reference.sampleRate);
        ASSERT_EQ(decoded.channels.size(), reference.channels.size());
        EXPECT_EQ(decoded.frames(), reference.frames());

        for (size_t ch = 0; ch < reference.channels.size(); ++ch)
            EXPECT_LT(differenceDb(reference.channels[ch], decoded.channels[ch]), c.maxDifferenceDb) << "channel " << ch;
    }

    // Nothing is left behind in the temporary folder.
    EXPECT_EQ(temporary.findChildFiles(juce::File::findFilesAndDirectories, false, "*").size(), 0);
}

TEST_F(SourceFormats, DamagedAndLyingFilesEndWhereTheirDataEnds)
{
    const auto mp3 = make("speech.mp3", "ref16.wav", "-c:a libmp3lame -b:a 48k");
    const auto flac = make("take.flac", "ref48.wav", "-c:a flac");
    const auto ogg = make("take.ogg", "ref48.wav", "-c:a libvorbis");
    constexpr juce::int64 mp3Frames = 64000, flacFrames = 144000;

    // An MP3 whose Xing header claims ten million frames.
    {
        auto b = bytesOf(mp3);
        auto at = find(b, "Xing");
        if (at < 0)
            at = find(b, "Info");
        ASSERT_GE(at, 0);
        auto* p = static_cast<unsigned char*>(b.getData()) + at + 8;
        const juce::uint32 frames = 10000000;
        p[0] = (unsigned char) (frames >> 24), p[1] = (unsigned char) (frames >> 16), p[2] = (unsigned char) (frames >> 8), p[3] = (unsigned char) frames;
        writeBytes(dir.file("xing-lies.mp3"), b.getData(), b.getSize());
    }

    // A FLAC whose STREAMINFO claims 2^36 - 1 samples (36 bits after the rate,
    // channels and bits: bytes 18 + 13.. of the file, low nibble and 4 bytes).
    {
        auto b = bytesOf(flac);
        auto* p = static_cast<unsigned char*>(b.getData()) + 8 + 13;
        p[0] |= 0x0f;
        p[1] = p[2] = p[3] = p[4] = 0xff;
        writeBytes(dir.file("flac-lies.flac"), b.getData(), b.getSize());
        // Truncated: the first quarter of the file.
        writeBytes(dir.file("flac-cut.flac"), b.getData(), b.getSize() / 4);
    }

    // A FLAC whose STREAMINFO claims 655,350 Hz (the 20 bits from byte 18)
    // over frames that say 48 kHz.
    {
        auto b = bytesOf(flac);
        auto* p = static_cast<unsigned char*>(b.getData()) + 8 + 10;
        constexpr juce::uint32 rate = 655350;
        p[0] = (unsigned char) (rate >> 12), p[1] = (unsigned char) (rate >> 4);
        p[2] = (unsigned char) ((p[2] & 0x0f) | ((rate & 0x0f) << 4));
        writeBytes(dir.file("flac-rate.flac"), b.getData(), b.getSize());
    }

    // An MP3 cut in half, and one cut to 87 bytes.
    {
        const auto b = bytesOf(mp3);
        writeBytes(dir.file("mp3-cut.mp3"), b.getData(), b.getSize() / 2);
        writeBytes(dir.file("mp3-87.mp3"), b.getData(), 87);
    }

    // An Ogg Vorbis whose last page claims granule 2^31, and one whose setup
    // header (the third packet, on the second page) is scrambled; both with
    // their page checksums made right again.
    {
        auto b = bytesOf(ogg);
        auto pages = oggPages(b);
        ASSERT_GE(pages.size(), 3u);
        auto* data = static_cast<unsigned char*>(b.getData());

        juce::MemoryBlock lying(b);
        auto* last = static_cast<unsigned char*>(lying.getData()) + pages.back().first;
        const juce::uint64 granule = 1ull << 31;
        for (int i = 0; i < 8; ++i)
            last[6 + i] = (unsigned char) (granule >> (8 * i));
        fixOggChecksum(last, pages.back().second);
        writeBytes(dir.file("ogg-lies.ogg"), lying.getData(), lying.getSize());

        auto* second = data + pages[1].first;
        const auto size = pages[1].second;
        for (size_t i = size / 2; i < size; i += 7)
            second[i] ^= 0x5a;
        fixOggChecksum(second, size);
        writeBytes(dir.file("ogg-setup.ogg"), b.getData(), b.getSize());
    }

    struct Case
    {
        const char* file;
        juce::int64 minFrames, maxFrames;  // -1: refused
        double rate = 48000.0;
    };
    const Case cases[] = {
        { "xing-lies.mp3", mp3Frames, mp3Frames + 1152, 16000.0 },  // the data's end, padding at most
        { "flac-lies.flac", flacFrames, flacFrames },
        { "flac-cut.flac", flacFrames / 4 - 8192, flacFrames / 4 },  // what was decodable
        { "mp3-cut.mp3", mp3Frames / 2 - 2304, mp3Frames / 2 + 1152, 16000.0 },
        { "flac-rate.flac", flacFrames, flacFrames },  // at the frames' rate, not resampled to the claim
        { "mp3-87.mp3", -1, 1152, 16000.0 },
        { "ogg-lies.ogg", flacFrames, flacFrames + 2048 },  // a Vorbis block of padding at most
        { "ogg-setup.ogg", -1, flacFrames },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        const auto decoded = decode(dir.file(c.file), temporary);
        const auto frames = decoded.error.isEmpty() ? decoded.frames() : -1;
        EXPECT_GE(frames, c.minFrames) << decoded.error;
        EXPECT_LE(frames, c.maxFrames) << decoded.error;
        if (frames > 0)
        {
            EXPECT_EQ(decoded.sampleRate, c.rate);
        }
    }
}

TEST_F(SourceFormats, DecodedCopyIsPrivateAndGoesWithTheRun)
{
    const auto mp3 = make("talk.mp3", "ref16.wav", "-c:a libmp3lame -b:a 48k");
    makeSpeech(dir, "speech.wav", "-r 44100 -c 1 -b 16");
    const auto speech = make("speech.m4a", "speech.wav", "-c:a aac");

    // A whole run: the decoding's progress comes first, then the passes',
    // rising all the way.
    {
        EnhanceSettings settings;
        settings.temporaryFolder = temporary;
        std::atomic<bool> cancel { false };
        std::vector<float> fractions;
        const auto result = Enhancer::run(
            speech, dir.file("speech_LARIMO.wav"), settings, [&](float f, const juce::String&) { fractions.push_back(f); },
            cancel, {});
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
        EXPECT_EQ(fractions.back(), 1.0f);
        // ffmpeg writes the MP4 edit list in milliseconds: exact to within one.
        EXPECT_NEAR((double) readAudio(dir.file("speech_LARIMO.wav")).frames(),
                    (double) readAudio(dir.file("speech.wav")).frames(), 44.1);
    }

    // Cancelled while decoding: the message, no output, no copy.
    {
        EnhanceSettings settings;
        settings.temporaryFolder = temporary;
        std::atomic<bool> cancel { false };
        bool sawCopy = false;
        const auto result = Enhancer::run(
            mp3, dir.file("out.wav"), settings,
            [&](float, const juce::String&)
            {
                // The copy is unlinked at once: never visible in the folder.
                sawCopy = sawCopy || temporary.findChildFiles(juce::File::findFiles, false, "*").size() > 0;
                cancel.store(true);
            },
            cancel, {});
        EXPECT_EQ(result.message, "Cancelled");
        EXPECT_FALSE(sawCopy);
        EXPECT_FALSE(dir.file("out.wav").exists());
    }

    // A temporary folder that is missing: a message that says so.
    {
        EnhanceSettings settings;
        settings.temporaryFolder = dir.file("missing");
        std::atomic<bool> cancel { false };
        const auto result = Enhancer::run(mp3, dir.file("out.wav"), settings, {}, cancel, {});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, "The folder for temporary files is missing or not writable: " + dir.file("missing").getFullPathName());
        EXPECT_FALSE(dir.file("out.wav").exists());
    }

    // A $TMPDIR that is no folder is passed over for /tmp, as other tools do.
    {
        std::string err;
        EXPECT_EQ(shell("TMPDIR=" + q(dir.file("missing").getFullPathName()) + " " + q(LARIMO_CLI_PATH) + " --quiet -o "
                            + q(dir.file("via-tmp.wav").getFullPathName()) + " " + q(speech.getFullPathName()),
                        nullptr, &err),
                  0)
            << err;
        EXPECT_TRUE(dir.file("via-tmp.wav").existsAsFile());
    }

    EXPECT_EQ(temporary.findChildFiles(juce::File::findFiles, false, "*").size(), 0);
}

// The preview reads anywhere: a read after a seek gives the samples that
// reading from the start would have given at that position.
TEST_F(SourceFormats, ReadsAnywhereMatchTheStreamInOrder)
{
    struct Case
    {
        const char* file;
        const char* options;
    };
    const Case cases[] = {
        { "seek.flac", "-c:a flac" },
        { "seek.ogg", "-c:a libvorbis" },
        { "seek.opus", "-c:a libopus" },
        { "seek.mp3", "-c:a libmp3lame" },
        { "seek.m4a", "-c:a aac" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        const auto file = make(c.file, "ref48.wav", c.options);
        const auto whole = decode(file, temporary);
        ASSERT_EQ(whole.error, "");

        auto reader = FFmpegReader::open(file);
        ASSERT_NE(reader, nullptr);

        for (const juce::int64 at : { 100000, 5000, 130000, 0, 70000, 71000 })
        {
            juce::AudioBuffer<float> block(2, 2048);
            ASSERT_TRUE(reader->read(&block, 0, 2048, at, true, true));

            std::vector<float> expected(whole.channels[0].begin() + at, whole.channels[0].begin() + at + 2048);
            std::vector<float> got(block.getReadPointer(0), block.getReadPointer(0) + 2048);
            EXPECT_LT(differenceDb(expected, got), -40.0) << "at " << at;
        }
    }
}
