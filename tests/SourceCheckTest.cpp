// Files that the framework's readers cannot be trusted with: they are refused
// with the engine's message before a reader sees them (no crash, no endless
// loop, no hours of output), by the engine, the processor and the preview.

#include "Fixtures.h"
#include "ProcessorTestSupport.h"
#include "engine/Enhancer.h"
#include "engine/io/SourceCheck.h"
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace larimo;
using namespace larimo::test;

namespace
{

// Little-endian and big-endian field writers for hand-made headers.
void le(juce::MemoryOutputStream& s, juce::uint32 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s.writeByte((char) ((v >> (8 * i)) & 0xff));
}

void be(juce::MemoryOutputStream& s, juce::uint32 v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        s.writeByte((char) ((v >> (8 * i)) & 0xff));
}

// A PCM WAV header and `dataBytes` zero bytes of audio; with `bextClaim`, a
// 'bext' chunk of 64 bytes that claims that many.
void writeWavHeader(const juce::File& f, int channels, juce::uint32 rate, int bits, int dataBytes, juce::uint32 bextClaim = 0)
{
    juce::MemoryOutputStream s;
    s.write("RIFF", 4);
    le(s, (juce::uint32) (36 + dataBytes), 4);
    s.write("WAVEfmt ", 8);
    le(s, 16, 4);
    le(s, 1, 2);
    le(s, (juce::uint32) channels, 2);
    le(s, rate, 4);
    le(s, rate * (juce::uint32) (channels * bits / 8), 4);
    le(s, (juce::uint32) (channels * bits / 8), 2);
    le(s, (juce::uint32) bits, 2);
    if (bextClaim > 0)
    {
        s.write("bext", 4);
        le(s, bextClaim, 4);
        s.writeRepeatedByte(0, 64);
    }
    s.write("data", 4);
    le(s, (juce::uint32) dataBytes, 4);
    s.writeRepeatedByte(0, (size_t) dataBytes);
    f.replaceWithData(s.getData(), s.getDataSize());
}

// An AIFF with a COMM chunk (8000 Hz as an 80-bit float) and, when asked, an SSND chunk.
void writeAiff(const juce::File& f, int channels, int bits, bool withSound)
{
    juce::MemoryOutputStream body;
    body.write("AIFFCOMM", 8);
    be(body, 18, 4);
    be(body, (juce::uint32) channels, 2);
    be(body, 100, 4);
    be(body, (juce::uint32) bits, 2);
    const unsigned char rate8000[10] = { 0x40, 0x0b, 0xfa, 0, 0, 0, 0, 0, 0, 0 };
    body.write(rate8000, 10);
    if (withSound)
    {
        const int bytes = 100 * channels * std::max(1, bits / 8);
        body.write("SSND", 4);
        be(body, (juce::uint32) (8 + bytes), 4);
        be(body, 0, 4);
        be(body, 0, 4);
        body.writeRepeatedByte(0, (size_t) bytes);
    }

    juce::MemoryOutputStream s;
    s.write("FORM", 4);
    be(s, (juce::uint32) body.getDataSize(), 4);
    s.write(body.getData(), body.getDataSize());
    f.replaceWithData(s.getData(), s.getDataSize());
}

EnhanceResult enhance(const juce::File& in, const juce::File& out)
{
    std::atomic<bool> cancel { false };
    return Enhancer::run(in, out, {}, [](float, const juce::String&) {}, cancel, [](float, float) {});
}

// The most address space this process has held (VmPeak), in bytes.
juce::int64 peakAddressSpace()
{
    juce::StringArray lines;
    lines.addLines(juce::File("/proc/self/status").loadFileAsString());
    for (const auto& line : lines)
        if (line.startsWith("VmPeak:"))
            return line.fromFirstOccurrenceOf(":", false, false).trim().getLargeIntValue() * 1024;
    return 0;
}

} // namespace

TEST(SourceCheck, UntrustworthyFilesAreRefusedBeforeAReaderSeesThem)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    TempDir dir;

    const auto fifo = dir.file("pipe.wav");
    ASSERT_EQ(::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
    dir.file("folder.wav").createDirectory();
    writeWavHeader(dir.file("wide.wav"), 1441, 8000, 32, 5764 * 4);  // frames of 5764 bytes
    writeAiff(dir.file("four-bit.aiff"), 1, 4, false);
    writeAiff(dir.file("no-sound.aiff"), 1, 16, false);
    writeWavHeader(dir.file("huge-rate.wav"), 8, 2147483647u, 16, 1024);
    writeWavHeader(dir.file("800k.wav"), 1, 800000, 16, 1024);
    writeAiff(dir.file("fine.aiff"), 1, 16, true);
    writeWavHeader(dir.file("bext-claims-2g.wav"), 1, 8000, 16, 16000, 0x7ffffff0u);
    const auto speech = makeSpeech(dir, "speech.wav", "-r 16000 -c 1 -b 16");

    struct Case
    {
        const char* name;
        bool safe;              // passes the check
        const char* engine;     // the engine's message; empty: renders
    };
    const Case cases[] = {
        { "pipe.wav", false, "Could not open this audio file (unsupported format?)" },
        { "folder.wav", false, "Could not open this audio file (unsupported format?)" },
        { "wide.wav", false, "Could not open this audio file (unsupported format?)" },
        { "four-bit.aiff", false, "Could not open this audio file (unsupported format?)" },
        { "no-sound.aiff", false, "Could not open this audio file (unsupported format?)" },
        { "bext-claims-2g.wav", false, "Could not open this audio file (unsupported format?)" },
        { "huge-rate.wav", true, "The file is empty or has an unsupported sample rate" },
        { "800k.wav", true, "The file is empty or has an unsupported sample rate" },
        { "fine.aiff", true, "The file is (almost) silent" },
        { "speech.wav", true, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto in = dir.file(c.name);
        EXPECT_EQ(isSafeToOpen(in), c.safe);

        // Refused before anything is reserved for what a header claims.
        const auto out = dir.file(juce::String("out-") + c.name + ".wav");
        const auto peakBefore = peakAddressSpace();
        const auto result = enhance(in, out);
        EXPECT_LT(peakAddressSpace() - peakBefore, (juce::int64) 1 << 30);
        EXPECT_EQ(result.message, c.engine);
        EXPECT_EQ(result.ok, juce::String(c.engine).isEmpty());
        EXPECT_EQ(out.existsAsFile(), result.ok);

        if (! c.safe)
        {
            LarimoAudioProcessor p;
            juce::String error;
            EXPECT_FALSE(p.loadFile(in, error));
            EXPECT_TRUE(error.startsWith("Cannot open " + juce::String(c.name) + ": ")) << error;
        }
    }
}

TEST(SourceCheck, WorkFolderMadeAgainIsPrivate)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    TempDir dir;
    LarimoAudioProcessor p;
    p.isStandaloneApp = true;
    p.workFolder = dir.file("work");  // removed since start-up
    juce::String error;
    ASSERT_TRUE(p.loadFile(makeSpeech(dir, "talk.wav", "-r 8000 -c 1 -b 16"), error));
    p.startEnhancement();
    collectWhileJobRuns(p);

    struct stat info {};
    ASSERT_EQ(::stat(p.workFolder.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(p.getResultFile().isAChildOf(p.workFolder));
}
