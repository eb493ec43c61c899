#include "engine/OutputFile.h"

#include <filesystem>
#include <random>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace larimo
{
namespace
{

constexpr size_t kMaxNameBytes = 255;  // NAME_MAX of Linux file systems

// `text` cut at a character boundary to at most `maxBytes` bytes of UTF-8.
juce::String fitBytes(const juce::String& text, size_t maxBytes)
{
    auto fitted = text;

    while (fitted.getNumBytesAsUTF8() > maxBytes)
        fitted = fitted.dropLastCharacters(1);

    return fitted;
}

// Forwards to the file stream and remembers any failure, including those that
// only show when the WAV writer seeks back to its header or the stream flushes
// its buffer while being destroyed.
class CheckedFileStream final : public juce::OutputStream
{
public:
    CheckedFileStream(std::unique_ptr<juce::FileOutputStream> s, bool& failedFlag)
        : stream(std::move(s)), failed(failedFlag)
    {
    }

    ~CheckedFileStream() override
    {
        stream->flush();
        note(stream->getStatus().wasOk());
    }

    void flush() override
    {
        stream->flush();
        note(stream->getStatus().wasOk());
    }

    bool setPosition(juce::int64 pos) override { return note(stream->setPosition(pos)); }
    juce::int64 getPosition() override { return stream->getPosition(); }
    bool write(const void* data, size_t numBytes) override { return note(stream->write(data, numBytes)); }

    bool writeRepeatedByte(juce::uint8 byte, size_t numTimes) override
    {
        return note(stream->writeRepeatedByte(byte, numTimes));
    }

private:
    bool note(bool ok)
    {
        if (! ok)
            failed = true;
        return ok;
    }

    std::unique_ptr<juce::FileOutputStream> stream;
    bool& failed;
};


} // namespace

OutputFile::~OutputFile()
{
    discard();
}

// Whether an existing file may be replaced by renaming onto it. In a folder
// with the sticky bit (like /tmp) only the file's or the folder's owner may.
bool OutputFile::canReplace(const juce::File& existing)
{
    struct stat folder {}, file {};

    if (::stat(existing.getParentDirectory().getFullPathName().toRawUTF8(), &folder) != 0
        || ::lstat(existing.getFullPathName().toRawUTF8(), &file) != 0)
        return true;  // nothing to tell; the rename will

    if ((folder.st_mode & S_ISVTX) == 0)
        return true;

    const auto user = ::geteuid();
    return user == 0 || file.st_uid == user || folder.st_uid == user;
}

juce::String OutputFile::resultNameFor(const juce::File& source)
{
    const juce::String suffix("_LARIMO.wav");
    return fitBytes(source.getFileNameWithoutExtension(), kMaxNameBytes - suffix.getNumBytesAsUTF8()) + suffix;
}

juce::File OutputFile::temporarySiblingFor(const juce::File& target)
{
    // One generator per thread: parallel jobs name their files at the same
    // time, and the shared system generator is not synchronised.
    thread_local std::mt19937_64 random { std::random_device {}() };
    const auto stem = fitBytes(target.getFileName(), kMaxNameBytes - 23);  // "." + "." + 16 hex + ".part"

    for (;;)
    {
        auto name = "." + stem + "." + juce::String::toHexString((juce::int64) random()).paddedLeft('0', 16) + ".part";
        auto candidate = target.getSiblingFile(name);

        if (! candidate.exists())
            return candidate;
    }
}

juce::File OutputFile::getFallbackFolder()
{
    return juce::File::getSpecialLocation(juce::File::userDocumentsDirectory).getChildFile("LARIMO");
}

bool OutputFile::open(const juce::File& requested, double sampleRate, int numChannels, bool exact)
{
    discard();

    if (exact)
    {
        if (openTarget(requested, sampleRate, numChannels))
            return true;

        target = juce::File();
        return false;
    }

    auto fallback = getFallbackFolder().getChildFile(requested.getFileName());

    // The sibling candidates are computed only when reached: the folders may
    // have been created by the attempt before.
    if (openTarget(requested, sampleRate, numChannels)
        || openTarget(requested.getNonexistentSibling(), sampleRate, numChannels)
        || openTarget(fallback, sampleRate, numChannels)
        || openTarget(fallback.getNonexistentSibling(), sampleRate, numChannels))
        return true;

    target = juce::File();
    return false;
}

bool OutputFile::openTarget(const juce::File& candidate, double sampleRate, int numChannels)
{
    if (candidate == juce::File())
        return false;

    candidate.getParentDirectory().createDirectory();

    if (candidate.isDirectory() || ! candidate.getParentDirectory().isDirectory())
        return false;

    if (candidate.exists() && ! canReplace(candidate))
        return false;

    auto temp = temporarySiblingFor(candidate);
    auto fileStream = std::make_unique<juce::FileOutputStream>(temp, 16384);

    if (fileStream->failedToOpen() || ! fileStream->getStatus().wasOk())
    {
        fileStream.reset();
        temp.deleteFile();
        return false;
    }

    streamFailed = false;
    auto checked = std::make_unique<CheckedFileStream>(std::move(fileStream), streamFailed);

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> w(
        wav.createWriterFor(checked.get(), sampleRate, (unsigned int) numChannels, 24, {}, 0));

    if (w == nullptr || streamFailed)
    {
        if (w != nullptr)
            checked.release();  // owned (and deleted) by the writer
        w.reset();
        checked.reset();
        temp.deleteFile();
        return false;
    }

    checked.release();  // the writer owns the stream now
    writer = std::move(w);
    target = candidate;
    temporary = temp;
    committedSize = 0;
    return true;
}

bool OutputFile::write(const float* const* channels, int numSamples)
{
    if (writer == nullptr || streamFailed)
        return false;

    return writer->writeFromFloatArrays(channels, (int) writer->getNumChannels(), numSamples) && ! streamFailed;
}

void OutputFile::closeWriter()
{
    writer.reset();  // writes the final header, flushes and closes the stream
}

bool OutputFile::commit()
{
    if (writer == nullptr)
        return false;

    closeWriter();

    bool ok = ! streamFailed;

    if (ok)
    {
        // rename() replaces an earlier file at the target in one step.
        std::error_code error;
        std::filesystem::rename(temporary.getFullPathName().toStdString(),
                                target.getFullPathName().toStdString(), error);
        ok = ! error;
    }

    if (! ok)
    {
        temporary.deleteFile();
        temporary = juce::File();
        return false;
    }

    temporary = juce::File();
    committedSize = target.getSize();
    return true;
}

void OutputFile::discard()
{
    closeWriter();

    if (temporary != juce::File())
        temporary.deleteFile();

    temporary = juce::File();
}

} // namespace larimo
