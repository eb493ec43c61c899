#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <vector>

// Plays one preview file at the device rate, the way juce::AudioTransportSource
// with a read-ahead buffer does, but without ever blocking the audio thread.
//
// A read-ahead thread reads the source, resamples it to the device rate and
// writes it into a ring of two channels; the audio thread only copies out of
// that ring. The two sides share nothing but two atomic positions, in samples
// at the device rate: `playPos` (written by the audio thread) and `validEnd`
// (written by the read-ahead thread). Everything in [playPos, validEnd) is in
// the ring; anything the reader has not reached yet plays as silence while the
// position runs on, so two players started together stay at the same position.
//
// Threads:
// - message thread: setSource, prepareToPlay, start, stop, setPosition. Each of them except start first stops playback and waits
//   until the audio thread has left the ring (a few microseconds at most).
// - audio thread: getNextAudioBlock only. It never locks, waits or allocates.
// - read-ahead thread: useTimeSlice, under `producerLock`, which only the
//   message thread shares.
class PreviewTransport : private juce::TimeSliceClient
{
public:
    PreviewTransport() = default;
    ~PreviewTransport() override;

    // Attaches `source` (not owned; null detaches), read ahead `readAheadSize`
    // device-rate samples on `thread`. `sourceSampleRate` is the rate of the
    // source, resampled to the device rate. Playback stops; position 0.
    void setSource(juce::PositionableAudioSource* source, int readAheadSize, juce::TimeSliceThread* thread,
                   double sourceSampleRate);

    // Sizes the ring for the device rate; keeps the time position, and
    // playback when it was running.
    void prepareToPlay(int samplesPerBlockExpected, double deviceSampleRate);

    void start();
    void stop();
    bool isPlaying() const noexcept { return playing.load(); }
    bool hasSource() const noexcept { return attached.load(); }

    // Time position in seconds; setting it stops playback.
    void setPosition(double seconds);
    double getCurrentPosition() const noexcept;
    double getLengthInSeconds() const noexcept;

    // Message thread: waits up to timeoutMs until the next `samples` samples
    // (or the rest of the source) are read ahead; false on time-out.
    bool waitUntilBuffered(int samples, int timeoutMs) const;

    // Read position and total length in device-rate samples.
    juce::int64 getNextReadPosition() const noexcept { return playPos.load(); }
    juce::int64 getTotalLength() const noexcept { return totalLength.load(); }
    // Everything before this device-rate position has been read ahead.
    juce::int64 getBufferedEnd() const noexcept { return validEnd.load(); }

    // True once the position has run beyond the end of the source.
    bool hasStreamFinished() const noexcept { return playPos.load() > totalLength.load() + 1; }

    // Audio thread. Writes up to two channels from info.startSample: the next
    // samples while playing, silence when stopped (the position then holds).
    void getNextAudioBlock(const juce::AudioSourceChannelInfo& info) noexcept;

private:
    int useTimeSlice() override;

    // Sizes the ring for the device rate and restarts reading at the same time
    // position (playback stopped).
    void prepareRing(double deviceSampleRate);
    // Has the read-ahead thread call us next; outside producerLock, as the
    // thread holds its own locks while it calls us.
    void wakeReader();

    // Under producerLock, playback stopped: the ring is emptied and reading
    // restarts at device-rate sample `position`.
    void restartAt(juce::int64 position);
    // Under producerLock: the read-ahead alone restarts at `position`; the
    // audio thread's position is left alone.
    void restartReadingAt(juce::int64 position);
    // Under producerLock: reads and resamples `count` samples into `scratch`.
    void produce(int count);

    juce::CriticalSection producerLock;
    juce::PositionableAudioSource* source = nullptr;
    juce::TimeSliceThread* readThread = nullptr;
    double sourceRate = 0.0;
    std::atomic<double> deviceRate { 0.0 };
    double ratio = 1.0;       // source samples per device sample
    int readAhead = 65536;
    int ringSize = 0;         // 0 until prepared with a source

    juce::AudioBuffer<float> ring;
    juce::AudioBuffer<float> scratch;   // one chunk at the device rate
    juce::AudioBuffer<float> input;     // source samples waiting for the resamplers
    int inputPending = 0;
    int outputsToSkip = 0;              // the resamplers' delay, dropped after a restart
    juce::int64 sourcePos = 0;          // next source sample to read
    juce::WindowedSincInterpolator resamplers[2];

    std::atomic<juce::int64> playPos { 0 };
    std::atomic<juce::int64> validEnd { 0 };
    std::atomic<juce::int64> totalLength { 0 };
    std::atomic<bool> attached { false };
    std::atomic<bool> playing { false };
    std::atomic<bool> inRing { false };  // the audio thread is copying out of the ring

    JUCE_DECLARE_NON_COPYABLE(PreviewTransport)
};
