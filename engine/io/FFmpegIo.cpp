/*
 * Connects FFmpeg's I/O callbacks to plain file descriptors. The sink callbacks write and seek an
 * output file, while the view callbacks read a file whose beginning is replaced by bytes held in
 * memory. makeContext() wraps either pair in an AVIOContext and freeContext() releases it.
 * openView() and closeView() are a pair: they let a muxer read back the file it is writing,
 * through a second context on the sink's descriptor.
 */
#include "engine/io/FFmpegIo.h"

#include "engine/io/FileIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace larimo
{
namespace
{

constexpr int kIoBufferBytes = 64 * 1024;

} // namespace

juce::String averror(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

int FileSink::write(void* opaque, uint8_t* data, int size)
{
    auto& sink = *static_cast<FileSink*>(opaque);

    if (! writeAll(sink.fd, data, (size_t) size))
    {
        // The flag stays set after the callback returns, so the failure is still known if FFmpeg's
        // own result gets lost.
        sink.failed = true;
        return AVERROR(errno);
    }

    return size;
}

int64_t FileSink::seek(void* opaque, int64_t offset, int whence)
{
    auto& sink = *static_cast<FileSink*>(opaque);

    if (whence == AVSEEK_SIZE)
    {
        // FFmpeg asks only for the size here, so the offset is put back, or the next write would
        // land at the end.
        const auto here = ::lseek(sink.fd, 0, SEEK_CUR);
        const auto end = ::lseek(sink.fd, 0, SEEK_END);
        ::lseek(sink.fd, here, SEEK_SET);
        return end;
    }

    const auto result = ::lseek(sink.fd, (off_t) offset, whence & ~AVSEEK_FORCE);
    return result < 0 ? AVERROR(errno) : (int64_t) result;
}

int FileView::read(void* opaque, uint8_t* data, int size)
{
    auto& view = *static_cast<FileView*>(opaque);
    const auto frontSize = (int64_t) view.front.size();

    // A read stops at the end of `front`, even when more was asked for; the next call goes on in
    // the file.
    if (view.position < frontSize)
    {
        const auto n = (int) std::min<int64_t>(size, frontSize - view.position);
        std::memcpy(data, view.front.data() + view.position, (size_t) n);
        view.position += n;
        return n;
    }

    for (;;)
    {
        // With 100 bytes in `front` replacing the file's first 40, position 150 reads file offset
        // 150 - 100 + 40 = 90. pread() leaves the descriptor's own offset alone, which matters
        // where a sink writes through it.
        const auto n = ::pread(view.fd, data, (size_t) size, (off_t) (view.position - frontSize + view.frontReplaces));

        if (n < 0 && errno == EINTR)
            continue;

        if (n < 0)
        {
            view.failed = true;
            return AVERROR(errno);
        }

        if (n == 0)
            return AVERROR_EOF;

        view.position += n;
        return (int) n;
    }
}

int64_t FileView::seek(void* opaque, int64_t offset, int whence)
{
    auto& view = *static_cast<FileView*>(opaque);
    const auto size = view.knownSize >= 0 ? view.knownSize
                                          : (int64_t) ::lseek(view.fd, 0, SEEK_END) - view.frontReplaces + (int64_t) view.front.size();

    if (whence == AVSEEK_SIZE)
        return size;

    int64_t position = 0;

    switch (whence & ~AVSEEK_FORCE)
    {
        case SEEK_SET: position = offset; break;
        case SEEK_CUR: position = view.position + offset; break;
        case SEEK_END: position = size + offset; break;
        default: return AVERROR(EINVAL);
    }

    // As the file system would: no position before the start.
    if (position < 0)
        return AVERROR(EINVAL);

    view.position = position;
    return position;
}

// The context owns the buffer, but `opaque` stays the caller's to free, also when null is
// returned.
AVIOContext* makeContext(void* opaque, bool writable, int (*read)(void*, uint8_t*, int),
                         int (*write)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int))
{
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));

    if (buffer == nullptr)
        return nullptr;

    auto* io = avio_alloc_context(buffer, kIoBufferBytes, writable ? 1 : 0, opaque, read, write, seek);

    if (io == nullptr)
        av_free(buffer);

    return io;
}

void freeContext(AVIOContext*& io)
{
    // Freed through the context because FFmpeg may have swapped the buffer for another, and
    // avio_context_free() does not free it.
    if (io != nullptr)
        av_freep(&io->buffer);

    avio_context_free(&io);
}

int openView(AVFormatContext* format, AVIOContext** pb, const char*, int flags, AVDictionary**)
{
    auto* sink = static_cast<FileSink*>(format->opaque);

    if ((flags & AVIO_FLAG_WRITE) != 0 || sink == nullptr)
        return AVERROR(EPERM);

    auto* view = new FileView;
    view->fd = sink->fd;
    *pb = makeContext(view, false, FileView::read, nullptr, FileView::seek);

    if (*pb == nullptr)
    {
        delete view;
        return AVERROR(ENOMEM);
    }

    return 0;
}

int closeView(AVFormatContext*, AVIOContext* pb)
{
    if (pb != nullptr)
    {
        // Deletes the view openView() made, while the context still holds the pointer to it.
        delete static_cast<FileView*>(pb->opaque);
        freeContext(pb);
    }

    return 0;
}

int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

} // namespace larimo
