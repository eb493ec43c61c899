// FFmpeg's encoders and muxers for the delivery formats: one encoding of a
// render into its file.

#include "engine/io/Encoder.h"

#include "engine/io/AacFrames.h"
#include "engine/io/ChannelLayout.h"
#include "engine/io/DeliveryTags.h"
#include "engine/io/Mp3Frames.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace larimo
{
namespace
{

constexpr int kBlock = 8192;  // samples read from the render at a time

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

} // namespace

// One encoding of the render into the output file.
class Encoder::Encoding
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

    bool open(int numChannels, int sampleRate, float gainDb, juce::String& error)
    {
        gain = juce::Decibels::decibelsToGain(gainDb, -1000.0f);
        sourceRate = sampleRate;
        return openEncoder(numChannels, encoderRate(request.format, sampleRate), error) && openFile(gainDb, error)
               && openResampler(sampleRate, error);
    }

    bool add(const float* const* channels, int numSamples, juce::String& error)
    {
        if (gain != 1.0f)
        {
            const int numChannels = encoder->ch_layout.nb_channels;
            scaled.setSize(numChannels, numSamples, false, false, true);

            for (int ch = 0; ch < numChannels; ++ch)
                juce::FloatVectorOperations::multiply(scaled.getWritePointer(ch), channels[ch], gain, numSamples);

            channels = scaled.getArrayOfReadPointers();
        }

        return convert(channels, numSamples, error) && encodeFrames(false, error);
    }

    bool finish(juce::String& error)
    {
        // The resampler's last samples, the encoder's last frame and its delay.
        if (! convert(nullptr, 0, error) || ! encodeFrames(true, error) || ! send(nullptr, error))
            return false;

        return writeTrailer(error);
    }

    bool encode(EncoderSource& source, juce::int64 expectedLength, const Delivery::Progress& progress, juce::String& error)
    {
        if ((request.format == DeliveryFormat::mp3 || request.format == DeliveryFormat::m4a)
            && encoder->sample_rate == sourceRate && encoder->frame_size > 0 && encoder->ch_layout.nb_channels <= 2)
            return encodePieces(source, expectedLength, progress, error);

        const int channels = encoder->ch_layout.nb_channels;
        juce::AudioBuffer<float> block(channels, kBlock);

        for (juce::int64 done = 0;;)
        {
            const auto there = source.reach(done + kBlock);
            if (there < 0)
                return fail(error, "Cancelled");
            if (there <= done)
                break;

            const auto n = (int) (there - done);
            if (! source.read(done, n, block.getArrayOfWritePointers()))
                return fail(error, "The render could not be read back");
            if (! add(block.getArrayOfReadPointers(), n, error))
                return false;

            done += n;
            if (progress && expectedLength > 0)
                progress(std::min(1.0, (double) done / (double) expectedLength));
        }

        return finish(error);
    }

private:
    bool writeTrailer(juce::String& error)
    {
        const auto written = av_write_trailer(format);

        if (written < 0 || sink.failed)
            return fail(error, written, "Could not finish the file");

        avio_flush(format->pb);
        return ! sink.failed || fail(error, AVERROR(ENOSPC), "Write failed");
    }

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

    bool openEncoder(int channels, int rate, juce::String& error)
    {
        frame = av_frame_alloc();
        packet = av_packet_alloc();

        if (frame == nullptr || packet == nullptr
            || avformat_alloc_output_context2(&format, nullptr, codecFor(request.format).muxer, nullptr) < 0)
            return fail(error, "Out of memory");

        if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0)
            globalHeader = true;

        encoder = openCodec(channels, rate, error);
        if (encoder == nullptr)
            return false;

        frameSize = encoder->frame_size > 0 ? encoder->frame_size : 4096;
        fifo = av_audio_fifo_alloc(encoder->sample_fmt, channels, frameSize * 2);
        return fifo != nullptr || fail(error, "Out of memory");
    }

    // An encoder for the request, opened (nullptr with `error` set on a
    // failure): the file's own, and those of the pieces of an MP3 or AAC
    // encoding.
    AVCodecContext* openCodec(int channels, int rate, juce::String& error) const
    {
        const auto names = codecFor(request.format);
        const auto* codec = avcodec_find_encoder_by_name(names.encoder);

        if (codec == nullptr)
        {
            error = juce::String("This system's FFmpeg has no ") + names.encoder + " encoder";
            return nullptr;
        }

        auto* context = avcodec_alloc_context3(codec);
        if (context == nullptr)
        {
            error = "Out of memory";
            return nullptr;
        }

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
            context->sample_fmt = wanted;
        else
            context->sample_fmt = ! flac && takes(AV_SAMPLE_FMT_FLT) ? AV_SAMPLE_FMT_FLT : codec->sample_fmts[0];

        context->sample_rate = rate;
        context->time_base = { 1, rate };
        setLayout(context->ch_layout, channels);

        if (flac)
            context->bits_per_raw_sample = 24;
        else if (request.format == DeliveryFormat::mp3)
            context->bit_rate = (int64_t) mp3Kbps(deliveryBitrateKbps(request.format, request.bitrateKbps, channels), rate) * 1000;
        else
            context->bit_rate = (int64_t) deliveryBitrateKbps(request.format, request.bitrateKbps, channels) * 1000;

        if (globalHeader)
            context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

        AVDictionary* codecOptions = nullptr;
        if (request.format == DeliveryFormat::opus)
            av_dict_set(&codecOptions, "application", "audio", 0);

        // FFmpeg's AAC encoder: from 96 kbit/s its fast search comes closer
        // to the render than its default two-loop search, in a third to a half
        // of the time (larimo_bench codecs, frequency-weighted segmental SNR
        // on four speech renders: 0.1 to 4.9 dB higher at 96-192 kbit/s);
        // under 96 the two-loop search, made for low rates, stays.
        if (request.format == DeliveryFormat::m4a && context->bit_rate >= 96000)
            av_dict_set(&codecOptions, "aac_coder", "fast", 0);

        const auto opened = avcodec_open2(context, codec, &codecOptions);
        av_dict_free(&codecOptions);

        if (opened < 0)
        {
            error = juce::String("The encoder refused these settings (") + averror(opened) + ")";
            avcodec_free_context(&context);
        }

        return context;
    }

    // The source's speakers for the channels (ChannelLayout.h), or FFmpeg's
    // default layout where there is no mask for them.
    void setLayout(AVChannelLayout& layout, int channels) const
    {
        if (const auto mask = resultChannelMask(tags.channelMask, channels); mask != 0)
            av_channel_layout_from_mask(&layout, mask);
        else
            av_channel_layout_default(&layout, channels);
    }

    // The container: the audio stream, the tags, the cover, its header.
    bool openFile(float gainDb, juce::String& error)
    {
        auto* stream = avformat_new_stream(format, nullptr);

        if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, encoder) < 0)
            return fail(error, "Out of memory");

        stream->time_base = encoder->time_base;
        addDeliveryTags(format, stream, request.format, tags,
                        std::isfinite(request.renderLufs) ? request.renderLufs + gainDb + codecShiftLu : NAN);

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
        setLayout(layout, encoder->ch_layout.nb_channels);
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

    // --- MP3 and AAC in pieces --------------------------------------------------
    // LAME and FFmpeg's AAC encoder run on one thread; an MP3 or AAC encoding
    // is made of pieces of mp3PieceSamples() or aacPieceSamples() encoded at
    // once, each by an encoder of its own, joined into one stream. Every
    // encoder delays its input alike, so a piece started on a frame boundary
    // of the whole encoding's timeline makes that encoding's frames from
    // there on. Piece k (k > 0) starts warmUpFrames() before its frame k * L,
    // so that its psychoacoustics and bit reservoir (or rate control) have
    // settled there; the piece before it goes on kJoinFrames +
    // kLookAheadFrames beyond, then ends. The join takes the first frame of
    // kJoinFrames from k * L where the frames before it have room for what
    // the later frame reaches back into the reservoir (and both sides use
    // long blocks), or for AAC, whose frames keep to their own bytes, where
    // both sides use long windows alike (joinAac()); where none has, the two
    // pieces are encoded again as one. The pieces depend on the length only,
    // so the file is the same on any machine.
    static constexpr int kWarmUpFrames = 24;
    // FFmpeg's AAC encoder settles more slowly: 24 frames in, a piece still
    // laid down up to 15 dB more noise in a frame than one encoding of the
    // whole (64 kbit/s mono speech, some 30 frames in); 192 frames in, it is
    // within that encoding's noise, and at 128 kbit/s mostly its very bits.
    static constexpr int kAacWarmUpFrames = 192;
    int warmUpFrames() const { return request.format == DeliveryFormat::m4a ? kAacWarmUpFrames : kWarmUpFrames; }
    static constexpr int kJoinFrames = 24;  // as mp3PieceSamples and aacPieceSamples say
    static constexpr int kLookAheadFrames = 4;
    static constexpr int kWorkersFollowingARender = 6;

    // The frames of an encoding, one after the other in one block (a packet
    // each would take about as much again).
    struct Frames
    {
        std::vector<uint8_t> bytes;
        std::vector<size_t> starts { 0 };  // each frame's first byte, and the end of the last
        // The first and the last packet's properties, without their data:
        // what the encoder says of its delay and of the padding at the end.
        AVPacket* opening = nullptr;
        AVPacket* ending = nullptr;

        Frames() = default;
        Frames(Frames&& other) noexcept { *this = std::move(other); }
        Frames& operator=(Frames&& other) noexcept
        {
            bytes = std::move(other.bytes);
            starts = std::move(other.starts);
            std::swap(opening, other.opening);
            std::swap(ending, other.ending);
            return *this;
        }
        ~Frames()
        {
            av_packet_free(&opening);
            av_packet_free(&ending);
        }

        size_t size() const noexcept { return starts.empty() ? 0 : starts.size() - 1; }
        Mp3Bytes frame(size_t i) noexcept { return { bytes.data() + starts[i], (int) (starts[i + 1] - starts[i]) }; }
    };

    struct Piece
    {
        enum State { waiting, done, absent, failed } state = waiting;
        juce::int64 from = 0;  // its first sample
        Frames frames;
    };

    juce::int64 pieceFrames() const
    {
        const auto samples = request.format == DeliveryFormat::m4a ? aacPieceSamples(encoder->sample_rate)
                                                                   : mp3PieceSamples(encoder->sample_rate);
        return samples / encoder->frame_size;
    }

    // The first sample of piece k.
    juce::int64 pieceStart(int k) const
    {
        return k == 0 ? 0 : ((juce::int64) k * pieceFrames() - warmUpFrames()) * encoder->frame_size;
    }

    // Piece k (k > 0) is there when the samples reach this far; the piece
    // before it ends here.
    juce::int64 pieceNeeds(int k) const
    {
        return ((juce::int64) k * pieceFrames() + kJoinFrames + kLookAheadFrames) * encoder->frame_size;
    }

    // Encodes from sample `from` to the end of piece k (the source's end if
    // it is the last): the frames, the first at frame from / frame size.
    bool encodeRange(EncoderSource& source, juce::int64 from, int k, Frames& frames, juce::String& error) const
    {
        AVCodecContext* codec = openCodec(encoder->ch_layout.nb_channels, encoder->sample_rate, error);
        AVFrame* f = av_frame_alloc();
        AVPacket* received = av_packet_alloc();
        const int channels = encoder->ch_layout.nb_channels;
        const int size = encoder->frame_size;
        juce::AudioBuffer<float> block(channels, kBlock + size);
        int queued = 0;  // samples at the front of `block` waiting for a whole frame
        juce::int64 pos = from, pts = from;
        const auto end = pieceNeeds(k + 1);
        bool last = false, ok = codec != nullptr && f != nullptr && received != nullptr;

        if (ok == false && error.isEmpty())
            error = "Out of memory";

        // Sends `n` samples of `block` from `offset` (none: the end), keeps what comes back.
        const auto sendFrame = [&](int offset, int n) {
            if (n > 0)
            {
                av_frame_unref(f);
                f->nb_samples = n;
                f->format = codec->sample_fmt;
                f->sample_rate = codec->sample_rate;
                if (av_channel_layout_copy(&f->ch_layout, &codec->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0)
                    return false;
                for (int ch = 0; ch < channels; ++ch)
                    std::memcpy(f->data[ch], block.getReadPointer(ch, offset), sizeof(float) * (size_t) n);
                f->pts = pts;
                pts += n;
            }

            if (avcodec_send_frame(codec, n > 0 ? f : nullptr) < 0)
                return false;

            for (;;)
            {
                const auto got = avcodec_receive_packet(codec, received);
                if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                    return true;
                if (got < 0)
                    return false;
                frames.bytes.insert(frames.bytes.end(), received->data, received->data + received->size);
                frames.starts.push_back(frames.bytes.size());
                auto*& props = frames.opening == nullptr ? frames.opening : frames.ending;
                if (props == nullptr)
                    props = av_packet_alloc();
                av_packet_unref(props);
                const bool kept = props != nullptr && av_packet_copy_props(props, received) == 0;
                av_packet_unref(received);
                if (! kept)
                    return false;
            }
        };

        while (ok)
        {
            if (! last && pos >= end)
            {
                const auto there = source.reach(pieceNeeds(k + 1));
                if (there < 0)
                {
                    error = "Cancelled";
                    ok = false;
                    break;
                }
                if (there >= pieceNeeds(k + 1))
                    break;  // the next piece goes on from here
                last = true;
            }

            const auto want = last ? pos + kBlock : std::min(end, pos + kBlock);
            const auto there = source.reach(want);
            if (there < 0)
            {
                error = "Cancelled";
                ok = false;
                break;
            }
            if (there < want)
                last = true;  // the source ends here
            if (there <= pos)
                break;

            const auto n = (int) (there - pos);
            float* at[2] = { block.getWritePointer(0, queued), block.getWritePointer(channels - 1, queued) };
            if (! source.read(pos, n, at))
            {
                error = "The render could not be read back";
                ok = false;
                break;
            }
            if (gain != 1.0f)
                for (int ch = 0; ch < channels; ++ch)
                    juce::FloatVectorOperations::multiply(at[ch], gain, n);

            pos += n;
            queued += n;

            int sent = 0;
            for (; ok && queued - sent >= size; sent += size)
                ok = sendFrame(sent, size);
            if (! ok)
                break;

            // What is left of a frame, to the front.
            queued -= sent;
            if (queued > 0 && sent > 0)
                for (int ch = 0; ch < channels; ++ch)
                    std::memmove(block.getWritePointer(ch), block.getReadPointer(ch, sent), sizeof(float) * (size_t) queued);
        }

        if (ok && last && queued > 0)
            ok = sendFrame(0, queued);
        if (ok)
            ok = sendFrame(0, 0);
        if (! ok && error.isEmpty())
            error = "The encoder failed";

        av_packet_free(&received);
        av_frame_free(&f);
        avcodec_free_context(&codec);
        return ok;
    }

    // Writes frame `i` of `frames` as frame `index` of the stream: the
    // encoder's delay goes with the first, the padding at the end with the
    // last of the last piece (`last`).
    bool writeFrame(Frames& frames, size_t i, juce::int64 index, bool last, juce::String& error)
    {
        const auto bytes = frames.frame(i);
        if (av_new_packet(packet, bytes.size) < 0)
            return fail(error, "Out of memory");
        std::memcpy(packet->data, bytes.data, (size_t) bytes.size);
        packet->duration = encoder->frame_size;

        auto* props = last ? (frames.ending != nullptr ? frames.ending : frames.opening)
                      : index == 0 && i == 0 ? frames.opening
                                             : nullptr;
        if (props != nullptr && av_packet_copy_props(packet, props) < 0)
        {
            av_packet_unref(packet);
            return fail(error, "Out of memory");
        }
        // Every frame stands on its own as the encoder marked its first (else
        // the MP4 muxer would list the few that do as the only ones to start
        // playing from).
        if (frames.opening != nullptr)
            packet->flags |= frames.opening->flags & AV_PKT_FLAG_KEY;

        packet->pts = packet->dts = index * encoder->frame_size - encoder->initial_padding;
        av_packet_rescale_ts(packet, encoder->time_base, format->streams[0]->time_base);
        packet->stream_index = 0;

        const auto written = av_write_frame(format, packet);
        av_packet_unref(packet);
        return (written >= 0 && ! sink.failed) || fail(error, written, "Write failed");
    }

    bool encodePieces(EncoderSource& source, juce::int64 expectedLength, const Delivery::Progress& progress, juce::String& error)
    {
        const int size = encoder->frame_size;
        const auto frames = pieceFrames();

        std::mutex lock;
        std::condition_variable changed;
        std::map<int, Piece> pieces;
        int claimed = 0, joined = 0;
        bool stop = false;
        juce::String failure;

        // A thread a core; following a render, six keep up with it (more
        // only cost memory, about 1.5 MB each).
        int workers = (int) std::max(1u, std::thread::hardware_concurrency());
        if (expectedLength <= 0)
            workers = std::min(workers, kWorkersFollowingARender);
        else
        {
            int count = 1;
            while (pieceNeeds(count) <= expectedLength)
                ++count;
            workers = std::min(workers, count);
        }

        const auto work = [&] {
            for (;;)
            {
                int k = 0;
                {
                    std::unique_lock<std::mutex> guard(lock);
                    changed.wait(guard, [&] { return stop || claimed < joined + 2 * workers; });
                    if (stop)
                        return;
                    k = claimed++;
                    pieces[k].from = pieceStart(k);
                }

                Piece::State state = Piece::done;
                Frames made;
                juce::String why;

                if (k > 0)
                {
                    const auto there = source.reach(pieceNeeds(k));
                    state = there < 0 ? Piece::failed : there < pieceNeeds(k) ? Piece::absent : Piece::done;
                    if (there < 0)
                        why = "Cancelled";
                }

                if (state == Piece::done && ! encodeRange(source, pieceStart(k), k, made, why))
                    state = Piece::failed;

                const std::lock_guard<std::mutex> guard(lock);
                auto& piece = pieces[k];
                piece.state = state;
                piece.frames = std::move(made);
                if (state == Piece::failed && failure.isEmpty())
                    failure = why;
                if (state != Piece::done)
                    stop = true;  // nothing after it is needed
                changed.notify_all();
            }
        };

        std::vector<std::thread> threads;
        for (int i = 0; i < workers; ++i)
            threads.emplace_back(work);

        // This thread joins the pieces in order and writes them.
        Frames kept;              // the encoding whose frames from `keptBegin` on are not yet written
        size_t keptBegin = 0;
        juce::int64 keptFirst = 0;  // the stream's frame at `keptBegin`
        juce::int64 keptFrom = 0;   // the sample that encoding started from
        bool ok = true;

        for (int k = 0; ok; ++k)
        {
            Piece piece;
            {
                std::unique_lock<std::mutex> guard(lock);
                while (pieces[k].state == Piece::waiting)
                {
                    changed.wait_for(guard, std::chrono::milliseconds(50));
                    if (progress && expectedLength > 0 && pieces[k].state == Piece::waiting)
                    {
                        guard.unlock();
                        progress(std::min(1.0, (double) (keptFirst * size) / (double) expectedLength));
                        guard.lock();
                    }
                }
                piece = std::move(pieces[k]);
                pieces.erase(k);
            }

            if (piece.state == Piece::failed)
            {
                const std::lock_guard<std::mutex> guard(lock);
                ok = fail(error, failure.isNotEmpty() ? failure : juce::String("The encoder failed"));
                break;
            }
            if (piece.state == Piece::absent)
                break;

            if (k == 0)
                kept = std::move(piece.frames);
            else
            {
                const auto laterFirst = piece.from / size;
                const auto nominal = (juce::int64) k * frames;
                long long join = -1;

                if (request.format == DeliveryFormat::m4a)
                {
                    std::vector<AacBytes> earlier, later;
                    for (size_t i = keptBegin; i < kept.size(); ++i)
                        earlier.push_back({ kept.frame(i).data, kept.frame(i).size });
                    for (size_t i = 0; i < piece.frames.size(); ++i)
                        later.push_back({ piece.frames.frame(i).data, piece.frames.frame(i).size });
                    join = joinAac(earlier, keptFirst, later, laterFirst, nominal, nominal + kJoinFrames);
                }
                else
                {
                    std::vector<Mp3Bytes> earlier, later;
                    for (size_t i = keptBegin; i < kept.size(); ++i)
                        earlier.push_back(kept.frame(i));
                    for (size_t i = 0; i < piece.frames.size(); ++i)
                        later.push_back(piece.frames.frame(i));

                    join = joinMp3(earlier, keptFirst, later, laterFirst, nominal, nominal + kJoinFrames, true);
                    if (join < 0)
                        join = joinMp3(earlier, keptFirst, later, laterFirst, nominal, nominal + kJoinFrames, false);
                }

                if (join < 0)
                {
                    // No frame to join on: both pieces as one encoding, whose
                    // frames before this piece are those kept.
                    Frames whole;
                    ok = encodeRange(source, keptFrom, k, whole, error);
                    keptBegin = (size_t) std::min<juce::int64>((juce::int64) whole.size(), keptFirst - keptFrom / size);
                    kept = std::move(whole);
                }
                else
                {
                    for (size_t i = 0; ok && i < (size_t) (join - keptFirst); ++i)
                        ok = writeFrame(kept, keptBegin + i, keptFirst + (juce::int64) i, false, error);
                    kept = std::move(piece.frames);
                    keptBegin = (size_t) (join - laterFirst);
                    keptFirst = join;
                    keptFrom = piece.from;
                }
            }

            const std::lock_guard<std::mutex> guard(lock);
            joined = k + 1;
            changed.notify_all();
        }

        for (size_t i = keptBegin; ok && i < kept.size(); ++i)
            ok = writeFrame(kept, i, keptFirst + (juce::int64) (i - keptBegin), i + 1 == kept.size(), error);

        {
            const std::lock_guard<std::mutex> guard(lock);
            stop = true;
            changed.notify_all();
        }
        for (auto& t : threads)
            t.join();

        return ok && writeTrailer(error);
    }

    // Copies: an encoding beside the render outlives what it was made from.
    const DeliveryRequest request;
    const SourceTags tags;
    FileSink& sink;
    const float codecShiftLu;  // what an earlier encoding added to the loudness

    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int frameSize = 0;
    int sourceRate = 0;
    bool globalHeader = false;  // the container wants the codec's header apart
    int64_t samplesSent = 0;
    float gain = 1.0f;
    juce::AudioBuffer<float> scaled;  // the input with the gain applied
};

juce::int64 mp3PieceSamples(int sampleRate)
{
    constexpr double kPieceSeconds = 30.0;
    const int frame = sampleRate >= 32000 ? 1152 : 576;  // MPEG-1, or MPEG-2 and 2.5
    return std::max<juce::int64>(1, std::llround(kPieceSeconds * sampleRate / frame)) * frame;
}

juce::int64 aacPieceSamples(int sampleRate)
{
    constexpr double kPieceSeconds = 30.0;
    constexpr int frame = 1024;
    return std::max<juce::int64>(1, std::llround(kPieceSeconds * sampleRate / frame)) * frame;
}

int encoderRate(DeliveryFormat format, int sourceRate)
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

Encoder::Encoder(const DeliveryRequest& request, const SourceTags& tags, FileSink& sink, float codecShiftLu)
    : encoding(std::make_unique<Encoding>(request, tags, sink, codecShiftLu))
{
}

Encoder::~Encoder() = default;

bool Encoder::open(int numChannels, int sampleRate, float gainDb, juce::String& error)
{
    return encoding->open(numChannels, sampleRate, gainDb, error);
}

bool Encoder::add(const float* const* channels, int numSamples, juce::String& error)
{
    return encoding->add(channels, numSamples, error);
}

bool Encoder::finish(juce::String& error)
{
    return encoding->finish(error);
}

int Encoder::bitrateKbps() const noexcept
{
    return encoding->bitrateKbps();
}

bool Encoder::encode(EncoderSource& source, juce::int64 expectedLength, const std::function<void(double)>& progress,
                     juce::String& error)
{
    return encoding->encode(source, expectedLength, progress, error);
}

bool encodeOnce(juce::AudioFormatReader& wav, const DeliveryRequest& request, const SourceTags& tags, FileSink& sink,
                float codecShiftLu, float gainDb, const Delivery::Progress& progress, const std::atomic<bool>& cancel,
                int& bitrateKbps, juce::String& error)
{
    // The WAV, read by one thread at a time.
    struct WavSource final : EncoderSource
    {
        WavSource(juce::AudioFormatReader& r, const std::atomic<bool>& c) : reader(r), cancel(c) {}

        juce::int64 reach(juce::int64 frames) override
        {
            return cancel.load() ? -1 : std::min(frames, reader.lengthInSamples);
        }

        bool read(juce::int64 start, int n, float* const* channels) override
        {
            juce::AudioBuffer<float> view(channels, (int) reader.numChannels, n);
            const std::lock_guard<std::mutex> guard(lock);
            return reader.read(&view, 0, n, start, true, true);
        }

        juce::AudioFormatReader& reader;
        const std::atomic<bool>& cancel;
        std::mutex lock;
    };

    Encoder encoder(request, tags, sink, codecShiftLu);

    if (! encoder.open((int) wav.numChannels, (int) std::lround(wav.sampleRate), gainDb, error))
        return false;

    WavSource source(wav, cancel);
    if (! encoder.encode(source, wav.lengthInSamples, progress, error))
        return false;

    bitrateKbps = encoder.bitrateKbps();
    return true;
}

} // namespace larimo
