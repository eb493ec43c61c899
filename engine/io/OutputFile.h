#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace larimo
{

// A file on its way to a target: unnamed in the target's folder, or where the
// file system has none a hidden part file there, locked for as long as it is
// open (OutputFile removes such parts once they are stale). Only moveOnto()
// gives it the target's name; otherwise it goes with the object.
struct PendingFile
{
    int fd = -1;
    juce::File part;  // the named part, if any

    PendingFile() = default;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() { drop(); }

    // Creates it in `target`'s folder; false when that folder cannot take it.
    bool create(const juce::File& target);
    // A path that opens the same file (while it is open).
    juce::File path() const;
    // Names it `target`, replacing a file there in one step; closes it either way.
    bool moveOnto(const juce::File& target);
    // Closes and removes it.
    void drop();
};

// The rendered 24-bit WAV (or a file encoded from it) on its way to disk. Samples go into an unnamed
// file in the chosen target's folder (where the file system has none, a
// hidden, locked part file beside the target), and only a complete render is
// named and renamed onto the target, so neither a cancelled, failed nor
// killed render ever leaves a partial file under the result's name or
// destroys an earlier one. Part files that killed runs left in a target's
// folder are removed when a later run opens a target there.
//
// Targets are tried in order: the requested file, its next free sibling name,
// the folder "LARIMO" in the user's documents folder, and the next free sibling
// there (only the requested file when it is to be exact). A target is unusable
// when its folder cannot be created or written, when a folder is in the way of
// the file name, or when an existing file there may not be replaced.
class OutputFile
{
public:
    OutputFile() = default;
    ~OutputFile();

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the first usable target; false when none could be opened.
    // `metadata` goes into the WAV's header (see SourceTags::wavMetadata).
    bool open(const juce::File& requested, double sampleRate, int numChannels, bool exact = false,
              const juce::StringPairArray& metadata = {});

    // The file the render will appear as once committed.
    const juce::File& getTarget() const noexcept { return target; }

    // Appends samples (converted to 24 bits without dither); false on a write error.
    bool write(const float* const* channels, int numSamples);

    // Puts every sample written so far into the file, so that a reader of
    // renderDescriptor() finds them from renderDataStart() on (24-bit
    // little-endian frames); false on a write error.
    bool flushSamples();
    int renderDescriptor() const noexcept { return render.fd; }
    juce::int64 renderDataStart() const noexcept { return dataStart; }

    // Finalises the file and moves it onto the target. False when anything failed
    // on the way (the temporary file is then removed and the target left alone).
    bool commit();

    // Drops the render: closes and deletes the temporary files.
    void discard();

    // For a result in another format, after the render's last write:
    // finishes the WAV without naming it and opens a second temporary file
    // beside it for the encoded result (unless startDelivery() opened it
    // already), which commit() then moves onto the target instead. False
    // when either fails.
    bool openDelivery();

    // Opens that second file while the render is still being written, for
    // an encoding made beside the render (each open() starts without one).
    // False when it fails.
    bool startDelivery();

    // A path that reads the finished render, and one that opens the
    // delivery file, with its descriptor (-1 before openDelivery).
    juce::File renderedFile() const { return render.path(); }
    juce::File deliveryFile() const { return delivery.path(); }
    int deliveryDescriptor() const noexcept { return delivery.fd; }

    // Size of the committed file in bytes.
    juce::int64 getCommittedSize() const noexcept { return committedSize; }

    // Where the documents fallback lives ("LARIMO" in the user's documents folder).
    static juce::File getFallbackFolder();

    // The result's file name for a source: its name without extension +
    // "_LARIMO." + `extension`, the stem shortened (never inside a character)
    // when the name would pass the file systems' 255-byte limit.
    static juce::String resultNameFor(const juce::File& source, const juce::String& extension = "wav");

    // Whether an existing file may be replaced by renaming onto it: in a
    // folder with the sticky bit (like /tmp) only the file's or the folder's
    // owner may.
    static bool canReplace(const juce::File& existing);

    // A hidden name beside `target` that no other file uses and that stays
    // within the 255-byte limit however long the target's name is.
    static juce::File temporarySiblingFor(const juce::File& target);

private:
    bool openTarget(const juce::File& candidate, double sampleRate, int numChannels, const juce::StringPairArray& metadata);
    void closeWriter();

    juce::File target;
    PendingFile render, delivery;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::OutputStream* stream = nullptr;  // the writer's
    juce::int64 dataStart = 0;             // where the samples begin in the render
    bool streamFailed = false;
    bool tagged = false;  // the WAV carries tags
    juce::MemoryBlock broadcastBytes;  // the source's bext body, its text put back as it was (SourceTags)
    juce::int64 committedSize = 0;
};

} // namespace larimo
