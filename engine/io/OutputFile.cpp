#include "engine/io/OutputFile.h"
#include "engine/io/ChannelLayout.h"
#include "engine/io/FileIo.h"
#include "engine/io/SourceTags.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <random>
#include <system_error>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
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

// Writes to a file descriptor through a buffer and remembers any failure,
// including those that only show when the WAV writer seeks back to its
// header or the buffer is written out as the stream goes. The descriptor
// stays the caller's.
class DescriptorStream final : public juce::OutputStream
{
public:
    DescriptorStream(int descriptor, bool& failedFlag) : fd(descriptor), failed(failedFlag) {}

    ~DescriptorStream() override { flush(); }

    void flush() override { note(writeOut()); }

    bool setPosition(juce::int64 pos) override
    {
        if (! note(writeOut()) || ! note(::lseek(fd, (off_t) pos, SEEK_SET) == (off_t) pos))
            return false;

        position = pos;
        return true;
    }

    juce::int64 getPosition() override { return position; }

    bool write(const void* data, size_t numBytes) override
    {
        const auto* bytes = static_cast<const char*>(data);
        buffer.insert(buffer.end(), bytes, bytes + numBytes);
        position += (juce::int64) numBytes;
        return buffer.size() < kBufferBytes || note(writeOut());
    }

private:
    static constexpr size_t kBufferBytes = 1 << 16;

    bool writeOut()
    {
        const bool written = writeAll(fd, buffer.data(), buffer.size());
        buffer.clear();
        return written;
    }

    bool note(bool ok)
    {
        if (! ok)
            failed = true;
        return ok;
    }

    const int fd;
    bool& failed;
    std::vector<char> buffer;
    juce::int64 position = 0;
};

// A part file of ours: "." + name + "." + 16 hex digits + ".part".
bool isPartName(const juce::String& name)
{
    if (! name.startsWithChar('.') || ! name.endsWith(".part") || name.length() < 24)
        return false;

    const auto hex = name.dropLastCharacters(5).getLastCharacters(17);
    return hex[0] == '.' && hex.substring(1).containsOnly("0123456789abcdef");
}

// Part files in `folder` that a run killed before it could remove them left
// behind (where unnamed files are not supported, or in the moment between
// naming a finished render and renaming it onto its target). A part is
// stale when nothing has written it for a minute and no process holds its
// lock: every writer of a named part locks it for as long as it lives.
void removeStaleParts(const juce::File& folder)
{
    const auto minuteAgo = juce::Time::getCurrentTime() - juce::RelativeTime::minutes(1);

    for (const auto& entry : juce::RangedDirectoryIterator(folder, false, ".*.part", juce::File::findFiles))
    {
        const auto& part = entry.getFile();
        if (! isPartName(part.getFileName()) || entry.getModificationTime() > minuteAgo)
            continue;

        const int fd = ::open(part.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;

        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(part.getFullPathName().toRawUTF8());

        ::close(fd);
    }
}

// The framework's WAV writer adds a sampler chunk (unity note, no loops) to
// every file it writes tags into; a sampler might take the result for an
// instrument. Renamed JUNK, the chunk is skipped by every reader.
void hideSamplerChunk(int fd)
{
    char chunk[8];
    off_t at = 12;  // after "RIFF"/"RF64", the size and "WAVE"

    while (::pread(fd, chunk, sizeof chunk, at) == (ssize_t) sizeof chunk && std::memcmp(chunk, "data", 4) != 0)
    {
        if (std::memcmp(chunk, "smpl", 4) == 0)
        {
            [[maybe_unused]] const auto written = ::pwrite(fd, "JUNK", 4, at);
            return;
        }

        uint32_t size = 0;
        std::memcpy(&size, chunk + 4, 4);  // little-endian, as the machine
        at += 8 + (off_t) size + (off_t) (size & 1);
    }
}

// The framework's WAV writer writes the broadcast extension's text as UTF-8;
// the source's text (Latin-1, as WAV files hold it in practice) is put back
// over it byte for byte: the fixed fields, and the coding history as far as
// the chunk written holds it (it holds at least as much: Latin-1 takes no
// fewer bytes as UTF-8), zeros after it.
void restoreBroadcastText(int fd, const juce::MemoryBlock& source)
{
    char chunk[8];
    off_t at = 12;

    while (::pread(fd, chunk, sizeof chunk, at) == (ssize_t) sizeof chunk && std::memcmp(chunk, "data", 4) != 0)
    {
        uint32_t size = 0;
        std::memcpy(&size, chunk + 4, 4);  // little-endian, as the machine

        if (std::memcmp(chunk, "bext", 4) == 0)
        {
            std::vector<char> body(size, 0);

            if (::pread(fd, body.data(), body.size(), at + 8) != (ssize_t) body.size())
                return;

            const auto* from = static_cast<const char*>(source.getData());

            for (const auto& field : SourceTags::kBroadcastText)
            {
                const auto end = field.size < 0 ? (int) size : field.offset + field.size;

                if (end > (int) size)
                    continue;

                std::fill(body.begin() + field.offset, body.begin() + end, '\0');
                const auto n = std::clamp((int) source.getSize() - field.offset, 0, end - field.offset);
                std::memcpy(body.data() + field.offset, from + field.offset, (size_t) n);
            }

            [[maybe_unused]] const auto written = ::pwrite(fd, body.data(), body.size(), at + 8);
            return;
        }

        at += 8 + (off_t) size + (off_t) (size & 1);
    }
}

// The framework's channel set for a channel mask: its channel types follow
// the WAV mask's bits. Speakers a WAV mask cannot name, or none: channels
// without speakers.
juce::AudioChannelSet wavChannelSet(uint64_t mask, int numChannels)
{
    if (mask == 0 || mask >= (1u << 18) || std::popcount(mask) != numChannels)
        return juce::AudioChannelSet::discreteChannels(numChannels);

    juce::AudioChannelSet set;
    for (int bit = 0; bit < 18; ++bit)
        if ((mask >> bit & 1) != 0)
            set.addChannel(static_cast<juce::AudioChannelSet::ChannelType>(bit + 1));

    return set;
}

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

juce::String OutputFile::resultNameFor(const juce::File& source, const juce::String& extension)
{
    const auto suffix = "_LARIMO." + extension;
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

bool PendingFile::create(const juce::File& target)
{
    drop();
    removeStaleParts(target.getParentDirectory());

    // Naming it later goes through /proc, which a sandbox may lack.
    const auto folder = target.getParentDirectory().getFullPathName();
    fd = ::access("/proc/self/fd", X_OK) == 0 ? ::open(folder.toRawUTF8(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644) : -1;

    if (fd >= 0)
        return true;

    part = OutputFile::temporarySiblingFor(target);
    fd = ::open(part.getFullPathName().toRawUTF8(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);

    if (fd < 0)
    {
        part = juce::File();
        return false;
    }

    ::flock(fd, LOCK_EX);
    return true;
}

juce::File PendingFile::path() const
{
    if (fd < 0)
        return {};

    return part != juce::File() ? part : juce::File("/proc/self/fd/" + juce::String(fd));
}

bool PendingFile::moveOnto(const juce::File& target)
{
    bool ok = fd >= 0;

    // An unnamed file gets a hidden name beside the target first: a link
    // cannot replace a file, a rename can.
    if (ok && part == juce::File())
    {
        part = OutputFile::temporarySiblingFor(target);
        const auto self = "/proc/self/fd/" + std::to_string(fd);
        ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, part.getFullPathName().toRawUTF8(), AT_SYMLINK_FOLLOW) == 0;

        if (! ok)
            part = juce::File();
    }

    if (ok)
    {
        // rename() replaces an earlier file at the target in one step.
        std::error_code error;
        std::filesystem::rename(part.getFullPathName().toStdString(), target.getFullPathName().toStdString(), error);
        ok = ! error;

        if (ok)
            part = juce::File();
    }

    drop();
    return ok;
}

void PendingFile::drop()
{
    if (part != juce::File())
        part.deleteFile();

    part = juce::File();

    if (fd >= 0)
        ::close(fd);

    fd = -1;
}

bool OutputFile::open(const juce::File& requested, double sampleRate, int numChannels, bool exact,
                      const juce::StringPairArray& metadata)
{
    discard();

    if (exact)
    {
        if (openTarget(requested, sampleRate, numChannels, metadata))
            return true;

        target = juce::File();
        return false;
    }

    auto fallback = getFallbackFolder().getChildFile(requested.getFileName());

    // The sibling candidates are computed only when reached: the folders may
    // have been created by the attempt before.
    if (openTarget(requested, sampleRate, numChannels, metadata)
        || openTarget(requested.getNonexistentSibling(), sampleRate, numChannels, metadata)
        || openTarget(fallback, sampleRate, numChannels, metadata)
        || openTarget(fallback.getNonexistentSibling(), sampleRate, numChannels, metadata))
        return true;

    target = juce::File();
    return false;
}

bool OutputFile::openTarget(const juce::File& candidate, double sampleRate, int numChannels,
                            const juce::StringPairArray& metadata)
{
    if (candidate == juce::File())
        return false;

    candidate.getParentDirectory().createDirectory();

    if (candidate.isDirectory() || ! candidate.getParentDirectory().isDirectory())
        return false;

    if (candidate.exists() && ! canReplace(candidate))
        return false;

    // An unnamed file in the target's folder: nothing of it can be left
    // behind, however the run ends.
    if (! render.create(candidate))
        return false;

    streamFailed = false;
    auto out = std::make_unique<DescriptorStream>(render.fd, streamFailed);

    // The source's broadcast text, to put back once the writer is done, and
    // the speakers of its channels.
    auto values = metadata;
    broadcastBytes.reset();
    if (values.containsKey(SourceTags::kBroadcastBytesKey))
    {
        broadcastBytes.fromBase64Encoding(values[SourceTags::kBroadcastBytesKey]);
        values.remove(SourceTags::kBroadcastBytesKey);
    }

    const auto sourceMask = (uint64_t) values[SourceTags::kChannelMaskKey].getLargeIntValue();
    values.remove(SourceTags::kChannelMaskKey);

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> w(
        wav.createWriterFor(out.get(), sampleRate, wavChannelSet(resultChannelMask(sourceMask, numChannels), numChannels), 24, values, 0));

    if (w == nullptr || streamFailed)
    {
        if (w != nullptr)
            out.release();  // owned (and deleted) by the writer
        w.reset();
        out.reset();
        render.drop();
        return false;
    }

    // The writer has written its header: the samples start here.
    dataStart = out->getPosition();
    stream = out.release();  // the writer owns the stream now
    writer = std::move(w);
    tagged = values.size() > 0;
    target = candidate;
    committedSize = 0;
    return true;
}

bool OutputFile::write(const float* const* channels, int numSamples)
{
    if (writer == nullptr || streamFailed)
        return false;

    return writer->writeFromFloatArrays(channels, (int) writer->getNumChannels(), numSamples) && ! streamFailed;
}

bool OutputFile::flushSamples()
{
    if (writer == nullptr || streamFailed)
        return false;

    stream->flush();
    return ! streamFailed;
}

void OutputFile::closeWriter()
{
    if (writer == nullptr)
        return;

    writer.reset();  // writes the final header and flushes the stream
    stream = nullptr;

    if (tagged && ! streamFailed)
        hideSamplerChunk(render.fd);

    if (! broadcastBytes.isEmpty() && ! streamFailed)
        restoreBroadcastText(render.fd, broadcastBytes);
}

bool OutputFile::openDelivery()
{
    if (writer == nullptr)
        return false;

    closeWriter();
    return ! streamFailed && (delivery.fd >= 0 || delivery.create(target));
}

bool OutputFile::startDelivery()
{
    return writer != nullptr && delivery.fd < 0 && delivery.create(target);
}

bool OutputFile::commit()
{
    if (writer == nullptr && delivery.fd < 0)
        return false;

    closeWriter();

    // The render itself, or the file encoded from it.
    auto& result = delivery.fd >= 0 ? delivery : render;
    const bool ok = ! streamFailed && result.moveOnto(target);

    discard();

    if (! ok)
        return false;

    committedSize = target.getSize();
    return true;
}

void OutputFile::discard()
{
    closeWriter();
    render.drop();
    delivery.drop();
}

} // namespace larimo
