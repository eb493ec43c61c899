/*
 * Builds the main panel and the resizable editor window around it, and keeps both in step with the
 * processor. A timer calls the panel's frame, which collects finished jobs, feeds the meters,
 * decides the status and repaints only what changed. Button clicks go the other way, into the
 * processor, and their effect is read back from its state instead of being remembered here.
 * Strings and results shared with the job are read under the processor's statusLock, while levels
 * and progress are atomics. The panel is laid out in fixed design coordinates, and the editor
 * scales it as a whole to the window's size.
 */
#include "ui/PluginEditor.h"

#include "processor/Choices.h"
#include "processor/PluginProcessor.h"

#include <tuple>

namespace
{

// These areas must cover what paint draws there: the status text fills 134 to 726 across and 376
// to 396 down. Text moved outside them would leave old pixels behind.
const juce::Rectangle<int> kStatusRepaintArea(124, 372, 612, 28);
const juce::Rectangle<int> kCeilingCaptionArea(130, 148, 600, 30);

juce::String signedDb(float value, int decimals)
{
    // No "-0.0": a value that rounds to zero is shown as zero.
    const auto text = decimals == 0 ? juce::String(juce::roundToInt(value)) : juce::String(value, decimals);
    return text.getFloatValue() == 0.0f ? juce::String(0.0f, decimals) : text;
}

} // namespace

// ============================================================================
LarimoMainPanel::LarimoMainPanel(LarimoAudioProcessor& p)
    : processor(p),
      // The rows show their parameters' own choices.
      loudnessRow(p, "loudness", {}, 112, 10),
      targetRow(p, "target", {}, 76, 8),
      qualityRow(p, "oversampling", {}, 92, 10),
      dropZone(p)
{
    inputMeter.label = "INPUT";
    inputMeter.isInput = true;
    outputMeter.label = "OUTPUT";
    outputMeter.isInput = false;

    enhanceButton.setTooltip(
        p.isStandaloneApp
            ? "Analyse the whole file and render an enhanced version (stereo fix, levelling, noise reduction, "
              "compression, gate, clipper, tube brightness, true-peak limiting)"
            : "Analyse the whole file and render an enhanced copy next to it (stereo fix, levelling, noise reduction, "
              "compression, gate, clipper, tube brightness, true-peak limiting)");

    const char* targetTips[] = {
        "0 dB true-peak ceiling: loudest. Fine for WAV / mastering; lossy encoders may add small overs - see README",
        "-3 dB true-peak ceiling (default): loud, with safe headroom for MP3 / AAC podcast encoding",
        "-6 dB true-peak ceiling: more headroom (for further mixing or processing)"
    };
    const char* qualityTips[] = {
        ("Normal: clipper and final true-peak limiter at the base rate (true-peak detection still 8x interpolated). "
         "Fastest."),
        "HQ: clipper and final true-peak limiter oversampled 2x (cleaner peaks, less aliasing)",
        "Ultra (default): clipper and final true-peak limiter oversampled 4x - cleanest peaks"
    };

    // The row's buttons come from the parameter's choices, so the smaller count bounds the loop
    // and neither the tips nor the buttons are read past their end.
    for (int i = 0; i < std::min(3, targetRow.buttons.size()); ++i)
        targetRow.button(i).setTooltip(targetTips[i]);
    for (int i = 0; i < std::min(3, qualityRow.buttons.size()); ++i)
        qualityRow.button(i).setTooltip(qualityTips[i]);

    const char* loudnessTips[] = {
        "Peak only: no loudness target - the speech peaks are placed under the peak ceiling below",
        "Podcast: -16 LUFS, at most -1 dBTP (Apple Podcasts, Spotify and most hosts)",
        "Streaming: -14 LUFS, at most -1 dBTP (YouTube, Spotify music loudness)",
        "Broadcast: -23 LUFS, at most -1 dBTP (EBU R128 radio and TV)"
    };
    // Added to the tips of settings that the live chain does not use; it is empty in the
    // standalone app.
    const juce::String enhanceOnly = p.isStandaloneApp ? "" : " Applies to Enhance, not to the live chain.";

    for (int i = 0; i < std::min((int) std::size(loudnessTips), loudnessRow.buttons.size()); ++i)
        loudnessRow.button(i).setTooltip(loudnessTips[i] + enhanceOnly);

    voicesButton.setTooltip("Tells the speakers apart and brings every voice and sentence to one level, moving the gain "
                            "only in pauses: for interviews, a guest on a weaker microphone, or a speaker who leans in "
                            "and out." + enhanceOnly);
    deEssButton.setTooltip("Turns down sibilants (\"s\", \"sh\") where they stand out more than the recording's own did");
    declickButton.setTooltip("Repairs mouth clicks, lip smacks and crackle from the sound on both sides; everything else "
                             "stays as it was." + enhanceOnly);
    breathsButton.setTooltip("Turns the breaths between phrases down by "
                             + juce::String(-larimo::kBreathReductionDb, 0) + " dB, stopping short of the words." + enhanceOnly);
    pausesButton.setTooltip("Shortens every pause between phrases longer than "
                            + juce::String(LarimoAudioProcessor::kMaxPauseSeconds, 0)
                            + " s to that, cut where it is quietest; the result is shorter." + enhanceOnly);
    reportButton.setTooltip("Open the visual report of this render in your browser");

    // A preset sets the leveller and de-esser toggles with it.
    loudnessRow.onChoose = [this](int index) { processor.chooseLoudness(index); };

    const std::pair<juce::TextButton*, const char*> toggles[] = {
        { &voicesButton, "voices" }, { &deEssButton, "deEss" }, { &declickButton, "declick" },
        { &breathsButton, "breaths" }, { &pausesButton, "shortenPauses" },
    };
    for (auto [button, id] : toggles)
    {
        button->setClickingTogglesState(true);
        // Each id must name an existing parameter, because the result of getParameter is
        // dereferenced at once. The attachments are kept in a member, since a button follows its
        // parameter only as long as its attachment lives.
        toggleAttachments.push_back(std::make_unique<juce::ButtonParameterAttachment>(*p.parameters.getParameter(id), *button));
        // Brings the button to the parameter's present value; without it the button would show its
        // default until the next change.
        toggleAttachments.back()->sendInitialUpdate();
        addAndMakeVisible(button);
    }

    enhanceButton.onClick = [this] { enhanceAction(); };
    reportButton.onClick = [this] { openReport(); };

    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &inputMeter, &outputMeter, &loudnessRow, &targetRow, &qualityRow, &enhanceButton, &dropZone })
        addAndMakeVisible(c);

    // Added without being shown: frame makes it visible once there is a finished, current result.
    addChildComponent(reportButton);
    showCeilingInUse();

    setSize(860, 600);
}

// All bounds are in the 860 by 600 design space and do not depend on the panel's actual size. They
// are tied to paintCentre, which draws the captions relative to the centre panel at (124, 72):
// voicesButton ends at y = 222 and its caption starts at 72 + 154 = 226. Move a switch and its
// caption together.
void LarimoMainPanel::resized()
{
    inputMeter.setBounds(8, 72, 108, 388);
    outputMeter.setBounds(744, 72, 108, 388);
    loudnessRow.setBounds(124, 108, 612, 34);
    targetRow.setBounds(300, 150, 260, 26);
    // Two columns of switches, each with its caption under it.
    voicesButton.setBounds(140, 192, 150, 30);
    declickButton.setBounds(140, 250, 150, 30);
    pausesButton.setBounds(140, 308, 150, 30);
    deEssButton.setBounds(570, 192, 150, 30);
    breathsButton.setBounds(570, 250, 150, 30);
    enhanceButton.setBounds(305, 184, 250, 188);
    reportButton.setBounds(640, 374, 86, 24);
    qualityRow.setBounds(124, 420, 612, 28);
    dropZone.setBounds(8, 468, 844, 124);
    // Emptied so that the next paint draws the header and centre afresh.
    headerCache = {};
    centreCache = {};
}

// The panel passes drags on to the drop zone, so a file can be dropped anywhere on it and one
// place decides which files are taken.
bool LarimoMainPanel::isInterestedInFileDrag(const juce::StringArray& files)
{
    return dropZone.isInterestedInFileDrag(files);
}

void LarimoMainPanel::filesDropped(const juce::StringArray& files, int x, int y)
{
    dropZone.filesDropped(files, x, y);
}

// ============================================================================
LarimoMainPanel::Status LarimoMainPanel::decideStatus() const
{
    const auto state = processor.jobState.load();

    if (! processor.hasSource)
        return { "Drop a podcast / voice file below to start", EnhanceButton::noFile };

    if (state == LarimoAudioProcessor::running)
        return { processor.isStandaloneApp
                     ? "Working - much faster than real time"
                     : "Working offline - much faster than real time. You can keep working in your DAW.",
                 EnhanceButton::working };

    if (state == LarimoAudioProcessor::done)
    {
        // A result that no longer fits the settings is offered for rendering again, and finished
        // stays unset, which hides the report button.
        if (! processor.isResultCurrent())
            return { "Settings changed - press Enhance Audio to render again", EnhanceButton::ready };

        larimo::EnhanceResult result;
        juce::String exported;
        {
            // The result and path are copied together under the lock, so that they belong to the
            // same render; the text is put together after it is released.
            const juce::ScopedLock lock(processor.statusLock);
            result = processor.lastResult;
            exported = processor.exportedPath;

            // An encoded export is described by what it measures as it decodes.
            if (exported.isNotEmpty() && std::isfinite(processor.exportedLoudnessLufs))
            {
                result.loudnessLufs = processor.exportedLoudnessLufs;
                result.truePeakDb = processor.exportedTruePeakDb;
            }
        }

        const auto summary = summaryOf(result);
        juce::String text;
        if (! processor.isStandaloneApp)
            text = "Saved " + processor.getResultFile().getFileName();
        else if (exported.isEmpty())
            text = "Enhanced";
        else
            text = "Exported " + juce::File(exported).getFileName();

        // Only this branch sets finished. An empty summary also drops the colon, so the line never
        // ends in ": ".
        return { summary.isEmpty() ? text : text + ": " + summary, EnhanceButton::done, true };
    }

    if (state == LarimoAudioProcessor::failed)
    {
        // The returned text is built before the lock is released, so failureText cannot change
        // halfway through the copy.
        const juce::ScopedLock lock(processor.statusLock);
        return { "Failed: " + processor.failureText, EnhanceButton::ready };
    }

    if (state == LarimoAudioProcessor::cancelled)
        return { "Cancelled", EnhanceButton::ready };

    // The label tables are indexed directly, so the quality and target indices have to stay within
    // them.
    const auto quality = juce::String(", Quality ") + larimo::kQualityLabels[(size_t) processor.getQualityIndex()];

    // With a preset, the line names the preset's own loudness and ceiling. Without one, the chosen
    // peak ceiling applies and is named instead.
    if (const auto* preset = larimo::presetForLoudness(processor.getLoudnessIndex()))
        return { juce::String("Ready: ") + preset->label + " (" + juce::String(preset->loudnessLufs, 0) + " LUFS, "
                     + juce::String(preset->ceilingDb, 0) + " dBTP)" + quality,
                 EnhanceButton::ready };

    return { juce::String("Ready: ") + larimo::kTargetLabels[(size_t) processor.getTargetIndex()] + " peak ceiling" + quality,
             EnhanceButton::ready };
}

// Joins the figures worth showing with a middle dot. Each part has its own test, so a value that
// is not finite or not known is left out and the others still appear.
juce::String LarimoMainPanel::summaryOf(const larimo::EnhanceResult& result)
{
    if (! result.ok)
        return {};

    const juce::String dot(juce::CharPointer_UTF8(" \xc2\xb7 "));
    juce::StringArray parts;

    if (std::isfinite(result.loudnessLufs))
        parts.add(signedDb(result.loudnessLufs, 1) + " LUFS");
    if (std::isfinite(result.truePeakDb))
        parts.add(signedDb(result.truePeakDb, 1) + " dBTP");
    // Below this threshold the rounded figure is at least 1 dB, so "noise 0 dB" cannot appear:
    // -0.6 shows as -1 and -0.4 is left out.
    if (result.nrDepthDb < -0.5f)
        parts.add("noise " + signedDb(result.nrDepthDb, 0) + " dB");
    if (result.leveller == larimo::Leveller::voices && result.voiceCount > 0)
        parts.add(juce::String(result.voiceCount) + (result.voiceCount == 1 ? " voice" : " voices") + " levelled");
    // Both divisors are tested first. For example, 28,800,000 samples at 48,000 Hz are 600 s of
    // audio; rendered in 12 s, that shows as "50x real time".
    if (result.totalSeconds > 0.0 && result.sampleRate > 0.0)
        parts.add(juce::String(juce::roundToInt((double) result.lengthInSamples / result.sampleRate / result.totalSeconds))
                  + "x real time");

    return parts.joinIntoString(dot);
}

// Called on every frame, but does its work only when the loudness choice has changed. The target
// row is usable only while no preset is chosen, because a preset brings its own ceiling.
void LarimoMainPanel::showCeilingInUse()
{
    const int loudness = processor.getLoudnessIndex();

    if (loudness == shownLoudness)
        return;

    shownLoudness = loudness;
    const bool inUse = larimo::presetForLoudness(loudness) == nullptr;
    targetRow.setEnabled(inUse);
    targetRow.setAlpha(inUse ? 1.0f : 0.3f);
    // Has the row set again from the target parameter, so that its buttons match the parameter in
    // the new state.
    targetRow.attachment->sendInitialUpdate();
    // The caption is painted by the panel and not by the row, so it needs its own repaint.
    repaint(kCeilingCaptionArea);
}

void LarimoMainPanel::openReport()
{
    juce::String error;
    const auto page = processor.writeReport(error);

    // An empty file means that the report was not written; the reason then goes to the drop zone's
    // notice.
    if (page == juce::File())
    {
        dropZone.notice = error;
        dropZone.refresh();
        return;
    }

    // The page's path is handed over as one argument, never through a shell.
    reportPage = page;
    // Kept in a member because the opener may still be running when this method returns; frame
    // goes on checking it. A second press replaces the process being watched.
    browser = std::make_unique<juce::ChildProcess>();

    // The flag 0 asks for neither of the child's output streams, as nothing here reads them.
    if (! browser->start(juce::StringArray { browserCommand, page.getFullPathName() }, 0))
        browser->kill();  // reported by checkBrowser as a failure

    checkBrowser();
}

// Looks without waiting, so the interface never blocks on the opener. Resetting the pointer at the
// end makes each opener count once; otherwise a failure would set the notice again on every frame.
void LarimoMainPanel::checkBrowser()
{
    if (browser == nullptr || browser->isRunning())
        return;

    // The opener hands the page to a browser and ends; one that ends in
    // failure (or could not start) found none.
    if (browser->getExitCode() != 0)
    {
        dropZone.notice = "No browser could be opened: the report is " + reportPage.getFullPathName();
        dropZone.refresh();
    }

    browser.reset();
}

// One button does what the state calls for: cancel a running job, pick a file if there is none, or
// start a render. If the present result still fits the settings, a press does nothing.
void LarimoMainPanel::enhanceAction()
{
    if (processor.jobState.load() == LarimoAudioProcessor::running)
    {
        processor.cancelEnhancement();
        return;
    }

    if (! processor.hasSource)
    {
        dropZone.browse();
        return;
    }

    if (processor.jobState.load() == LarimoAudioProcessor::done && processor.isResultCurrent())
        return;

    processor.startEnhancement();
    // Shows the new state at once instead of at the next timer tick. A step of 0 lets no meter
    // fall and no animation advance.
    frame(0.0);
}

// Takes the levels gathered since the last call and applies the meter's fall and hold times. Rises
// show at once, while falls are limited in dB per second and so depend on dt being the time
// between calls.
void LarimoMainPanel::feedMeter(LevelMeter& meter, std::atomic<float>* peaks, std::atomic<float>* meanSquares,
                                int channels, double dt)
{
    const auto before = std::make_tuple(meter.channels[0].displayPeakDb, meter.channels[0].displayRmsDb,
                                        meter.channels[0].holdDb, meter.channels[1].displayPeakDb,
                                        meter.channels[1].displayRmsDb, meter.channels[1].holdDb, meter.maxPeakDb,
                                        meter.numChannels);
    meter.numChannels = juce::jlimit(1, 2, channels);
    const auto step = (float) dt;

    for (int c = 0; c < 2; ++c)
    {
        // The exchange reads and clears in one step, so a level written in between is not lost. It
        // also means that each pair of atomics can feed only one meter.
        const float peak = peaks[c].exchange(0.0f), ms = meanSquares[c].exchange(0.0f);
        // A peak is an amplitude, so 0.5 gives about -6 dB; a mean square is a power and takes the
        // factor 10. The limits 1e-6 and 1e-12 both correspond to -120 dB, so the scale meets its
        // floor without a jump.
        const float peakDb = peak > 1e-6f ? 20.0f * std::log10(peak) : -120.0f;
        const float rmsDb = ms > 1e-12f ? 10.0f * std::log10(ms) : -120.0f;
        auto& d = meter.channels[c];

        // At 30 calls a second the peak falls by 1 dB and the RMS by 0.6 dB per call, but not
        // below the level just measured.
        d.displayPeakDb = std::max(d.displayPeakDb - 30.0f * step, peakDb);
        d.displayRmsDb = std::max(d.displayRmsDb - 18.0f * step, rmsDb);

        if (peakDb >= d.holdDb)
        {
            d.holdDb = peakDb;
            d.holdAge = 0.0f;
        }
        else
        {
            d.holdAge += step;
            // The hold line stands for 1.5 s after its last peak, then falls by 20 dB per second
            // until it meets the displayed peak.
            if (d.holdAge > 1.5f)
                d.holdDb = std::max(d.holdDb - 20.0f * step, d.displayPeakDb);
        }

        meter.maxPeakDb = std::max(meter.maxPeakDb, peakDb);
    }

    // A meter at rest (silence, everything at its floor) is not drawn again.
    if (std::make_tuple(meter.channels[0].displayPeakDb, meter.channels[0].displayRmsDb, meter.channels[0].holdDb,
                        meter.channels[1].displayPeakDb, meter.channels[1].displayRmsDb, meter.channels[1].holdDb,
                        meter.maxPeakDb, meter.numChannels)
        != before)
        meter.repaint();
}

void LarimoMainPanel::frame(double dt)
{
    // Comes before decideStatus, so a job state changed by this call shows in the same frame.
    processor.collectFinishedJob();

    // A host transport that starts takes over from preview; a preview that
    // reached its end turns its players off.
    if (processor.previewPlaying.load() && processor.hostPlaying.load())
        processor.stopPreview();
    else if (! processor.previewPlaying.load()
             && (processor.beforeTransport.isPlaying() || processor.afterTransport.isPlaying()))
        processor.stopPreview();

    showCeilingInUse();
    checkBrowser();

    feedMeter(inputMeter, processor.inputPeak, processor.inputMeanSquare, processor.meterInputChannels, dt);
    feedMeter(outputMeter, processor.outputPeak, processor.outputMeanSquare, processor.meterOutputChannels, dt);

    const auto status = decideStatus();
    reportButton.setVisible(status.finished);
    const float progress = processor.progress.load();
    juce::String phase;
    {
        const juce::ScopedLock lock(processor.statusLock);
        phase = processor.statusText;
    }

    auto& b = enhanceButton;

    // The finish is recognised by the button still being in working mode, so this test has to come
    // before the mode is overwritten below.
    if (status.finished && b.mode == EnhanceButton::working)
        b.flashTime = 1.2f;

    // Progress steps of up to 0.0005 are gathered instead of repainted. The comparison is with the
    // last value shown, so small steps add up until they pass the limit.
    if (b.mode != status.mode || std::abs(progress - b.progress) > 0.0005f || b.phaseText != phase)
    {
        b.mode = status.mode;
        b.progress = progress;
        b.phaseText = phase;
        b.repaint();
    }

    b.clock += dt;

    // While working or flashing, the button is repainted on every frame, as its clock moves even
    // if the progress does not. A repaint is only a request, so the picture is drawn after
    // flashTime has been lowered below and its last step to zero is seen too.
    if (b.mode == EnhanceButton::working || b.flashTime > 0.0f)
        b.repaint();

    b.flashTime = std::max(b.flashTime - (float) dt, 0.0f);

    if (status.text != statusLine)
    {
        statusLine = status.text;
        repaint(kStatusRepaintArea);
    }

    dropZone.refresh();
}

// ============================================================================
void LarimoMainPanel::paint(juce::Graphics& g)
{
    g.fillAll(Theme::bg);
    // The header and centre come from cached images; the false says that their contents have not
    // changed. Whatever does change, the status line and the ceiling caption, is drawn over them
    // each time.
    Theme::drawCached(g, headerCache, { 0, 0, 860, 64 }, false, [this](juce::Graphics& cg) { paintHeader(cg); });
    Theme::drawCached(g, centreCache, { 124, 72, 612, 388 }, false, [this](juce::Graphics& cg) { paintCentre(cg); });

    const auto state = processor.jobState.load();
    g.setFont(Theme::font(15.0f, 1));
    g.setColour(state == LarimoAudioProcessor::failed ? Theme::warn
                : state == LarimoAudioProcessor::done ? Theme::accent
                                                      : Theme::textDim);
    // Beside the REPORT button when it shows.
    g.drawFittedText(statusLine, 134, 376, reportButton.isVisible() ? 498 : 592, 20, juce::Justification::centred, 1,
                     0.7f);

    paintCeilingCaption(g);
}

void LarimoMainPanel::paintCeilingCaption(juce::Graphics& g)
{
    // Asks the processor for the choice each time, so a repaint of kCeilingCaptionArea is all that
    // showCeilingInUse needs to update it.
    const auto* preset = larimo::presetForLoudness(processor.getLoudnessIndex());
    g.setFont(Theme::font(13.0f, 2).withExtraKerningFactor(0.14f));
    g.setColour(Theme::textDim.withAlpha(preset != nullptr ? 0.45f : 1.0f));
    g.drawText("PEAK CEILING", juce::Rectangle<float>(134.0f, 150.0f, 156.0f, 26.0f), juce::Justification::centredRight,
               true);

    // Under a preset its own ceiling holds; the row above is out of use.
    if (preset != nullptr)
    {
        g.setColour(Theme::accent);
        g.drawText(juce::String(preset->ceilingDb, 0) + " dBTP", juce::Rectangle<float>(570.0f, 150.0f, 156.0f, 26.0f),
                   juce::Justification::centredLeft, true);
    }
}

void LarimoMainPanel::paintHeader(juce::Graphics& g)
{
    Theme::drawPanel(g, { 4.0f, 4.0f, 852.0f, 56.0f }, 6.0f);

    // The logo falls back to another font if its own typeface did not load. The position is
    // therefore taken from the outline's measured bounds and not from fixed widths.
    const auto logo = Theme::faces().unbounded != nullptr ? juce::Font(Theme::faces().unbounded).withHeight(27.0f)
                                                          : Theme::logoFont(27.0f);
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(logo, "LARIMO", 0.0f, 0.0f);
    juce::Path path;
    glyphs.createPath(path);
    path.applyTransform(juce::AffineTransform::scale(1.12f, 1.0f));
    const auto raw = path.getBounds();
    // Measured after the stretch, which changes the bounds. The left edge goes to 22 and the
    // middle to 32, the centre of a panel from 4 to 60.
    path.applyTransform(juce::AffineTransform::translation(22.0f - raw.getX(), 32.0f - raw.getCentreY()));
    const auto bounds = path.getBounds();

    // Two wide, faint strokes make a glow, strongest near the letters where they overlap; the
    // gradient fill then covers their inner half.
    g.setColour(Theme::accent.withAlpha((juce::uint8) 0x12));
    g.strokePath(path, juce::PathStrokeType(6.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.setColour(Theme::accent.withAlpha((juce::uint8) 0x24));
    g.strokePath(path, juce::PathStrokeType(3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    juce::ColourGradient fill(juce::Colour(0xffeafff0), 0.0f, bounds.getY(), juce::Colour(0xff1c9a46), 0.0f,
                              bounds.getBottom(), false);
    fill.addColour(0.38, juce::Colour(0xff7dffa0));
    fill.addColour(0.62, Theme::accent);
    g.setGradientFill(fill);
    g.fillPath(path);

    g.setFont(Theme::font(14.0f, 0).withExtraKerningFactor(0.22f));
    g.setColour(Theme::textDim);
    g.drawText("by KESTRO", juce::Rectangle<float>(bounds.getRight() + 12.0f, bounds.getBottom() - 14.0f, 100.0f, 14.0f),
               juce::Justification::bottomLeft, true);

    g.setFont(Theme::font(18.0f, 1).withExtraKerningFactor(0.1f));
    g.setColour(Theme::text);
    g.drawText("Intelligent Professional Audio Enhancer", juce::Rectangle<float>(300.0f, 6.0f, 534.0f, 52.0f),
               juce::Justification::centredRight, true);
}

void LarimoMainPanel::paintCentre(juce::Graphics& g)
{
    // Drawn from the origin, as the cached image has its own coordinates; paint places it at (124,
    // 72).
    Theme::drawPanel(g, { 0.0f, 0.0f, 612.0f, 388.0f }, 8.0f);

    g.setFont(Theme::font(17.0f, 2).withExtraKerningFactor(0.04f));
    g.setColour(Theme::text);
    g.drawText(processor.isStandaloneApp ? "Choose loudness:" : "Choose loudness (for Enhance):",
               juce::Rectangle<float>(0.0f, 10.0f, 612.0f, 22.0f), juce::Justification::centred, true);

    // What the switches beside the Enhance button do.
    g.setFont(Theme::font(12.0f, 1));
    g.setColour(Theme::textDim);
    // The captions are 150 wide like the switches, and 16 + 124 = 140 puts them under the left
    // column.
    const auto caption = [&](const juce::String& text, int x, int y) {
        g.drawFittedText(text, x, y, 150, 16, juce::Justification::centredTop, 1);
    };
    caption(processor.isStandaloneApp ? "one level for every voice" : "one level per voice (Enhance)", 16, 154);
    caption("mouth clicks and crackle", 16, 212);
    caption("to " + juce::String(LarimoAudioProcessor::kMaxPauseSeconds, 0) + " s at most", 16, 270);
    caption("softens sharp \"s\" sounds", 446, 154);
    caption(juce::String(-larimo::kBreathReductionDb, 0) + " dB quieter breaths", 446, 212);

    g.setFont(Theme::font(13.0f, 2).withExtraKerningFactor(0.14f));
    g.setColour(Theme::textDim);
    g.drawText("QUALITY", juce::Rectangle<float>(0.0f, 330.0f, 612.0f, 16.0f), juce::Justification::centred, true);
}

// ============================================================================
LarimoAudioProcessorEditor::LarimoAudioProcessorEditor(LarimoAudioProcessor& p)
    : AudioProcessorEditor(p), processor(p), mainPanel(p)
{
    // Read before the resize limits apply: they resize the editor, which stores its width.
    const int stored = p.parameters.state.getProperty("uiWidth", kDesignWidth);

    setLookAndFeel(&lookAndFeel);
    // Also set as the default, so that components outside this editor's tree, such as separate
    // popup windows, share the look.
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    addAndMakeVisible(mainPanel);

    setResizable(true, true);
    // Both limits have the same 43:30 shape, so the fixed aspect ratio can be kept at either end.
    setResizeLimits(602, 420, 1720, 1200);
    getConstrainer()->setFixedAspectRatio((double) kDesignWidth / kDesignHeight);

    // The stored width may come from saved state, so it is brought within the limits before the
    // height is derived from it.
    const int width = juce::jlimit(602, 1720, stored);
    setSize(width, juce::roundToInt(width * (double) kDesignHeight / kDesignWidth));

    // Fills in the status, meters and buttons before the first timer tick.
    mainPanel.frame(0.0);
    startTimer(33);
}

LarimoAudioProcessorEditor::~LarimoAudioProcessorEditor()
{
    // The timer stops first, so no frame runs during teardown. Both uses of lookAndFeel end before
    // the member itself is destroyed.
    stopTimer();
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    setLookAndFeel(nullptr);
}

void LarimoAudioProcessorEditor::paint(juce::Graphics& g)
{
    g.fillAll(Theme::bg);
}

void LarimoAudioProcessorEditor::resized()
{
    // The panel keeps its design size and only its transform changes, so none of its coordinates
    // depend on the window. A window 1.5 times the design width gives s = 1.5.
    const float s = (float) getWidth() / (float) kDesignWidth;
    mainPanel.setTransform(juce::AffineTransform::scale(s));
    mainPanel.setBounds(0, 0, kDesignWidth, kDesignHeight);
    // Stored in the processor's state, so the next editor opens at this width; the null undo
    // manager keeps resizing out of the undo history.
    processor.parameters.state.setProperty("uiWidth", getWidth(), nullptr);
}

void LarimoAudioProcessorEditor::timerCallback()
{
    // A fixed step close to the 33 ms timer period: the animations count ticks and do not measure
    // elapsed time.
    mainPanel.frame(1.0 / 30.0);
}

// The processor's editor is made here, so that the processor's own library
// does not depend on the interface's.
juce::AudioProcessorEditor* LarimoAudioProcessor::createEditor()
{
    // The caller takes ownership of the editor.
    return new LarimoAudioProcessorEditor(*this);
}
