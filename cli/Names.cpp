/*
 * Keeps the exact bytes of a file name while it travels as Unicode text, and writes results under
 * names the engine could not take directly. nameFromBytes encodes and bytesOf decodes; the file
 * tests and both writers go through that pair, so the two must agree on the range of raw code
 * points. runWithNames and writeUnderName pass plain names straight on. For others they make a
 * private temporary folder with links in it, let the callback write a hidden plain name through
 * them, and rename that file onto the real bytes.
 */
#include "cli/Names.h"

#include "engine/io/SourceReader.h"
#include "engine/io/Utf8.h"

#include <cerrno>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

namespace larimo::cli
{
namespace
{

// Bytes below 0x80 are ASCII and valid by themselves, so the range starts at 0xdc00 + 0x80.
constexpr juce::juce_wchar kRawFirst = 0xdc80, kRawLast = 0xdcff;

bool isRaw(juce::juce_wchar c)
{
    return c >= kRawFirst && c <= kRawLast;
}

// The length of the valid UTF-8 sequence at `p` (of a zero-terminated
// text), or 0.
int validSequence(const unsigned char* p)
{
    size_t available = 0;  // a sequence is at most 4 bytes and holds no zero
    // Stops at the terminator, so that a sequence cut short by the end of the name is offered with
    // only the bytes it has.
    while (available < 4 && p[available] != 0)
        ++available;

    uint32_t point = 0;
    return (int) utf8Sequence(p, available, point);
}

// Makes the folder of these bytes and those above it, as the engine makes
// a result's folder.
void makeFolders(const std::string& folder)
{
    // The search starts at 1 to skip the root's slash: /a/b makes /a, then the whole of /a/b when
    // no slash is left. What mkdir returns is ignored, because it also fails for a folder that
    // exists.
    for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1))
    {
        ::mkdir(folder.substr(0, slash).c_str(), 0777);
        if (slash == std::string::npos)
            break;
    }
}

// A hidden name for a file on its way to its real name.
juce::String hiddenName(const juce::String& extension)
{
    std::random_device random;
    // Two 32-bit draws make 64 bits, padded because toHexString drops leading zeros.
    return ".result." + juce::String::toHexString(((juce::int64) random() << 32) | random()).paddedLeft('0', 16) + extension + ".part";
}

} // namespace

juce::String nameFromBytes(const char* bytes)
{
    juce::String name;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const auto* run = p;  // start of the valid text not yet appended

    for (; *p != 0;)
    {
        if (const int n = validSequence(p); n > 0)
        {
            p += n;
            continue;
        }

        // Valid text is appended in whole runs: "a", 0xff, "b" becomes "a", U+DCFF, "b".
        name += juce::String::fromUTF8(reinterpret_cast<const char*>(run), (int) (p - run));
        name += juce::String::charToString((juce::juce_wchar) (0xdc00 + *p));
        // One byte only is given up as raw, since the next may begin a valid sequence.
        run = ++p;
    }

    return name + juce::String::fromUTF8(reinterpret_cast<const char*>(run), (int) (p - run));
}

std::string bytesOf(const juce::String& name)
{
    if (! carriesRawBytes(name))
        return name.toStdString();

    std::string bytes;
    juce::String text;
    // Text between raw bytes is converted apart from them: a raw code point must come out as its
    // single byte, not as an encoded surrogate. The order is kept by flushing before each raw
    // byte.
    const auto flush = [&] {
        bytes += text.toStdString();
        text.clear();
    };

    for (auto p = name.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (isRaw(c))
        {
            flush();
            bytes += (char) (c - 0xdc00);
        }
        else
        {
            text += juce::String::charToString(c);
        }
    }

    flush();
    return bytes;
}

bool carriesRawBytes(const juce::String& name)
{
    for (auto p = name.getCharPointer(); ! p.isEmpty();)
        if (isRaw(p.getAndAdvance()))
            return true;

    return false;
}

juce::String jsonName(const juce::String& name)
{
    juce::String json("\""), text;

    for (auto p = name.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (isRaw(c))
        {
            // Raw code points lie in dc80 to dcff, so their hex form already has the four digits
            // JSON asks for.
            json << juce::JSON::escapeString(text) << "\\u" << juce::String::toHexString((int) c);
            text.clear();
        }
        else
        {
            text += juce::String::charToString(c);
        }
    }

    return json + juce::JSON::escapeString(text) + "\"";
}

bool isFile(const juce::File& file)
{
    struct stat info {};
    // stat follows links: a link to a folder is a folder here, and a dangling link is neither file
    // nor folder.
    return ::stat(bytesOf(file.getFullPathName()).c_str(), &info) == 0 && ! S_ISDIR(info.st_mode);
}

bool isDirectory(const juce::File& file)
{
    struct stat info {};
    return ::stat(bytesOf(file.getFullPathName()).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isWritableFolder(const juce::File& folder)
{
    // Creating a file takes both rights on its folder, writing and searching.
    return isDirectory(folder) && ::access(bytesOf(folder.getFullPathName()).c_str(), W_OK | X_OK) == 0;
}

EnhanceResult runWithNames(const Job& job, const EnhanceSettings& settings, const EngineRun& run)
{
    const auto inName = job.input.getFullPathName(), outName = job.output.getFullPathName();

    if (! carriesRawBytes(inName) && ! carriesRawBytes(outName))
        return run(job.input, job.output, settings);

    // The answer when the staging fails; when the engine itself fails, its own result and message
    // are kept.
    EnhanceResult failed;
    failed.message = "Cannot write the output file";

    auto staging = defaultTemporaryFolder().getChildFile(".larimo-names-XXXXXX").getFullPathName().toStdString();
    // mkdtemp replaces the X's in place, so `staging` holds the real path only after this call.
    if (::mkdtemp(staging.data()) == nullptr)
        return failed;

    const juce::File stagingFolder(juce::String::fromUTF8(staging.c_str()));
    auto extension = job.input.getFileExtension();
    if (carriesRawBytes(extension))
        extension.clear();

    // The result's folder, made as the engine would make it, and a link to it.
    const auto folder = bytesOf(job.output.getParentDirectory().getFullPathName());
    makeFolders(folder);

    const auto source = stagingFolder.getChildFile("source" + extension), folderLink = stagingFolder.getChildFile("folder");
    const auto hidden = hiddenName({});

    EnhanceResult result = failed;
    if (::symlink(bytesOf(inName).c_str(), source.getFullPathName().toRawUTF8()) == 0
        && ::symlink(folder.c_str(), folderLink.getFullPathName().toRawUTF8()) == 0)
    {
        auto exact = settings;
        exact.exactOutput = true;  // the folder was chosen already
        result = run(source, folderLink.getChildFile(hidden), exact);

        if (result.ok)
        {
            // Hidden and real name share a folder, so the rename stays on one file system and
            // replaces an older result in one step.
            const auto written = folder + "/" + hidden.toStdString();
            if (::rename(written.c_str(), bytesOf(outName).c_str()) == 0)
                result.outputPath = outName;
            else
            {
                ::unlink(written.c_str());
                // The engine reported success, but its file is gone now, so that success must not
                // reach the caller.
                result = failed;
            }
        }
    }

    ::unlink(source.getFullPathName().toRawUTF8());
    ::unlink(folderLink.getFullPathName().toRawUTF8());
    ::rmdir(staging.c_str());
    return result;
}

bool writeUnderName(const juce::File& target, const std::function<bool(const juce::File&)>& write)
{
    const auto name = target.getFullPathName();

    if (! carriesRawBytes(name))
        return write(target);

    auto staging = defaultTemporaryFolder().getChildFile(".larimo-names-XXXXXX").getFullPathName().toStdString();
    if (::mkdtemp(staging.data()) == nullptr)
        return false;

    const auto folder = bytesOf(target.getParentDirectory().getFullPathName());
    makeFolders(folder);

    const juce::File folderLink(juce::String::fromUTF8(staging.c_str()) + "/folder");
    auto extension = target.getFileExtension();
    if (carriesRawBytes(extension))
        extension.clear();
    // Here the hidden name keeps the target's extension, ahead of ".part".
    const auto hidden = hiddenName(extension);

    bool written = false;
    if (::symlink(folder.c_str(), folderLink.getFullPathName().toRawUTF8()) == 0 && write(folderLink.getChildFile(hidden)))
    {
        const auto path = folder + "/" + hidden.toStdString();
        written = ::rename(path.c_str(), bytesOf(name).c_str()) == 0;
        if (! written)
            ::unlink(path.c_str());
    }

    ::unlink(folderLink.getFullPathName().toRawUTF8());
    ::rmdir(staging.c_str());
    return written;
}

} // namespace larimo::cli
