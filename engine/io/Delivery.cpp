#include "engine/io/Delivery.h"

#include "dsp/TruePeakMeter.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/io/FFmpegReader.h"
#include "engine/io/FileIo.h"
#include "engine/io/OutputFile.h"
#include "engine/model/Run.h"

#include <juce_audio_formats/juce_audio_formats.h>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/base64.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

namespace larimo
{
namespace
{

constexpr int kBlock = 8192;               // samples read from the render at a time
constexpr int kIoBufferBytes = 64 * 1024;
constexpr int kMaxEncodings = 4;
// Each further encoding lowers the gain by what the last one was over, and by this.
constexpr float kCorrectionMarginDb = 0.05f;

struct Codec
{
    const char* encoder;
    const char* muxer;
};

Codec codecFor(DeliveryFormat format)
{
    switch (format)
    {
        case DeliveryFormat::mp3: return { "libmp3lame", "mp3" };
        case DeliveryFormat::m4a: return { "aac", "mp4" };
        case DeliveryFormat::opus: return { "libopus", "ogg" };
        case DeliveryFormat::flac: return { "flac", "flac" };
        case DeliveryFormat::wav: break;
    }

    return { nullptr, nullptr };
}

// The MP3 bit rate LAME will use for `kbps` at `rate`: the largest of its
// format's rates that is not above it (MPEG-1 from 32 kHz; the low-rate
// extensions below, LAME taking at most 64 kbit/s under 16 kHz).
int mp3Kbps(int kbps, int rate)
{
    static const int mpeg1[] = { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
    static const int mpeg2[] = { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };
    const int* table = rate >= 32000 ? mpeg1 : mpeg2;
    const int top = rate >= 32000 ? 320 : rate >= 16000 ? 160 : 64;

    int chosen = table[0];
    for (int i = 0; i < 14; ++i)
        if (table[i] <= std::min(kbps, top))
            chosen = table[i];

    return chosen;
}

juce::String averror(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// --- the output file, written through our own I/O context ------------------------
// The muxer writes, seeks and (to move the MP4 index to the front) reads the
// file again; it can open nothing else.
struct FileSink
{
    int fd = -1;
    bool failed = false;

    static int write(void* opaque, uint8_t* data, int size)  // const in later FFmpeg
    {
        auto& sink = *static_cast<FileSink*>(opaque);

        if (! writeAll(sink.fd, data, (size_t) size))
        {
            sink.failed = true;
            return AVERROR(errno);
        }

        return size;
    }

    static int64_t seek(void* opaque, int64_t offset, int whence)
    {
        auto& sink = *static_cast<FileSink*>(opaque);

        if (whence == AVSEEK_SIZE)
        {
            const auto here = ::lseek(sink.fd, 0, SEEK_CUR);
            const auto end = ::lseek(sink.fd, 0, SEEK_END);
            ::lseek(sink.fd, here, SEEK_SET);
            return end;
        }

        const auto result = ::lseek(sink.fd, (off_t) offset, whence & ~AVSEEK_FORCE);
        return result < 0 ? AVERROR(errno) : (int64_t) result;
    }
};

// A second, read-only view of the output at its own position.
struct FileView
{
    int fd = -1;
    int64_t position = 0;

    static int read(void* opaque, uint8_t* data, int size)
    {
        auto& view = *static_cast<FileView*>(opaque);

        for (;;)
        {
            const auto n = ::pread(view.fd, data, (size_t) size, (off_t) view.position);

            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return AVERROR(errno);
            if (n == 0)
                return AVERROR_EOF;

            view.position += n;
            return (int) n;
        }
    }

    static int64_t seek(void* opaque, int64_t offset, int whence)
    {
        auto& view = *static_cast<FileView*>(opaque);
        const auto size = (int64_t) ::lseek(view.fd, 0, SEEK_END);

        if (whence == AVSEEK_SIZE)
            return size;

        switch (whence & ~AVSEEK_FORCE)
        {
            case SEEK_SET: view.position = offset; break;
            case SEEK_CUR: view.position += offset; break;
            case SEEK_END: view.position = size + offset; break;
            default: return AVERROR(EINVAL);
        }

        return view.position;
    }
};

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
    if (io != nullptr)
        av_freep(&io->buffer);

    avio_context_free(&io);
}

// The muxer's requests to open a file: only the output again, for reading.
int openView(AVFormatContext* format, AVIOContext** pb, const char*, int flags, AVDictionary**)
{
    auto* sink = static_cast<FileSink*>(format->opaque);

    if ((flags & AVIO_FLAG_WRITE) != 0 || sink == nullptr)
        return AVERROR(EPERM);

    auto* view = new FileView { sink->fd, 0 };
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
        delete static_cast<FileView*>(pb->opaque);
        freeContext(pb);
    }

    return 0;
}

// FLAC's picture block, as Ogg's comments carry a cover (base64 of it under
// METADATA_BLOCK_PICTURE).
juce::String pictureBlock(const SourceTags::Picture& picture)
{
    juce::MemoryOutputStream block;
    const juce::String mime(picture.png ? "image/png" : "image/jpeg");

    block.writeIntBigEndian(3);  // front cover
    block.writeIntBigEndian((int) mime.getNumBytesAsUTF8());
    block.write(mime.toRawUTF8(), mime.getNumBytesAsUTF8());
    block.writeIntBigEndian(0);  // no description
    block.writeIntBigEndian(picture.width);
    block.writeIntBigEndian(picture.height);
    block.writeIntBigEndian(24);
    block.writeIntBigEndian(0);
    block.writeIntBigEndian((int) picture.data.getSize());
    block << picture.data;

    std::vector<char> text((size_t) AV_BASE64_SIZE(block.getDataSize()));
    av_base64_encode(text.data(), (int) text.size(), static_cast<const uint8_t*>(block.getData()), (int) block.getDataSize());
    return juce::String(text.data());
}

// One encoding of the render into the output file.
class Encoding
{
public:
    Encoding(const DeliveryRequest& r, const SourceTags& t, FileSink& s, float shift)
        : request(r), tags(t), sink(s), codecShiftLu(shift)
    {
    }

    ~Encoding()
    {
        swr_free(&resampler);
        av_audio_fifo_free(fifo);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);

        if (format != nullptr)
        {
            freeContext(format->pb);
            avformat_free_context(format);
        }
    }

    // The bit rate the encoder settled on (it may lower one its format cannot
    // carry at this rate), kbit/s; 0 for FLAC.
    int bitrateKbps() const noexcept
    {
        return encoder != nullptr && request.format != DeliveryFormat::flac ? (int) (encoder->bit_rate / 1000) : 0;
    }

    bool run(juce::AudioFormatReader& wav, float gainDb, const Delivery::Progress& progress,
             const std::atomic<bool>& cancel, juce::String& error)
    {
        if (! open(wav, gainDb, error))
            return false;

        const int channels = (int) wav.numChannels;
        juce::AudioBuffer<float> block(channels, kBlock);
        const auto gain = juce::Decibels::decibelsToGain(gainDb, -1000.0f);

        for (juce::int64 pos = 0; pos < wav.lengthInSamples; pos += kBlock)
        {
            if (cancel.load())
                return fail(error, "Cancelled");

            const auto n = (int) std::min<juce::int64>(kBlock, wav.lengthInSamples - pos);

            if (! wav.read(&block, 0, n, pos, true, true))
                return fail(error, "The render could not be read back");

            if (gain != 1.0f)
                block.applyGain(0, n, gain);

            if (! convert(block.getArrayOfReadPointers(), n, error) || ! encodeFrames(false, error))
                return false;

            if (progress)
                progress((double) (pos + n) / (double) std::max<juce::int64>(1, wav.lengthInSamples));
        }

        // The resampler's last samples, the encoder's last frame and its delay.
        if (! convert(nullptr, 0, error) || ! encodeFrames(true, error) || ! send(nullptr, error))
            return false;

        const auto written = av_write_trailer(format);

        if (written < 0 || sink.failed)
            return fail(error, written, "Could not finish the file");

        avio_flush(format->pb);
        return ! sink.failed || fail(error, AVERROR(ENOSPC), "Write failed");
    }

private:
    bool fail(juce::String& error, const juce::String& message)
    {
        error = message;
        return false;
    }

    bool fail(juce::String& error, int code, const juce::String& what)
    {
        error = sink.failed ? juce::String("Write failed (disk full?)") : what + " (" + averror(code) + ")";
        return false;
    }

    bool open(juce::AudioFormatReader& wav, float gainDb, juce::String& error)
    {
        const int sourceRate = (int) std::lround(wav.sampleRate);
        return openEncoder((int) wav.numChannels, Delivery::deliveredRate(request.format, sourceRate), error)
               && openFile(gainDb, error) && openResampler(sourceRate, error);
    }

    bool openEncoder(int channels, int rate, juce::String& error)
    {
        const auto names = codecFor(request.format);
        const auto* codec = avcodec_find_encoder_by_name(names.encoder);

        if (codec == nullptr)
            return fail(error, juce::String("This system's FFmpeg has no ") + names.encoder + " encoder");

        encoder = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        packet = av_packet_alloc();

        if (encoder == nullptr || frame == nullptr || packet == nullptr
            || avformat_alloc_output_context2(&format, nullptr, names.muxer, nullptr) < 0)
            return fail(error, "Out of memory");

        // Planar float, or for FLAC 32-bit integers of which it keeps the top 24.
        const bool flac = request.format == DeliveryFormat::flac;
        const auto wanted = flac ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_FLTP;
        auto takes = [codec](AVSampleFormat f) {
            for (auto* p = codec->sample_fmts; p != nullptr && *p != AV_SAMPLE_FMT_NONE; ++p)
                if (*p == f)
                    return true;
            return false;
        };

        if (codec->sample_fmts == nullptr || takes(wanted))
            encoder->sample_fmt = wanted;
        else
            encoder->sample_fmt = ! flac && takes(AV_SAMPLE_FMT_FLT) ? AV_SAMPLE_FMT_FLT : codec->sample_fmts[0];

        encoder->sample_rate = rate;
        encoder->time_base = { 1, rate };
        av_channel_layout_default(&encoder->ch_layout, channels);

        if (flac)
            encoder->bits_per_raw_sample = 24;
        else if (request.format == DeliveryFormat::mp3)
            encoder->bit_rate = (int64_t) mp3Kbps(deliveryBitrateKbps(request.format, request.bitrateKbps, channels), rate) * 1000;
        else
            encoder->bit_rate = (int64_t) deliveryBitrateKbps(request.format, request.bitrateKbps, channels) * 1000;

        if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0)
            encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

        AVDictionary* codecOptions = nullptr;
        if (request.format == DeliveryFormat::opus)
            av_dict_set(&codecOptions, "application", "audio", 0);

        const auto opened = avcodec_open2(encoder, codec, &codecOptions);
        av_dict_free(&codecOptions);

        if (opened < 0)
            return fail(error, opened, "The encoder refused these settings");

        frameSize = encoder->frame_size > 0 ? encoder->frame_size : 4096;
        fifo = av_audio_fifo_alloc(encoder->sample_fmt, channels, frameSize * 2);
        return fifo != nullptr || fail(error, "Out of memory");
    }

    // The container: the audio stream, the tags, the cover, its header.
    bool openFile(float gainDb, juce::String& error)
    {
        auto* stream = avformat_new_stream(format, nullptr);

        if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, encoder) < 0)
            return fail(error, "Out of memory");

        stream->time_base = encoder->time_base;
        addTags(stream, gainDb);

        AVStream* cover = nullptr;
        if (! tags.cover.data.isEmpty() && request.format != DeliveryFormat::opus)
        {
            cover = avformat_new_stream(format, nullptr);
            if (cover == nullptr)
                return fail(error, "Out of memory");

            cover->disposition = AV_DISPOSITION_ATTACHED_PIC;
            cover->time_base = { 1, 90000 };
            cover->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
            cover->codecpar->codec_id = tags.cover.png ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG;
            cover->codecpar->width = tags.cover.width;
            cover->codecpar->height = tags.cover.height;
        }

        format->pb = makeContext(&sink, true, nullptr, FileSink::write, FileSink::seek);
        if (format->pb == nullptr)
            return fail(error, "Out of memory");

        // Bit-exact: the same file from the same render, no library versions in it.
        format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_BITEXACT;
        format->opaque = &sink;
        format->io_open = openView;
        format->io_close2 = closeView;

        AVDictionary* muxOptions = nullptr;
        if (request.format == DeliveryFormat::mp3)
            av_dict_set(&muxOptions, "id3v2_version", "3", 0);  // what podcast players read most widely
        if (request.format == DeliveryFormat::m4a)
        {
            av_dict_set(&muxOptions, "movflags", "+faststart", 0);  // the index first: playable while it loads
            av_dict_set(&muxOptions, "brand", "M4A ", 0);
        }

        auto initialised = avformat_init_output(format, &muxOptions);
        av_dict_free(&muxOptions);

        if (initialised < 0)
            return fail(error, initialised, "The file could not be started");

        // (The MP4 writer names the tool under a name of its own.)
        av_dict_set(&format->metadata, request.format == DeliveryFormat::m4a ? "encoding_tool" : "encoder",
                    "LARIMO " LARIMO_VERSION, 0);

        if (const auto header = avformat_write_header(format, nullptr); header < 0 || sink.failed)
            return fail(error, header, "The file could not be started");

        return cover == nullptr || writeCover(*cover, error);
    }

    bool writeCover(const AVStream& cover, juce::String& error)
    {
        AVPacket* picture = av_packet_alloc();
        const bool ok = picture != nullptr && av_new_packet(picture, (int) tags.cover.data.getSize()) == 0;

        if (ok)
        {
            std::memcpy(picture->data, tags.cover.data.getData(), tags.cover.data.getSize());
            picture->stream_index = cover.index;
            picture->flags |= AV_PKT_FLAG_KEY;
            picture->pts = picture->dts = 0;
        }

        const auto written = ok ? av_write_frame(format, picture) : AVERROR(ENOMEM);
        av_packet_free(&picture);
        return written >= 0 || fail(error, written, "The cover could not be written");
    }

    // Planar float at the render's rate in, the encoder's format and rate out.
    bool openResampler(int sourceRate, juce::String& error)
    {
        AVChannelLayout layout {};
        av_channel_layout_default(&layout, encoder->ch_layout.nb_channels);
        const auto made = swr_alloc_set_opts2(&resampler, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate,
                                              &layout, AV_SAMPLE_FMT_FLTP, sourceRate, 0, nullptr);
        av_channel_layout_uninit(&layout);

        if (made < 0 || resampler == nullptr)
            return fail(error, "Out of memory");

        if (encoder->sample_rate != sourceRate)
        {
            // A long windowed sinc: flat to 0.97 of the lower Nyquist rate and
            // images far under the signal.
            av_opt_set_int(resampler, "filter_size", 64, 0);
            av_opt_set_int(resampler, "phase_shift", 10, 0);
            av_opt_set_double(resampler, "cutoff", 0.97, 0);
            av_opt_set_int(resampler, "dither_method", 0, 0);
        }

        return swr_init(resampler) >= 0 || fail(error, "The resampler could not be set up");
    }

    // The tags of the delivered file: the source's, the tool's own, and a
    // loudness tag where the format has one.
    void addTags(AVStream* stream, float gainDb)
    {
        // Ogg carries its comments with the stream, the others with the file.
        auto** dict = request.format == DeliveryFormat::opus ? &stream->metadata : &format->metadata;

        for (const auto& t : tags.tags)
            if (! SourceTags::isBroadcastKey(t.key))
                av_dict_set(dict, t.key.toRawUTF8(), t.value.toRawUTF8(), 0);

        if (request.format == DeliveryFormat::opus)
        {
            av_dict_set(dict, "encoder", "LARIMO " LARIMO_VERSION, 0);

            if (! tags.cover.data.isEmpty())
                av_dict_set(dict, "METADATA_BLOCK_PICTURE", pictureBlock(tags.cover).toRawUTF8(), 0);
        }

        if (std::isfinite(request.renderLufs))
        {
            const auto lufs = request.renderLufs + gainDb + codecShiftLu;

            // Opus: gain in 1/256 dB to -23 LUFS (RFC 7845); ReplayGain 2: dB to -18 LUFS.
            if (request.format == DeliveryFormat::opus)
                av_dict_set(dict, "R128_TRACK_GAIN",
                            juce::String(juce::jlimit(-32768, 32767, (int) std::lround(256.0f * (-23.0f - lufs)))).toRawUTF8(), 0);
            else if (request.format == DeliveryFormat::mp3 || request.format == DeliveryFormat::flac)
                av_dict_set(dict, "REPLAYGAIN_TRACK_GAIN", (juce::String(-18.0f - lufs, 2) + " dB").toRawUTF8(), 0);
        }

        if (tags.chapters.empty())
            return;

        // FFmpeg's FLAC writer leaves chapters out: FLAC carries them as
        // the comments that Ogg uses (CHAPTER001=00:00:05.000,
        // CHAPTER001NAME=...).
        if (request.format == DeliveryFormat::flac)
            for (size_t i = 0; i < tags.chapters.size() && i < 999; ++i)
            {
                const auto& c = tags.chapters[i];
                const auto ms = av_rescale_q(c.start, { c.num, c.den }, { 1, 1000 });
                const auto key = "CHAPTER" + juce::String((int) i + 1).paddedLeft('0', 3);
                const auto time = juce::String::formatted("%02d:%02d:%02d.%03d", (int) (ms / 3600000), (int) (ms / 60000 % 60),
                                                          (int) (ms / 1000 % 60), (int) (ms % 1000));
                av_dict_set(dict, key.toRawUTF8(), time.toRawUTF8(), 0);

                if (c.title.isNotEmpty())
                    av_dict_set(dict, (key + "NAME").toRawUTF8(), c.title.toRawUTF8(), 0);
            }

        format->chapters = static_cast<AVChapter**>(av_calloc(tags.chapters.size(), sizeof(AVChapter*)));

        for (size_t i = 0; format->chapters != nullptr && i < tags.chapters.size(); ++i)
        {
            auto* c = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
            if (c == nullptr)
                break;

            const auto& from = tags.chapters[i];
            c->id = (int64_t) i;
            c->time_base = { from.num, from.den };
            c->start = from.start;
            c->end = from.end;
            if (from.title.isNotEmpty())
                av_dict_set(&c->metadata, "title", from.title.toRawUTF8(), 0);

            format->chapters[format->nb_chapters++] = c;
        }
    }

    // Resamples and converts n samples (nullptr: flushes the resampler) into the FIFO.
    bool convert(const float* const* in, int n, juce::String& error)
    {
        const int room = swr_get_out_samples(resampler, n);
        if (room <= 0)
            return true;

        if (av_audio_fifo_realloc(fifo, av_audio_fifo_size(fifo) + room) < 0)
            return fail(error, "Out of memory");

        uint8_t** out = nullptr;
        if (av_samples_alloc_array_and_samples(&out, nullptr, encoder->ch_layout.nb_channels, room, encoder->sample_fmt, 0) < 0)
            return fail(error, "Out of memory");

        const auto made = swr_convert(resampler, out, room, const_cast<const uint8_t**>(reinterpret_cast<const uint8_t* const*>(in)), n);
        const bool ok = made >= 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(out), made) == made;

        av_freep(&out[0]);
        av_freep(&out);
        return ok || fail(error, "The audio could not be converted for the encoder");
    }

    // Encodes whole frames from the FIFO; at the end also the last, shorter one.
    bool encodeFrames(bool last, juce::String& error)
    {
        while (av_audio_fifo_size(fifo) >= frameSize || (last && av_audio_fifo_size(fifo) > 0))
        {
            const int n = std::min(frameSize, av_audio_fifo_size(fifo));

            av_frame_unref(frame);
            frame->nb_samples = n;
            frame->format = encoder->sample_fmt;
            frame->sample_rate = encoder->sample_rate;

            if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0 || av_frame_get_buffer(frame, 0) < 0
                || av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), n) != n)
                return fail(error, "Out of memory");

            frame->pts = samplesSent;
            samplesSent += n;

            if (! send(frame, error))
                return false;
        }

        return true;
    }

    // Sends a frame (nullptr: the end) and writes what the encoder gives back.
    bool send(AVFrame* f, juce::String& error)
    {
        if (const auto sent = avcodec_send_frame(encoder, f); sent < 0)
            return fail(error, sent, "The encoder failed");

        for (;;)
        {
            const auto received = avcodec_receive_packet(encoder, packet);

            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return true;
            if (received < 0)
                return fail(error, received, "The encoder failed");

            av_packet_rescale_ts(packet, encoder->time_base, format->streams[0]->time_base);
            packet->stream_index = 0;

            if (const auto written = av_write_frame(format, packet); written < 0 || sink.failed)
            {
                av_packet_unref(packet);
                return fail(error, written, "Write failed");
            }
        }
    }

    const DeliveryRequest& request;
    const SourceTags& tags;
    FileSink& sink;
    const float codecShiftLu;  // what an earlier encoding added to the loudness

    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int frameSize = 0;
    int64_t samplesSent = 0;
};

// Decodes the delivered file as a player will and measures it.
bool measure(const juce::File& path, const std::atomic<bool>& cancel, const Delivery::Progress& progress, DeliveryReport& report)
{
    auto reader = FFmpegReader::open(path);

    if (reader == nullptr)
        return false;

    const int channels = (int) reader->numChannels;
    juce::AudioBuffer<float> block(channels, kBlock);
    TruePeakMeter truePeak(channels, reader->sampleRate, TruePeakMeter::Filters::both);
    LoudnessMeter loudness(channels, reader->sampleRate);
    juce::int64 length = 0;

    for (;;)
    {
        if (cancel.load())
            return false;

        const auto n = reader->decodeNext(block.getArrayOfWritePointers(), channels, kBlock);

        if (n <= 0)
            break;

        truePeak.add(block.getArrayOfReadPointers(), n);
        loudness.add(block.getArrayOfReadPointers(), n);
        length += n;

        if (progress)
            progress(reader->fileFraction());
    }

    if (reader->readFailed())
        return false;

    report.sampleRate = reader->sampleRate;
    report.length = length;
    report.loudnessLufs = (float) loudness.integratedLufs();
    report.truePeakDb = truePeak.peak() > 0.0f ? 20.0f * std::log10(truePeak.peak()) : -INFINITY;
    return true;
}

} // namespace

juce::String Delivery::unsupported(DeliveryFormat format, int numChannels)
{
    const auto& f = formatInfo(format);

    if (f.lossy && numChannels > 2)
        return juce::String(f.label) + " results hold one or two channels; this recording has " + juce::String(numChannels)
               + " (choose flac or wav)";

    if (format == DeliveryFormat::flac && numChannels > 8)
        return "FLAC results hold up to eight channels; this recording has " + juce::String(numChannels) + " (choose wav)";

    return {};
}

int Delivery::deliveredRate(DeliveryFormat format, int sourceRate)
{
    if (format == DeliveryFormat::opus)
        return 48000;

    const auto* codec = avcodec_find_encoder_by_name(codecFor(format).encoder);

    if (codec == nullptr || codec->supported_samplerates == nullptr)
        return sourceRate;

    int below = 0, lowest = 0;

    for (const int* r = codec->supported_samplerates; *r != 0; ++r)
    {
        if (*r == sourceRate)
            return sourceRate;
        if (*r < sourceRate)
            below = std::max(below, *r);
        lowest = lowest == 0 ? *r : std::min(lowest, *r);
    }

    return below > 0 ? below : lowest;
}

float Delivery::encodingHeadroomDb(DeliveryFormat format)
{
    switch (format)
    {
        // Measured on speech renders at the default bit rates: LAME leaves
        // the peaks from 0.5 dB lower to 0.5 dB higher, FFmpeg's AAC up to
        // 0.5 dB higher, libopus up to 0.8 dB.
        case DeliveryFormat::mp3: return 0.5f;
        case DeliveryFormat::m4a: return 0.7f;
        case DeliveryFormat::opus: return 1.0f;
        case DeliveryFormat::flac:
        case DeliveryFormat::wav: break;
    }

    return 0.0f;
}

bool Delivery::encode(const juce::File& wav, int fd, const juce::File& path, const SourceTags& tags,
                      const DeliveryRequest& request, const Progress& progress, const std::atomic<bool>& cancel,
                      DeliveryReport& report, juce::String& error)
{
    av_log_set_level(AV_LOG_QUIET);

    juce::WavAudioFormat wavFormat;
    std::unique_ptr<juce::AudioFormatReader> reader(wavFormat.createReaderFor(new juce::FileInputStream(wav), true));

    if (reader == nullptr)
    {
        error = "The render could not be read back";
        return false;
    }

    if (const auto why = unsupported(request.format, (int) reader->numChannels); why.isNotEmpty())
    {
        error = why;
        return false;
    }

    report = {};
    float codecShiftLu = 0.0f;
    float overAtDb = INFINITY;  // the lowest gain that was over the ceiling
    float gainDb = 0.0f;

    for (int attempt = 0; attempt < kMaxEncodings; ++attempt)
    {
        // Each encoding's progress: three quarters encoding, one measuring.
        // The first takes 80 % of the way, each further one 80 % of what is left.
        const double from = 1.0 - std::pow(0.2, attempt), to = 1.0 - std::pow(0.2, attempt + 1);
        auto part = [&](double a, double b) {
            return [&, a, b](double done) {
                if (progress)
                    progress(from + (to - from) * (a + (b - a) * done));
            };
        };

        FileSink sink { fd };

        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        {
            error = "Write failed (disk full?)";
            return false;
        }

        {
            Encoding encoding(request, tags, sink, codecShiftLu);

            if (! encoding.run(*reader, gainDb, part(0.0, 0.75), cancel, error))
                return false;

            report.bitrateKbps = encoding.bitrateKbps();
        }

        report.encodings = attempt + 1;
        report.gainDb = gainDb;

        if (! measure(path, cancel, part(0.75, 1.0), report))
        {
            error = cancel.load() ? juce::String("Cancelled") : juce::String("The encoded file could not be decoded");
            return false;
        }

        // Over the ceiling: down by what it was over. Else, short of or
        // beyond a loudness target: by what it missed, up only as far as
        // the peaks have room.
        const auto over = report.truePeakDb - request.ceilingDb;
        const auto miss = request.targetLufs - report.loudnessLufs;
        float change = 0.0f;

        if (over > 0.0f)
        {
            change = -(over + kCorrectionMarginDb * (float) (attempt + 1));
            overAtDb = std::min(overAtDb, gainDb);
        }
        else if (std::abs(miss) > kDeliveredLoudnessToleranceLu)
        {
            // Never back up to a gain that was over already.
            change = std::min({ miss, -over - kCorrectionMarginDb, overAtDb - 2.0f * kCorrectionMarginDb - gainDb });
        }

        if (over <= 0.0f && (std::abs(change) < kCorrectionMarginDb || attempt + 1 == kMaxEncodings))
            return true;

        // What the encoder itself added to the loudness, for the next encoding's tags.
        codecShiftLu = report.loudnessLufs - (request.renderLufs + gainDb);
        gainDb += change;
    }

    error = "The encoded file stays over the true-peak ceiling";
    return false;
}

bool Delivery::encodeTo(const juce::File& wav, const juce::File& target, const SourceTags& tags,
                        const DeliveryRequest& request, const Progress& progress, const std::atomic<bool>& cancel,
                        DeliveryReport& report, juce::String& error)
{
    PendingFile file;

    if (target.isDirectory() || (target.exists() && ! OutputFile::canReplace(target)) || ! file.create(target))
    {
        error = "Could not save " + target.getFullPathName() + " (disk full or no write access?)";
        return false;
    }

    if (! encode(wav, file.fd, file.path(), tags, request, progress, cancel, report, error))
        return false;

    if (! file.moveOnto(target))
    {
        error = "Could not save " + target.getFullPathName() + " (disk full or no write access?)";
        return false;
    }

    return true;
}

} // namespace larimo
