#pragma once

// FFmpeg's file I/O through descriptors the run opened itself, so that the
// demuxers and muxers open nothing on their own: a sink that writes (and
// seeks in) the output, and read-only views of a file at their own
// position, which also serve the muxer's request to read its output again.

#include <juce_core/juce_core.h>

extern "C"
{
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>

namespace larimo
{

// FFmpeg's words for an error code.
juce::String averror(int code);

// The output file, written through our own I/O context. `failed` is set when
// a write failed.
struct FileSink
{
    int fd = -1;
    bool failed = false;

    static int write(void* opaque, uint8_t* data, int size);  // const in later FFmpeg
    static int64_t seek(void* opaque, int64_t offset, int whence);
};

// A read-only view of a file at its own position. `knownSize` (when not
// negative) saves asking the file its size; `failed` is set when a read
// failed (as against the end of the file). With `front`, the view shows
// those bytes in place of the file's first `frontReplaces` (positions and
// sizes are the view's).
struct FileView
{
    int fd = -1;
    int64_t position = 0;
    int64_t knownSize = -1;
    bool failed = false;
    std::string front;
    int64_t frontReplaces = 0;

    static int read(void* opaque, uint8_t* data, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
};

// An I/O context over `opaque` with the given callbacks (nullptr for those
// it does not do); nullptr when out of memory. freeContext frees it and
// its buffer.
AVIOContext* makeContext(void* opaque, bool writable, int (*read)(void*, uint8_t*, int),
                         int (*write)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int));
void freeContext(AVIOContext*& io);

// A muxer's requests to open a file (`io_open`, `io_close2`) on a format
// context whose `opaque` is its FileSink: only the output again, for
// reading.
int openView(AVFormatContext* format, AVIOContext** pb, const char*, int flags, AVDictionary**);
int closeView(AVFormatContext*, AVIOContext* pb);

// A demuxer's requests to open another file: refused.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

} // namespace larimo
