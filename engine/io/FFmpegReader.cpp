#include "engine/io/FFmpegReader.h"

#include "engine/io/FFmpegIo.h"
#include "engine/io/Id3Bound.h"
#include "engine/io/SourceTags.h"
#include "engine/io/Utf8.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larimo
{
namespace
{

// The demuxers a recording may come in. Playlists, image sequences, network
// and concatenating formats are not among them.
constexpr const char* kDemuxers = "aac,aiff,caf,flac,matroska,mov,mp3,ogg,w64,wav";

// A read within this many seconds ahead of the stream decodes its way there
// instead of seeking.
constexpr double kDecodeAheadSeconds = 2.0;

// How far before a seek's target decoding starts.
constexpr double kSeekPrerollSeconds = 0.25;

// Frames in a row that fail to decode before the stream is taken to end.
constexpr int kMaxFailures = 1000;

juce::String formatNameFor(const AVFormatContext& format, const AVCodecParameters& codec)
{
    switch (codec.codec_id)
    {
        case AV_CODEC_ID_MP3: return "MP3 file";
        case AV_CODEC_ID_FLAC: return "FLAC file";
        case AV_CODEC_ID_VORBIS: return "Ogg Vorbis file";
        case AV_CODEC_ID_OPUS: return "Opus file";
        case AV_CODEC_ID_AAC: return "AAC file";
        case AV_CODEC_ID_ALAC: return "ALAC file";
        default: break;
    }

    const juce::String demuxer(format.iformat->name);

    if (demuxer == "wav")
        return "WAV file";
    if (demuxer == "w64")
        return "Wave64 file";
    if (demuxer == "caf")
        return "CAF file";
    if (demuxer == "aiff")
        return "AIFF file";

    return juce::String(format.iformat->long_name != nullptr ? format.iformat->long_name : format.iformat->name) + " file";
}

// Text from a file's tags: UTF-8 by FFmpeg's contract, but a damaged or
// hostile file can hold any bytes.
juce::String tagText(const char* text)
{
    return textOfBytes(text, std::strlen(text));
}

// The picture type its bytes begin with: PNG's signature or JPEG's start of
// image; AV_CODEC_ID_NONE for neither.
AVCodecID pictureTypeOf(const uint8_t* data, int size)
{
    static const uint8_t png[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };

    if (size >= (int) sizeof(png) && std::memcmp(data, png, sizeof(png)) == 0)
        return AV_CODEC_ID_PNG;
    if (size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
        return AV_CODEC_ID_MJPEG;

    return AV_CODEC_ID_NONE;
}

// Whether the picture is whole: a JPEG ends in its end-of-image marker (a
// decoder shows a cut-off one half grey without complaint), a PNG in its
// IEND chunk; trailing zeros some writers pad with are allowed.
bool pictureEnds(AVCodecID type, const uint8_t* data, int size)
{
    while (size > 0 && data[size - 1] == 0)
        --size;

    if (type == AV_CODEC_ID_MJPEG)
        return size >= 2 && data[size - 2] == 0xff && data[size - 1] == 0xd9;

    static const uint8_t iend[] = { 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82 };
    return size >= (int) sizeof(iend) && std::memcmp(data + size - sizeof(iend), iend, sizeof(iend)) == 0;
}

// Decodes a cover picture of the type its bytes say, strictly; true with its
// size when it is a whole picture of that type.
bool decodesAsPicture(AVCodecID type, const uint8_t* data, int size, int& width, int& height)
{
    const auto* codec = avcodec_find_decoder(type);

    if (codec == nullptr || ! pictureEnds(type, data, size))
        return false;

    auto* decoder = avcodec_alloc_context3(codec);
    auto* packet = av_packet_alloc();
    auto* frame = av_frame_alloc();
    bool ok = false;

    if (decoder != nullptr && packet != nullptr && frame != nullptr && av_new_packet(packet, size) == 0)
    {
        std::memcpy(packet->data, data, (size_t) size);
        packet->flags |= AV_PKT_FLAG_KEY;
        decoder->thread_count = 1;
        decoder->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;

        ok = avcodec_open2(decoder, codec, nullptr) == 0 && avcodec_send_packet(decoder, packet) == 0
             && avcodec_send_packet(decoder, nullptr) == 0 && avcodec_receive_frame(decoder, frame) == 0
             && frame->width > 0 && frame->height > 0 && frame->decode_error_flags == 0;

        if (ok)
        {
            width = frame->width;
            height = frame->height;
        }
    }

    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    return ok;
}

} // namespace

struct FFmpegReader::Stream
{
    ~Stream()
    {
        swr_free(&resampler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);

        freeContext(io);

        av_channel_layout_uninit(&layout);

        if (fd >= 0)
            ::close(fd);
    }

    bool open(const juce::File& file)
    {
        fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);

        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || ! S_ISREG(info.st_mode))
            return false;

        // The file, read through our own I/O context, its ID3v2 tags cut
        // down to what FFmpeg reads in reasonable time.
        auto bound = boundId3(fd, (int64_t) info.st_size);
        view.fd = fd;
        view.knownSize = (int64_t) info.st_size - bound.replaced + (int64_t) bound.tags.size();
        view.front = std::move(bound.tags);
        view.frontReplaces = bound.replaced;
        droppedTagFrames = bound.droppedFrames;
        io = makeContext(&view, false, FileView::read, nullptr, FileView::seek);
        format = avformat_alloc_context();

        if (io == nullptr || format == nullptr)
            return false;

        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        format->io_open = refuseOpen;

        AVDictionary* options = nullptr;
        av_dict_set(&options, "format_whitelist", kDemuxers, 0);
        const auto opened = avformat_open_input(&format, file.getFileName().toRawUTF8(), nullptr, &options);
        av_dict_free(&options);

        if (opened < 0)
            return false;  // the context is freed by the failed open

        if (avformat_find_stream_info(format, nullptr) < 0)
            return false;

        for (unsigned i = 0; i < format->nb_streams; ++i)
        {
            auto* st = format->streams[i];
            const bool audio = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;

            if (index < 0 && audio && avcodec_find_decoder(st->codecpar->codec_id) != nullptr)
                index = (int) i;
            else
                st->discard = AVDISCARD_ALL;
        }

        if (index < 0)
            return false;

        auto* st = format->streams[index];
        const auto* codec = avcodec_find_decoder(st->codecpar->codec_id);
        decoder = avcodec_alloc_context3(codec);

        if (decoder == nullptr || avcodec_parameters_to_context(decoder, st->codecpar) < 0)
            return false;

        decoder->thread_count = 1;
        decoder->pkt_timebase = st->time_base;

        if (avcodec_open2(decoder, codec, nullptr) < 0)
            return false;

        // What the header claims, until the first decoded frame tells.
        rate = decoder->sample_rate;

        if (rate <= 0 || decoder->ch_layout.nb_channels <= 0 || av_channel_layout_copy(&layout, &decoder->ch_layout) < 0)
            return false;

        packet = av_packet_alloc();
        frame = av_frame_alloc();
        return packet != nullptr && frame != nullptr;
    }

    int channels() const noexcept { return layout.nb_channels; }

    uint64_t channelMask() const noexcept { return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0; }

    // The rate and channels of the first decoded frame are the stream's: a
    // header may claim others (a FLAC's STREAMINFO saying 655,350 Hz over
    // frames of 8 kHz), and would otherwise have every frame resampled to
    // its claim.
    void takeFormatFrom(const AVFrame* first)
    {
        if (first->sample_rate > 0)
            rate = first->sample_rate;

        if (first->ch_layout.nb_channels > 0)
        {
            AVChannelLayout copy {};
            if (av_channel_layout_copy(&copy, &first->ch_layout) == 0)
            {
                av_channel_layout_uninit(&layout);
                layout = copy;
            }
        }

        // MP4 and QuickTime give the exact length in the edit list, which
        // FFmpeg applies to the start only: the encoder's padding at the end
        // is cut here.
        const auto* st = format->streams[index];
        if (juce::String(format->iformat->name).startsWith("mov,") && st->duration > 0)
            end = av_rescale_q(st->duration, st->time_base, AVRational { 1, rate });
    }

    // --- decoding ----------------------------------------------------------------
    // Converts `frame` to planar float at the stream's first rate and layout
    // (a stream may change them midway) and appends it to `pending`.
    bool convert(const AVFrame* in)
    {
        const auto inFormat = (AVSampleFormat) in->format;
        const auto inRate = in->sample_rate > 0 ? in->sample_rate : rate;
        const auto& inLayout = in->ch_layout.nb_channels > 0 ? in->ch_layout : layout;

        if (resampler == nullptr || inFormat != resamplerFormat || inRate != resamplerRate
            || av_channel_layout_compare(&inLayout, &resamplerLayout) != 0)
        {
            swr_free(&resampler);
            av_channel_layout_uninit(&resamplerLayout);

            auto* from = const_cast<AVChannelLayout*>(&inLayout);  // FFmpeg 5.1 takes it without const

            if (swr_alloc_set_opts2(&resampler, &layout, AV_SAMPLE_FMT_FLTP, rate, from, inFormat, inRate, 0, nullptr) < 0
                || swr_init(resampler) < 0 || av_channel_layout_copy(&resamplerLayout, &inLayout) < 0)
            {
                swr_free(&resampler);
                return false;
            }

            resamplerFormat = inFormat;
            resamplerRate = inRate;
        }

        return appendConverted((const uint8_t**) in->extended_data, in->nb_samples);
    }

    bool appendConverted(const uint8_t** data, int count)
    {
        const auto room = swr_get_out_samples(resampler, count);

        if (room < 0)
            return false;

        // Keep what is still pending at the front, then make room behind it.
        if (pendingStart > 0 && pendingCount > 0)
            for (int ch = 0; ch < channels(); ++ch)
                std::memmove(pending.getWritePointer(ch), pending.getReadPointer(ch, pendingStart),
                             sizeof(float) * (size_t) pendingCount);

        pendingStart = 0;

        if (pending.getNumSamples() < pendingCount + room)
            pending.setSize(channels(), pendingCount + room, true, false, true);

        outPointers.resize((size_t) channels());
        for (int ch = 0; ch < channels(); ++ch)
            outPointers[(size_t) ch] = reinterpret_cast<uint8_t*>(pending.getWritePointer(ch, pendingCount));

        const auto converted = swr_convert(resampler, outPointers.data(), room, data, count);

        if (converted < 0)
            return false;

        pendingCount += converted;
        return true;
    }

    // Decodes until samples are pending or the stream has ended. Packets that
    // do not decode are skipped, as every player does; the end comes from the
    // data, not from what a header claims.
    bool refill()
    {
        while (pendingCount == 0 && ! finished)
        {
            const auto received = avcodec_receive_frame(decoder, frame);

            if (received == 0)
            {
                failures = 0;

                if (seekPts == AV_NOPTS_VALUE)
                    seekPts = frame->best_effort_timestamp;

                if (! formatTaken)
                {
                    takeFormatFrom(frame);
                    formatTaken = true;
                }

                const bool ok = convert(frame);
                av_frame_unref(frame);

                if (! ok)
                    finished = true;

                continue;
            }

            if (received == AVERROR_EOF)
            {
                // Whatever a resampler still holds belongs at the end.
                if (resampler != nullptr && swr_get_delay(resampler, rate) > 0)
                    appendConverted(nullptr, 0);

                finished = true;
                continue;
            }

            if (received != AVERROR(EAGAIN))
            {
                // A damaged frame: the decoder carries on with the next packet,
                // unless nothing decodes any more.
                if (++failures > kMaxFailures)
                    finished = true;
                continue;
            }

            if (draining)
            {
                finished = true;
                continue;
            }

            const auto read = av_read_frame(format, packet);

            if (read < 0)
            {
                // The end of the data, or data the demuxer cannot follow any
                // further: either way the stream ends here, after the decoder
                // has given up what it holds.
                draining = true;
                avcodec_send_packet(decoder, nullptr);
                continue;
            }

            if (packet->stream_index == index)
                avcodec_send_packet(decoder, packet);

            av_packet_unref(packet);
        }

        return pendingCount > 0;
    }

    int take(float* const* dest, int numDest, int offset, int maxSamples)
    {
        if (position >= end || ! refill())
            return 0;

        const auto n = (int) std::min<juce::int64>({ maxSamples, pendingCount, end - position });

        for (int ch = 0; ch < numDest; ++ch)
        {
            if (dest[ch] == nullptr)
                continue;

            if (ch < channels())
                std::memcpy(dest[ch] + offset, pending.getReadPointer(ch, pendingStart), sizeof(float) * (size_t) n);
            else
                std::fill_n(dest[ch] + offset, n, 0.0f);
        }

        pendingStart += n;
        pendingCount -= n;
        position += n;
        return n;
    }

    // --- random access (the preview) ---------------------------------------------
    // Seeks by timestamp to a little before `target`, so that the frames a
    // decoder needs to settle after a jump (the MP3 bit reservoir, AAC's and
    // Opus's overlap) are decoded and dropped; false near the start, or when
    // the stream cannot say where it landed, which leaves it to be opened
    // again.
    bool seekNear(juce::int64 target)
    {
        const auto from = std::max<juce::int64>(0, target - (juce::int64) (kSeekPrerollSeconds * rate));

        avcodec_flush_buffers(decoder);
        swr_free(&resampler);
        pendingStart = pendingCount = 0;
        finished = draining = false;
        seekPts = AV_NOPTS_VALUE;

        auto* st = format->streams[index];

        if (from == 0 || firstPts == AV_NOPTS_VALUE
            || av_seek_frame(format, index, firstPts + av_rescale_q(from, AVRational { 1, rate }, st->time_base),
                             AVSEEK_FLAG_BACKWARD) < 0
            || ! refill() || seekPts == AV_NOPTS_VALUE)
            return false;

        position = av_rescale_q(seekPts - firstPts, st->time_base, AVRational { 1, rate });
        return position >= 0 && position <= target;
    }

    void skipTo(juce::int64 target)
    {
        while (position < target && refill())
        {
            const auto n = (int) std::min<juce::int64>(pendingCount, target - position);
            pendingStart += n;
            pendingCount -= n;
            position += n;
        }
    }

    int fd = -1;
    FileView view;  // knows the file's size; `failed` when a read failed
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* resampler = nullptr;
    AVSampleFormat resamplerFormat = AV_SAMPLE_FMT_NONE;
    int resamplerRate = 0;
    AVChannelLayout resamplerLayout {};
    AVChannelLayout layout {};
    int index = -1;
    int rate = 0;

    juce::AudioBuffer<float> pending;
    int pendingStart = 0, pendingCount = 0;
    juce::int64 position = 0;  // of the first pending sample
    juce::int64 end = std::numeric_limits<juce::int64>::max();
    int64_t firstPts = AV_NOPTS_VALUE;  // of the stream's first sample
    int64_t seekPts = AV_NOPTS_VALUE;   // of the first frame decoded since opening or seeking
    int failures = 0;
    bool draining = false, finished = false;
    bool formatTaken = false;  // from the first decoded frame
    int droppedTagFrames = 0;  // ID3v2 frames FFmpeg was not shown
    std::vector<uint8_t*> outPointers;
};

namespace
{

// A stream opened and decoded up to its first samples, which show that it is
// real and fix where its timeline starts.
std::unique_ptr<FFmpegReader::Stream> openStream(const juce::File& file)
{
    auto s = std::make_unique<FFmpegReader::Stream>();

    if (! s->open(file) || ! s->refill())
        return nullptr;

    s->firstPts = s->seekPts;
    return s;
}

} // namespace

FFmpegReader::FFmpegReader(const juce::File& f, const juce::String& name) : juce::AudioFormatReader(nullptr, name), file(f) {}

FFmpegReader::~FFmpegReader() = default;

std::unique_ptr<FFmpegReader> FFmpegReader::open(const juce::File& file)
{
    av_log_set_level(AV_LOG_QUIET);

    auto s = openStream(file);

    if (s == nullptr)
        return nullptr;

    const auto* st = s->format->streams[s->index];
    std::unique_ptr<FFmpegReader> reader(new FFmpegReader(file, formatNameFor(*s->format, *st->codecpar)));

    reader->sampleRate = s->rate;
    reader->numChannels = (unsigned int) s->channels();
    reader->bitsPerSample = 32;
    reader->usesFloatingPointData = true;

    if (st->duration > 0)
        reader->lengthInSamples = av_rescale_q(st->duration, st->time_base, AVRational { 1, s->rate });
    else if (s->format->duration > 0)
        reader->lengthInSamples = av_rescale(s->format->duration, s->rate, AV_TIME_BASE);

    reader->stream = std::move(s);
    return reader;
}

bool FFmpegReader::readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                               juce::int64 startSampleInFile, int numSamples)
{
    auto* const* dest = reinterpret_cast<float* const*>(destChannels);

    if (startSampleInFile < stream->position
        || startSampleInFile - stream->position > (juce::int64) (kDecodeAheadSeconds * sampleRate))
    {
        if (! stream->seekNear(startSampleInFile))
        {
            auto again = openStream(file);

            if (again == nullptr)
                return false;

            stream = std::move(again);
        }
    }

    stream->skipTo(startSampleInFile);

    while (numSamples > 0)
    {
        const auto n = stream->take(dest, numDestChannels, startOffsetInDestBuffer, numSamples);

        if (n == 0)
        {
            for (int ch = 0; ch < numDestChannels; ++ch)
                if (dest[ch] != nullptr)
                    std::fill_n(dest[ch] + startOffsetInDestBuffer, numSamples, 0.0f);
            break;
        }

        startOffsetInDestBuffer += n;
        numSamples -= n;
    }

    return ! stream->view.failed;
}

int FFmpegReader::decodeNext(float* const* dest, int numDestChannels, int maxSamples)
{
    int done = 0;

    while (done < maxSamples)
    {
        const auto n = stream->take(dest, numDestChannels, done, maxSamples - done);

        if (n == 0)
            break;

        done += n;
    }

    return done;
}

bool FFmpegReader::readFailed() const noexcept
{
    return stream->view.failed;
}

double FFmpegReader::fileFraction() const noexcept
{
    const auto bytes = avio_tell(stream->io);
    const auto size = stream->view.knownSize;
    return size > 0 ? juce::jlimit(0.0, 1.0, (double) bytes / (double) size) : 1.0;
}

namespace
{

// The tags, chapters and cover of an opened stream. Tags beyond what a
// result carries (kMaxCarriedTags, kMaxCarriedTagBytes of text) are left
// out, and said to be.
SourceTags tagsOf(const FFmpegReader::Stream& s)
{
    SourceTags tags;
    std::unordered_set<std::string> keys;
    size_t textBytes = 0;
    int leftOut = s.droppedTagFrames;

    // A WAV's text (LIST/INFO, bext) is ASCII by its standard and Latin-1 in
    // practice: what is not UTF-8 there is read as Latin-1.
    const bool latin1 = std::strcmp(s.format->iformat->name, "wav") == 0;
    const auto text = [latin1](const char* t) { return latin1 ? textOfUtf8OrLatin1(t, std::strlen(t)) : tagText(t); };

    // Most containers keep tags for the whole file; Ogg keeps them with the
    // stream. The file's come first; a key seen already is passed over.
    auto take = [&](const AVDictionary* dict) {
        const AVDictionaryEntry* e = nullptr;

        while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr)
        {
            const auto key = text(e->key).toLowerCase();
            const auto value = text(e->value);

            // (An undetermined language says nothing.)
            if (value.isEmpty() || SourceTags::isStaleKey(key) || (key == "language" && value == "und")
                || keys.count(key.toStdString()) > 0)
                continue;

            const auto bytes = key.getNumBytesAsUTF8() + value.getNumBytesAsUTF8();

            if ((int) tags.tags.size() >= kMaxCarriedTags || textBytes + bytes > kMaxCarriedTagBytes)
            {
                ++leftOut;
                continue;
            }

            keys.insert(key.toStdString());
            textBytes += bytes;
            tags.tags.push_back({ key, value });
        }
    };

    take(s.format->metadata);
    take(s.format->streams[s.index]->metadata);
    tags.channelMask = s.channelMask();

    if (leftOut > 0)
        tags.notes.add("The source holds more tags than a result carries (" + juce::String(kMaxCarriedTags) + ", "
                       + juce::String(kMaxCarriedTagBytes / 1024) + " KiB of text): " + juce::String(leftOut)
                       + " were left out.");

    for (unsigned i = 0; i < s.format->nb_chapters; ++i)
    {
        const auto* c = s.format->chapters[i];
        const auto* title = av_dict_get(c->metadata, "title", nullptr, 0);
        tags.chapters.push_back({ (juce::int64) c->start, (juce::int64) c->end, c->time_base.num, c->time_base.den,
                                  title != nullptr ? tagText(title->value) : juce::String() });
    }

    // The first picture attached as a cover, carried when it decodes as
    // the type its bytes say (whatever the file labels it); one that does
    // not is left out, as a result carrying it could not be written.
    for (unsigned i = 0; i < s.format->nb_streams; ++i)
    {
        const auto* st = s.format->streams[i];

        if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 || st->attached_pic.size <= 0)
            continue;

        const auto* data = st->attached_pic.data;
        const auto size = st->attached_pic.size;
        const auto type = pictureTypeOf(data, size);
        int width = 0, height = 0;

        if (type != AV_CODEC_ID_NONE && decodesAsPicture(type, data, size, width, height))
        {
            tags.cover.data.replaceAll(data, (size_t) size);
            tags.cover.png = type == AV_CODEC_ID_PNG;
            tags.cover.width = width;
            tags.cover.height = height;
        }
        else
            tags.notes.add("The source's cover picture is not a whole PNG or JPEG image, and was left out of the result.");

        break;
    }

    return tags;
}

} // namespace

SourceTags FFmpegReader::sourceTags() const
{
    return tagsOf(*stream);
}

uint64_t FFmpegReader::channelMask() const noexcept
{
    return stream->channelMask();
}

SourceTags readSourceTags(const juce::File& file)
{
    av_log_set_level(AV_LOG_QUIET);

    FFmpegReader::Stream s;
    return s.open(file) ? tagsOf(s) : SourceTags();
}

} // namespace larimo
