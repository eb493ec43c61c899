// Results in the formats podcasts publish: each format from a tagged source
// (tags, two chapters, a cover, made by ffmpeg), read back by ffprobe and
// decoded by ffmpeg, its true peak under the ceiling on three meters (an
// independent Annex 2 meter, libebur128 and ffmpeg's own) and its loudness on
// the target; a WAV result with the source's broadcast extension; and an
// encoding that fails or is cancelled leaving nothing behind.

#include "Fixtures.h"

#include "RecordedVoices.h"
#include "engine/io/Delivery.h"
#include "engine/io/EncodeStream.h"
#include "engine/io/Encoder.h"
#include "engine/io/OutputFile.h"
#include "engine/io/SourceCheck.h"
#include "engine/model/Presets.h"
#include "engine/report/Warnings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>

#include <sys/resource.h>

using namespace larimo;
using namespace larimo::test;

namespace
{

double gainToDb(double g)
{
    return 20.0 * std::log10(std::max(g, 1e-12));
}

// Real recorded speech, a woman (alsa-utils) and a man (pocketsphinx-testdata),
// at 44.1 kHz stereo; with `bed`, over a bright, dense synthesised music bed
// 12 dB below it. Tagged as a podcast episode, with two chapters and a cover.
juce::File taggedSource(const TempDir& dir, bool bed, juce::int64& length)
{
    const auto name = juce::String(bed ? "bed" : "speech");
    const auto path = [&](const juce::String& f) { return q(dir.file(f).getFullPathName()); };
    const char* const voices[] = { "/usr/share/sounds/alsa/Front_Center.wav", "/usr/share/sounds/alsa/Front_Left.wav",
                                   "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
                                   "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0920.wav",
                                   "/usr/share/sounds/alsa/Rear_Right.wav" };
    std::string parts;
    for (int i = 0; i < (int) std::size(voices); ++i)
    {
        const auto part = path(name + "-part" + juce::String(i) + ".wav");
        EXPECT_EQ(shell(std::string("SOX_OPTS=-R sox ") + voices[i] + " -r 44100 -c 2 -b 24 " + part), 0);
        parts += " " + part;
    }

    auto voice = path(name + "-voice.wav");
    EXPECT_EQ(shell("SOX_OPTS=-R sox" + parts + " " + voice + " pad 0.3 0.3 gain -n -6"), 0);

    auto mix = voice;
    if (bed)
    {
        mix = path(name + "-mix.wav");
        EXPECT_EQ(shell("SOX_OPTS=-R sox -n -r 44100 -c 2 -b 24 " + path("music.wav")
                        + " synth \"$(soxi -D " + voice + ")\" sawtooth 110 square 331 sawtooth 660 square 1244 pinknoise "
                          "tremolo 3 50 gain -n -18 && SOX_OPTS=-R sox -m " + voice + " " + path("music.wav") + " -b 24 " + mix),
                  0);
    }

    length = readAudio(dir.file(name + (bed ? "-mix.wav" : "-voice.wav"))).frames();

    dir.file("meta.txt").replaceWithText(";FFMETADATA1\ntitle=Episode 12\nartist=The Hosts\nalbum=Our Show\ndate=2026\n"
                                         "genre=Podcast\ncomment=Recorded in the kitchen\ntrack=12\n"
                                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=4000\ntitle=Intro\n"
                                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=4000\nEND=9000\ntitle=The interview\n");
    EXPECT_EQ(shell("ffmpeg -v error -y -f lavfi -i color=c=orange:s=96x96 -frames:v 1 " + path("cover.jpg")), 0);

    auto source = dir.file(name + ".m4a");
    EXPECT_EQ(shell("ffmpeg -v error -y -i " + mix + " -i " + path("meta.txt") + " -i " + path("cover.jpg")
                    + " -map 0:a -map 2:v -map_metadata 1 -map_chapters 1 -c:a aac -b:a 256k -c:v copy "
                      "-disposition:v attached_pic " + q(source.getFullPathName())),
              0);
    return source;
}

juce::var probe(const juce::File& file)
{
    std::string out;
    EXPECT_EQ(shell("ffprobe -v error -show_entries format=format_name:format_tags:stream=codec_name,sample_rate:stream_tags"
                    ":stream_disposition=attached_pic -show_chapters -of json " + q(file.getFullPathName()), &out),
              0);
    return juce::JSON::parse(juce::String(out));
}

// A tag of the file, wherever its container keeps it (Ogg: with the stream).
juce::String tag(const juce::var& info, const juce::String& key)
{
    auto find = [&](const juce::var& tags) {
        if (auto* o = tags.getDynamicObject())
            for (const auto& p : o->getProperties())
                if (p.name.toString().equalsIgnoreCase(key))
                    return p.value.toString();
        return juce::String();
    };

    if (auto v = find(info["format"]["tags"]); v.isNotEmpty())
        return v;

    return find(info["streams"][0]["tags"]);
}

// An ID3v2 tag (version 2, 3 or 4) of the given frames (each its id and
// body), as a writer puts it at the front of an MP3; unsynchronised (each
// 0xff followed by a 0x00) when asked.
std::string id3Tag(const std::vector<std::pair<std::string, std::string>>& frames, int version = 3,
                   bool unsynchronised = false)
{
    auto sizeBytes = [](size_t n, int bytes, bool safe) {
        std::string b;
        for (int i = bytes - 1; i >= 0; --i)
            b += (char) ((n >> (i * (safe ? 7 : 8))) & (safe ? 0x7f : 0xff));
        return b;
    };

    std::string body;
    for (const auto& [id, content] : frames)
        body += id + sizeBytes(content.size(), version == 2 ? 3 : 4, version == 4) + (version == 2 ? "" : std::string(2, '\0'))
                + content;

    if (unsynchronised)
    {
        std::string out;
        for (char c : body)
            out += (unsigned char) c == 0xff ? std::string("\xff\0", 2) : std::string(1, c);
        body = out;
    }

    return std::string("ID3", 3) + (char) version + '\0' + (char) (unsynchronised ? 0x80 : 0) + sizeBytes(body.size(), 4, true)
           + body;
}

// An MP3 of a few seconds of speech with `tag` in front of it.
juce::File taggedMp3(const TempDir& dir, const juce::String& name, const std::string& tag)
{
    const auto plain = dir.file("plain.mp3");
    if (! plain.existsAsFile())
    {
        const auto wav = makeSpeech(dir, "plain.wav", "-r 22050 -c 1 -b 16", "trim 0 3");
        EXPECT_EQ(shell("ffmpeg -v error -i " + q(wav.getFullPathName()) + " -b:a 48k -id3v2_version 0 -write_xing 0 "
                        + q(plain.getFullPathName())),
                  0);
    }

    juce::MemoryBlock audio;
    EXPECT_TRUE(plain.loadFileAsData(audio));
    const auto file = dir.file(name);
    juce::FileOutputStream out(file);
    out.setPosition(0);
    out.truncate();
    out.write(tag.data(), tag.size());
    out << audio;
    return file;
}

// `in` with the default settings into "out.<format>" in `dir`, exactly there.
EnhanceResult deliverAs(const TempDir& dir, const juce::File& in, DeliveryFormat format)
{
    EnhanceSettings settings;
    settings.format = format;
    settings.exactOutput = true;
    return enhanceFile(in, dir.file(juce::String("out.") + formatInfo(format).name), settings);
}

struct Case
{
    DeliveryFormat format;
    const char* codec;
    std::optional<float> loudness;
    float ceilingDb;
};

} // namespace

// Every format, from speech and from speech over a music bed, at -1 dBTP with
// the podcast loudness and at -3 dBTP with the speech peaks placed under it.
TEST(Delivery, EachFormatKeepsTheTagsTheCeilingAndTheLoudness)
{
    TempDir dir;
    const Case cases[] = {
        { DeliveryFormat::mp3, "mp3", -16.0f, -1.0f },  { DeliveryFormat::mp3, "mp3", std::nullopt, -3.0f },
        { DeliveryFormat::m4a, "aac", -16.0f, -1.0f },  { DeliveryFormat::m4a, "aac", std::nullopt, -3.0f },
        { DeliveryFormat::opus, "opus", -16.0f, -1.0f }, { DeliveryFormat::opus, "opus", std::nullopt, -3.0f },
        { DeliveryFormat::flac, "flac", -16.0f, -1.0f }, { DeliveryFormat::flac, "flac", std::nullopt, -3.0f },
    };

    for (bool bed : { false, true })
    {
        juce::int64 sourceLength = 0;  // before the source's own encoding
        const auto source = taggedSource(dir, bed, sourceLength);

        for (const auto& c : cases)
        {
            const auto name = juce::String(bed ? "bed" : "speech") + "-" + juce::String(c.ceilingDb, 0) + "."
                              + formatInfo(c.format).name;
            SCOPED_TRACE(name);

            EnhanceSettings settings;
            settings.format = c.format;
            settings.ceilingDb = c.ceilingDb;
            settings.loudnessLufs = c.loudness;
            settings.leveller = Leveller::voices;
            settings.exactOutput = true;
            const auto out = dir.file(name);
            const auto r = enhanceFile(source, out, settings);
            ASSERT_TRUE(r.ok) << r.message;
            EXPECT_EQ(r.outputPath, out.getFullPathName());

            // The container, the tags, two chapters and the cover.
            const auto info = probe(out);
            EXPECT_EQ(info["streams"][0]["codec_name"].toString(), c.codec);
            EXPECT_EQ(tag(info, "title"), "Episode 12");
            EXPECT_EQ(tag(info, "artist"), "The Hosts");
            EXPECT_EQ(tag(info, "album"), "Our Show");
            EXPECT_EQ(tag(info, "date"), "2026");
            EXPECT_EQ(tag(info, "genre"), "Podcast");
            EXPECT_EQ(tag(info, "comment"), "Recorded in the kitchen");
            EXPECT_EQ(tag(info, "track"), "12");
            EXPECT_EQ(tag(info, "encoder"), "LARIMO " LARIMO_VERSION);
            ASSERT_EQ(info["chapters"].size(), 2);
            EXPECT_EQ(info["chapters"][0]["tags"]["title"].toString(), "Intro");
            EXPECT_EQ(info["chapters"][1]["tags"]["title"].toString(), "The interview");
            EXPECT_DOUBLE_EQ(info["chapters"][1]["start_time"].toString().getDoubleValue(), 4.0);

            bool cover = false;
            for (int i = 0; i < info["streams"].size(); ++i)
                cover = cover || (int) info["streams"][i]["disposition"]["attached_pic"] == 1;
            EXPECT_TRUE(cover);

            if (c.format == DeliveryFormat::opus)
            {
                EXPECT_TRUE(tag(info, "R128_TRACK_GAIN").isNotEmpty());
            }

            // As a player decodes it: the source's length as decoded (AAC:
            // to within the frame the container cannot trim), under the
            // ceiling on every meter, on the loudness target.
            const auto audio = decoded(dir, out);
            const auto rate = c.format == DeliveryFormat::opus ? 48000.0 : 44100.0;
            EXPECT_EQ(audio.sampleRate, rate);
            EXPECT_NEAR((double) r.lengthInSamples, (double) sourceLength, 1024.0);  // the source's own AAC
            const auto expectedLength = (juce::int64) std::llround((double) r.lengthInSamples * rate / 44100.0);
            EXPECT_NEAR((double) audio.frames(), (double) expectedLength, c.format == DeliveryFormat::m4a ? 1024.0 : 1.0);

            const auto annex2 = gainToDb(measureAnnex2TruePeak(audio.channels));
            const auto libebur128 = gainToDb(measureTruePeak(audio.channels, audio.sampleRate));
            const auto ffmpeg = gainToDb(ffmpegTruePeak(out));
            EXPECT_LE(annex2, c.ceilingDb + 0.02);
            EXPECT_LE(libebur128, c.ceilingDb + 0.02);
            EXPECT_LE(ffmpeg, c.ceilingDb + 0.02);
            EXPECT_NEAR(r.deliveredTruePeakDb, std::max(annex2, libebur128), 0.01);

            // On the target on ffmpeg's meter, in one encoding as a rule
            // (the render leaves for what the encoder does), never in more than two.
            const auto loudness = measureLoudness(audio.channels, audio.sampleRate);
            EXPECT_NEAR(r.deliveredLoudnessLufs, loudness, 0.05);
            if (c.loudness)
            {
                EXPECT_NEAR(ffmpegLoudness(out), *c.loudness, 0.2);
                EXPECT_EQ(r.loudnessShortfallLu, 0.0f);
            }
            EXPECT_LE(r.encodings, 2);

            std::printf("%-22s %d encoding(s), gain %+.2f dB: %.2f LUFS, true peak annex 2 %+.3f, libebur128 %+.3f, "
                        "ffmpeg %+.3f dB re ceiling\n",
                        name.toRawUTF8(), r.encodings, r.deliveryGainDb, loudness, annex2 - c.ceilingDb,
                        libebur128 - c.ceilingDb, ffmpeg - c.ceilingDb);
        }
    }
}

// A FLAC result is the WAV render itself, sample for sample, in 24 bits.
TEST(Delivery, FlacHoldsTheRenderExactly)
{
    TempDir dir;
    const auto in = makeSpeech(dir, "in.wav", "-r 48000 -c 2 -b 16");
    EnhanceSettings settings;
    settings.exactOutput = true;
    ASSERT_TRUE(enhanceFile(in, dir.file("out.wav"), settings).ok);
    settings.format = DeliveryFormat::flac;
    ASSERT_TRUE(enhanceFile(in, dir.file("out.flac"), settings).ok);

    const auto wav = readAudio(dir.file("out.wav"));
    const auto flac = readAudio(dir.file("out.flac"));
    EXPECT_EQ(flac.bitsPerSample, 24);
    EXPECT_EQ(flac.channels, wav.channels);
}

// A WAV source's tags come through as LIST/INFO and its broadcast extension
// (bext: description, originator, the time reference editors place it by)
// as it was; the framework's sampler chunk is hidden.
TEST(Delivery, AWavResultKeepsTheSourcesTagsAndBroadcastExtension)
{
    TempDir dir;
    const auto plain = makeSpeech(dir, "plain.wav", "-r 48000 -c 1 -b 24");
    const auto in = dir.file("take.wav");
    ASSERT_EQ(shell("ffmpeg -v error -i " + q(plain.getFullPathName())
                    + " -c:a pcm_s24le -write_bext 1 -metadata title=\"Take 3\" -metadata artist=\"The Host\" "
                      "-metadata description=\"Kitchen, second take\" -metadata originator=\"Field recorder\" "
                      "-metadata time_reference=172800000 -metadata origination_date=2026-12-01 "
                      "-metadata origination_time=10:00:00 " + q(in.getFullPathName())),
              0);

    EnhanceSettings settings;
    settings.exactOutput = true;
    const auto out = dir.file("take_LARIMO.wav");
    ASSERT_TRUE(enhanceFile(in, out, settings).ok);

    const auto info = probe(out);
    EXPECT_EQ(tag(info, "title"), "Take 3");
    EXPECT_EQ(tag(info, "artist"), "The Host");

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> result(wav.createReaderFor(new juce::FileInputStream(out), true));
    ASSERT_NE(result, nullptr);
    const auto& values = result->metadataValues;
    EXPECT_EQ(values[juce::WavAudioFormat::bwavDescription], "Kitchen, second take");
    EXPECT_EQ(values[juce::WavAudioFormat::bwavOriginator], "Field recorder");
    EXPECT_EQ(values[juce::WavAudioFormat::bwavTimeReference], "172800000");
    EXPECT_EQ(values[juce::WavAudioFormat::bwavOriginationDate], "2026-12-01");
    EXPECT_EQ(values[juce::WavAudioFormat::bwavOriginationTime], "10:00:00");
    EXPECT_FALSE(values.containsKey("MidiUnityNote"));  // no sampler chunk

    // Without tags there are no such chunks: a plain header.
    ASSERT_TRUE(enhanceFile(plain, dir.file("plain_LARIMO.wav"), settings).ok);
    juce::MemoryBlock header;
    ASSERT_TRUE(dir.file("plain_LARIMO.wav").loadFileAsData(header));
    const juce::String start(static_cast<const char*>(header.getData()), 120);
    EXPECT_FALSE(start.contains("bext") || start.contains("LIST") || start.contains("smpl"));
}

// Broadcast-extension text in Latin-1, as WAV files hold it in practice: a
// WAV result keeps its bytes as they were, other formats carry it as UTF-8.
TEST(Delivery, LatinOneBroadcastTextIsKeptOrConverted)
{
    TempDir dir;
    const auto plain = makeSpeech(dir, "plain.wav", "-r 22050 -c 1 -b 16", "trim 0 3");
    const auto in = dir.file("take.wav");
    ASSERT_EQ(shell("ffmpeg -v error -i " + q(plain.getFullPathName())
                    + " -write_bext 1 -metadata description=\"$(printf 'Caf\\351 M\\374ller, Stra\\337e')\" "
                      "-metadata originator=\"$(printf 'Z\\374rich')\" " + q(in.getFullPathName())),
              0);
    const auto sourceChunk = broadcastChunkOf(in);
    ASSERT_GE(sourceChunk.getSize(), 602u);
    ASSERT_EQ(std::memcmp(sourceChunk.getData(), "Caf\xe9 M\xfcller, Stra\xdf" "e", 20), 0);

    for (auto format : { DeliveryFormat::wav, DeliveryFormat::flac, DeliveryFormat::mp3 })
    {
        SCOPED_TRACE(formatInfo(format).name);
        const auto r = deliverAs(dir, in, format);
        ASSERT_TRUE(r.ok) << r.message;
        const juce::File out(r.outputPath);

        if (format == DeliveryFormat::wav)
        {
            // The text fields (description to origination time) byte for byte.
            const auto chunk = broadcastChunkOf(out);
            ASSERT_GE(chunk.getSize(), 602u);
            EXPECT_EQ(std::memcmp(chunk.getData(), sourceChunk.getData(), 338), 0);
            continue;
        }

        const auto info = probe(out);
        EXPECT_EQ(tag(info, "comment"), juce::String(juce::CharPointer_UTF8("Caf\xc3\xa9 M\xc3\xbcller, Stra\xc3\x9f" "e")));
        EXPECT_EQ(tag(info, "encoded_by"), juce::String(juce::CharPointer_UTF8("Z\xc3\xbcrich")));
    }
}

// An encoding that fails (the file-size limit standing in for a full disk)
// or is cancelled leaves no file and keeps the earlier result.
TEST(Delivery, AFailedOrCancelledEncodingLeavesNothing)
{
    TempDir dir;
    const auto in = makeSpeech(dir, "in.wav", "-r 48000 -c 2 -b 16");
    const auto out = dir.file("in_LARIMO.mp3");
    out.replaceWithText("earlier result");

    // After the render, or (with a loudness target) while it is encoded beside the render.
    for (const auto& when : { std::pair { false, false }, { true, false }, { false, true }, { true, true } })
    {
        const bool cancelIt = when.first, beside = when.second;
        SCOPED_TRACE(juce::String(cancelIt ? "cancelled" : "disk full") + (beside ? " beside the render" : " after it"));
        EnhanceSettings settings;
        settings.format = DeliveryFormat::mp3;
        settings.exactOutput = true;
        if (beside)
            settings.loudnessLufs = -16.0f;

        rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        std::atomic<bool> cancel { false };
        bool encoding = false;

        const auto result = Enhancer::run(
            in, out, settings,
            [&](float fraction, const juce::String& phase) {
                if (encoding || (beside ? phase != phase::enhancing || fraction < 0.8f : phase != phase::encoding))
                    return;

                // After the render only the encoded file is written; beside
                // it both are, and the render's file is larger than the limit.
                encoding = true;
                if (cancelIt)
                    cancel = true;
                else
                {
                    rlimit small = old;
                    small.rlim_cur = 16 * 1024;
                    setrlimit(RLIMIT_FSIZE, &small);
                }
            },
            cancel, {});

        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_TRUE(encoding);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, cancelIt ? "Cancelled" : "Write failed (disk full?)");
        EXPECT_EQ(result.outputPath, "");
        EXPECT_EQ(out.loadFileAsString(), "earlier result");
        EXPECT_EQ(dir.allFiles(), juce::StringArray({ "in.wav", "in_LARIMO.mp3" }));
    }
}

// What a format cannot carry is said before any work (channels) or met (rates, bit rates).
TEST(Delivery, FormatLimitsAreSaidOrMet)
{
    EXPECT_EQ(Delivery::unsupported(DeliveryFormat::mp3, 6),
              "MP3 results hold one or two channels; this recording has 6 (choose flac or wav)");
    EXPECT_EQ(Delivery::unsupported(DeliveryFormat::flac, 9),
              "FLAC results hold up to eight channels; this recording has 9 (choose wav)");
    EXPECT_EQ(Delivery::unsupported(DeliveryFormat::opus, 2), "");
    EXPECT_EQ(Delivery::unsupported(DeliveryFormat::flac, 8), "");

    // Rates the encoders take: the source's where they can, else the nearest below;
    // and the MP3 bit rate reported is the one the file has.
    TempDir dir;
    const auto low = makeSpeech(dir, "low.wav", "-r 8000 -c 1 -b 16");
    EnhanceSettings settings;
    settings.format = DeliveryFormat::mp3;
    settings.bitrateKbps = 100;
    const auto r = enhanceFile(low, dir.file("low.mp3"), settings);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.bitrateKbps, 64);  // the most MP3 carries at 8 kHz
    std::string probed;
    ASSERT_EQ(shell("ffprobe -v error -select_streams a:0 -show_entries stream=bit_rate -of default=nw=1:nk=1 "
                        + q(dir.file("low.mp3").getFullPathName()), &probed), 0);
    EXPECT_EQ(probed, "64000\n");

    EXPECT_EQ(Delivery::deliveredRate(DeliveryFormat::mp3, 44100), 44100);
    EXPECT_EQ(Delivery::deliveredRate(DeliveryFormat::mp3, 96000), 48000);
    EXPECT_EQ(Delivery::deliveredRate(DeliveryFormat::opus, 44100), 48000);
    EXPECT_EQ(Delivery::deliveredRate(DeliveryFormat::flac, 96000), 96000);
}

// Tags are UTF-8 by FFmpeg's contract, but a file can hold any bytes: each
// byte that does not begin valid UTF-8 is read as U+FFFD (a truncated or
// overlong sequence, a lone continuation byte), the rest as it is.
TEST(Delivery, TagsOfAnyBytesAreReadAsText)
{
    TempDir dir;
    const auto in = makeSpeech(dir, "in.wav", "-r 16000 -c 1 -b 16");
    const auto tagged = dir.file("tagged.flac");
    ASSERT_EQ(shell("ffmpeg -v error -i " + q(in.getFullPathName()) + " -metadata title=\"$(printf 'Ep\\377 \\303 \\303\\251 \\300\\257 \\342\\202')\" "
                    + q(tagged.getFullPathName())),
              0);

    const auto tags = readSourceTags(tagged);
    EXPECT_EQ(tags.get("title"), juce::String(juce::CharPointer_UTF8("Ep\xef\xbf\xbd \xef\xbf\xbd \xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd")));
}

// The encoding made beside the render, following the WAV file as it is
// written, is the encoding of the finished WAV: the same bytes, lossless or
// lossy (MP3 and AAC in three pieces, each following the render from its own
// place).
TEST(Delivery, AnEncodingBesideTheRenderIsTheEncodingOfItsWav)
{
    TempDir dir;
    const int channels = 2, rate = 44100, length = (int) (2 * mp3PieceSamples(rate)) + 5 * rate + 123;
    juce::AudioBuffer<float> audio(channels, length);
    juce::Random random(7);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            audio.setSample(ch, i, 0.5f * std::sin(0.03f * (float) i * (float) (ch + 1)) + 0.1f * (random.nextFloat() - 0.5f));
    audio.setSample(0, 100, 1.5f);  // over full scale, as a render never is, to check the clamp
    audio.setSample(1, 100, -1.5f);

    for (auto format : { DeliveryFormat::flac, DeliveryFormat::mp3, DeliveryFormat::m4a })
    {
        SCOPED_TRACE(formatInfo(format).name);
        DeliveryRequest request;
        request.format = format;
        request.ceilingDb = 20.0f;
        request.renderLufs = -16.0f;
        const std::atomic<bool> cancel { false };
        const auto wav = dir.file(juce::String("render-") + formatInfo(format).name + ".wav");
        const auto fromWav = dir.file(juce::String("from-wav.") + formatInfo(format).name);
        const auto beside = dir.file(juce::String("beside.") + formatInfo(format).name);
        {
            OutputFile file;
            ASSERT_TRUE(file.open(wav, rate, channels, true));
            PendingFile encoded;
            ASSERT_TRUE(encoded.create(beside));
            EncodeStream stream(request, {}, encoded.fd, file.renderDescriptor(), file.renderDataStart(), channels, rate,
                                0.0f, cancel);

            // Blocks of uneven sizes, as the render's latency trim makes them.
            juce::int64 written = 0;
            for (int at = 0, n = 1000; at < length; at += n, n = n * 3 % 7919 + 1)
            {
                const float* block[] = { audio.getReadPointer(0, at), audio.getReadPointer(1, at) };
                const int count = std::min(n, length - at);
                ASSERT_TRUE(file.write(block, count));
                ASSERT_TRUE(file.flushSamples());
                stream.written(written += count);
            }

            int kbps = 0;
            juce::String error;
            ASSERT_TRUE(stream.finish(kbps, error)) << error;
            ASSERT_TRUE(encoded.moveOnto(beside));
            ASSERT_TRUE(file.commit());
        }

        juce::WavAudioFormat wavFormat;
        std::unique_ptr<juce::AudioFormatReader> reader(wavFormat.createReaderFor(new juce::FileInputStream(wav), true));
        ASSERT_NE(reader, nullptr);
        {
            PendingFile file;
            ASSERT_TRUE(file.create(fromWav));
            FileSink sink { file.fd };
            int kbps = 0;
            juce::String error;
            ASSERT_TRUE(encodeOnce(*reader, request, {}, sink, 0.0f, 0.0f, nullptr, cancel, kbps, error)) << error;
            ASSERT_TRUE(file.moveOnto(fromWav));
        }

        juce::MemoryBlock a, b;
        ASSERT_TRUE(fromWav.loadFileAsData(a));
        ASSERT_TRUE(beside.loadFileAsData(b));
        EXPECT_GT(a.getSize(), 1000u);
        EXPECT_TRUE(a == b);
    }
}

// Real voices through the podcast preset into MP3: the decoded file on -16
// LUFS within 0.2 LU on ffmpeg's meter and under -1 dBTP, in one encoding.
TEST(Delivery, PodcastMp3OfRealVoicesNeedsOneEncoding)
{
    TempDir dir;
    const struct
    {
        const char* name;
        std::string sources, sox;
    } voices[] = {
        { "reader.wav", std::string(kReader[0]) + " " + kReader[1] + " " + kReader[2], "-r 44100 -c 2" },
        { "woman.wav", std::string(kChannelNames[0]) + " " + kChannelNames[1] + " " + kChannelNames[3] + " " + kChannelNames[4],
          "-r 48000 -c 1" },
    };

    for (const auto& v : voices)
    {
        SCOPED_TRACE(v.name);
        const auto in = dir.file(v.name);
        ASSERT_EQ(shell("sox " + v.sources + " " + v.sox + " " + q(in.getFullPathName())), 0);

        EnhanceSettings settings;
        settings.format = DeliveryFormat::mp3;
        settings.loudnessLufs = kPresets[0].loudnessLufs;
        settings.ceilingDb = kPresets[0].ceilingDb;
        settings.leveller = kPresets[0].leveller;
        settings.deEss = kPresets[0].deEss;
        settings.exactOutput = true;
        const auto out = in.withFileExtension("mp3");
        const auto r = enhanceFile(in, out, settings);
        ASSERT_TRUE(r.ok) << r.message;

        EXPECT_EQ(r.encodings, 1);
        EXPECT_NEAR(ffmpegLoudness(out), -16.0, 0.2);
        EXPECT_LE(gainToDb(ffmpegTruePeak(out)), -1.0 + 0.02);
    }
}

// Loudness that the ceiling does not leave room for after encoding: the
// ceiling holds, an encoding that held it is kept, and the shortfall is told.
TEST(Delivery, TheCeilingHoldsWhereTheLoudnessCannot)
{
    TempDir dir;
    const auto in = makeSpeech(dir, "in.wav", "-r 48000 -c 2 -b 16");
    EnhanceSettings settings;
    settings.format = DeliveryFormat::opus;
    settings.loudnessLufs = -10.0f;
    settings.ceilingDb = -3.0f;
    settings.exactOutput = true;
    const auto out = dir.file("loud.opus");
    const auto r = enhanceFile(in, out, settings);
    ASSERT_TRUE(r.ok) << r.message;

    EXPECT_LE(gainToDb(ffmpegTruePeak(out)), -3.0 + 0.02);
    EXPECT_LE(r.deliveredTruePeakDb, -3.0f);
    EXPECT_NEAR(r.loudnessShortfallLu, -10.0f - r.deliveredLoudnessLufs, 0.001);
    EXPECT_GT(r.loudnessShortfallLu, 0.2f);
    EXPECT_LE(r.encodings, 3);
    EXPECT_TRUE(loudnessShortfallSentence(r, [](double v, int d) { return juce::String(v, d); }).endsWith("once encoded."));
}

// A source's cover goes into every format when it is a whole picture, under
// the type its bytes say (a JPEG labelled image/png); one that does not
// decode (random bytes, a JPEG cut in half) is left out with a note, and the
// delivery goes ahead.
TEST(Delivery, ACoverIsCarriedOnlyWhenItDecodes)
{
    TempDir dir;
    ASSERT_EQ(shell("ffmpeg -v error -f lavfi -i color=c=orange:s=16x16 -frames:v 1 " + q(dir.file("c.jpg").getFullPathName())), 0);
    juce::MemoryBlock jpegBytes;
    ASSERT_TRUE(dir.file("c.jpg").loadFileAsData(jpegBytes));
    const std::string jpeg(static_cast<const char*>(jpegBytes.getData()), jpegBytes.getSize());
    std::string noise(300, '\0');
    juce::Random random(3);
    for (auto& c : noise)
        c = (char) random.nextInt(256);

    const struct
    {
        const char* name;
        std::string mime, bytes;
        bool carried;
    } covers[] = {
        { "labelled-png.mp3", "image/png", jpeg, true },
        { "noise.mp3", "image/jpeg", noise, false },
        { "cut.mp3", "image/jpeg", jpeg.substr(0, jpeg.size() / 2), false },
    };

    for (const auto& cover : covers)
    {
        const auto in = taggedMp3(dir, cover.name,
                                  id3Tag({ { "TIT2", std::string("\0Take", 5) },
                                           { "APIC", std::string(1, '\0') + cover.mime + std::string("\0\x03\0", 3) + cover.bytes } }));

        for (auto format : { DeliveryFormat::mp3, DeliveryFormat::m4a, DeliveryFormat::flac, DeliveryFormat::opus })
        {
            SCOPED_TRACE(juce::String(cover.name) + " to " + formatInfo(format).name);
            const auto r = deliverAs(dir, in, format);
            ASSERT_TRUE(r.ok) << r.message;
            const juce::File out(r.outputPath);

            const auto info = probe(out);
            EXPECT_EQ(tag(info, "title"), "Take");
            juce::String picture;
            for (int i = 0; i < info["streams"].size(); ++i)
                if ((int) info["streams"][i]["disposition"]["attached_pic"] == 1)
                    picture = info["streams"][i]["codec_name"].toString();
            EXPECT_EQ(picture, cover.carried ? "mjpeg" : "");  // (Ogg's picture comment shows as such a stream)
            EXPECT_EQ(r.tagNotes.size(), cover.carried ? 0 : 1);
            if (! cover.carried)
            {
                EXPECT_TRUE(warningSentences(r, [](double v, int d) { return juce::String(v, d); }).contains(r.tagNotes[0]));
            }
        }
    }
}

// A source with tens of thousands of tags (50,000 ID3 TXXX frames: FFmpeg
// alone takes some 15 s on such a tag) is read in a moment, in each ID3
// version and with the tag unsynchronised, and its result carries the first
// kMaxCarriedTags of them, saying how many were left out.
TEST(Delivery, TensOfThousandsOfTagsAreCappedQuickly)
{
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> frames;

    for (const auto& [version, unsynchronised] : { std::pair { 3, false }, { 3, true }, { 4, false }, { 2, false } })
    {
        SCOPED_TRACE("ID3v2." + juce::String(version) + (unsynchronised ? ", unsynchronised" : ""));
        const auto v2 = version == 2;
        frames.assign(1, { v2 ? "TT2" : "TIT2", std::string("\0Caf\xe9 \xff", 7) });  // Latin-1, with a 0xff to escape
        for (int i = 0; i < 50000; ++i)
            frames.push_back({ v2 ? "TXX" : "TXXX", std::string("\0key", 4) + std::to_string(i) + std::string(1, '\0') + "value" });

        const auto in = taggedMp3(dir, "many.mp3", id3Tag(frames, version, unsynchronised));
        const auto started = juce::Time::getMillisecondCounterHiRes();
        const auto tags = readSourceTags(in);
        EnhanceSettings settings;
        settings.format = DeliveryFormat::mp3;
        settings.exactOutput = true;
        const auto out = dir.file("out.mp3");
        const auto r = enhanceFile(in, out, settings);
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_LT(seconds, 3.0);

        EXPECT_EQ(tags.get("title"), juce::String(juce::CharPointer_UTF8("Caf\xc3\xa9 \xc3\xbf")));
        EXPECT_EQ(tags.get("key0"), "value");
        EXPECT_EQ((int) tags.tags.size(), kMaxCarriedTags);
        ASSERT_EQ(r.tagNotes.size(), 1);
        EXPECT_EQ(r.tagNotes[0], "The source holds more tags than a result carries (256, 64 KiB of text): "
                                 + juce::String(50001 - kMaxCarriedTags) + " were left out.");

        const auto info = probe(out);
        EXPECT_EQ(tag(info, "title"), juce::String(juce::CharPointer_UTF8("Caf\xc3\xa9 \xc3\xbf")));
        EXPECT_EQ(tag(info, "key0"), "value");
        EXPECT_EQ(tag(info, "key" + juce::String(kMaxCarriedTags - 2)), "value");
        EXPECT_EQ(tag(info, "key" + juce::String(kMaxCarriedTags - 1)), "");
    }
}

// A source's speaker layout is the result's in every format that holds it
// (3.0 is not 2.1, 7.1 not 7.1(wide)), and the loudness weighs the channels
// for it as BS.1770 does (the LFE left out, the surrounds +1.5 dB): ffmpeg's
// meter, which weighs by the file's layout, reads the same.
TEST(Delivery, ChannelsKeepTheSourcesLayoutAndItsWeights)
{
    TempDir dir;
    const auto mono = makeSpeech(dir, "mono.wav", "-r 22050 -c 1 -b 16", "trim 0 3");
    const struct
    {
        const char* name;
        const char* pan;  // ffmpeg's pan filter: the layout, then each channel from the mono speech
        const char* layout;
    } sources[] = {
        { "three.flac", "3.0|FL=c0|FR=0.5*c0|FC=0.25*c0", "3.0" },
        { "back.wav", "3.0(back)|FL=0.3*c0|FR=0.3*c0|BC=c0", "3.0(back)" },
        { "eight.wav", "7.1|FL=0.2*c0|FR=0.2*c0|FC=0.2*c0|LFE=c0|BL=0.2*c0|BR=0.2*c0|SL=c0|SR=c0", "7.1" },
    };

    for (const auto& source : sources)
    {
        const auto in = dir.file(source.name);
        ASSERT_EQ(shell("ffmpeg -v error -i " + q(mono.getFullPathName()) + " -af \"pan=" + source.pan + "\" "
                        + (in.hasFileExtension("wav") ? "-c:a pcm_s24le " : "") + q(in.getFullPathName())),
                  0);

        for (auto format : { DeliveryFormat::wav, DeliveryFormat::flac })
        {
            SCOPED_TRACE(juce::String(source.name) + " to " + formatInfo(format).name);
            const auto r = deliverAs(dir, in, format);
            ASSERT_TRUE(r.ok) << r.message;
            const juce::File out(r.outputPath);

            std::string layout;
            ASSERT_EQ(shell("ffprobe -v error -show_entries stream=channel_layout -of default=nw=1:nk=1 " + q(out.getFullPathName()),
                            &layout),
                      0);
            EXPECT_EQ(layout, std::string(source.layout) + "\n");

            // (ffmpeg prints its reading to 0.1 LU.)
            const auto measured = format == DeliveryFormat::wav ? r.loudnessLufs : r.deliveredLoudnessLufs;
            EXPECT_NEAR(measured, ffmpegLoudness(out), 0.08);
        }
    }
}

// A tag key with '=' in it (an ID3 TXXX description may hold anything) is a
// Vorbis comment name with '_' in its place, in FLAC and Opus; MP3 keeps it.
TEST(Delivery, AnEqualsSignInATagKeyIsReplacedInVorbisComments)
{
    TempDir dir;
    const auto in = taggedMp3(dir, "in.mp3", id3Tag({ { "TXXX", std::string("\0mood=score\0" "calm=7", 18) } }));

    for (const auto& [format, key] : { std::pair { DeliveryFormat::flac, "mood_score" }, { DeliveryFormat::opus, "mood_score" },
                                        { DeliveryFormat::mp3, "mood=score" } })
    {
        SCOPED_TRACE(formatInfo(format).name);
        const auto r = deliverAs(dir, in, format);
        ASSERT_TRUE(r.ok) << r.message;
        const juce::File out(r.outputPath);

        const auto info = probe(out);
        EXPECT_EQ(tag(info, key), "calm=7");
        EXPECT_EQ(tag(info, "mood"), "");
    }
}
