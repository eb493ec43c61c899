// The theme and the custom controls, rendered headlessly into images: the
// fonts really are the embedded faces (and fall back when one is missing), the
// level meter's column and zones sit where the dB scale says, the Enhance
// button acts only on a release inside it, the drag handle starts only real
// drags of existing files, and the choice rows follow their parameter however
// it changes. Also writes ui-gallery.png with every control in every mode, and
// ui-gallery-panel.png with the whole panel in the states a user meets.

#include "processor/PluginProcessor.h"
#include "ui/LarimoUI.h"
#include "ui/PluginEditor.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>

namespace
{

class UiControls : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    Theme::LookAndFeel lookAndFeel;
};

juce::Image render(juce::Component& c, float scale = 1.0f)
{
    juce::Image image(juce::Image::ARGB, juce::roundToInt((float) c.getWidth() * scale),
                      juce::roundToInt((float) c.getHeight() * scale), true);
    juce::Graphics g(image);
    g.addTransform(juce::AffineTransform::scale(scale));
    c.paintEntireComponent(g, true);
    return image;
}

juce::MouseEvent mouseAt(juce::Component& c, juce::Point<float> position, juce::Point<float> downAt)
{
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                            0.0f, &c, &c, juce::Time::getCurrentTime(), downAt, juce::Time::getCurrentTime(), 1,
                            position != downAt);
}

bool near(juce::Colour a, juce::Colour b, int tolerance = 6)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance
           && std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

std::string describe(juce::Colour c)
{
    return c.toDisplayString(false).toStdString();
}

// The set of clearly lit pixels (text, bright lines) of a region.
std::vector<bool> litMask(const juce::Image& image, juce::Rectangle<int> area)
{
    std::vector<bool> mask;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            mask.push_back(image.getPixelAt(x, y).getBrightness() > 0.3f);
    return mask;
}

} // namespace

// ============================================================================
// Theme

TEST_F(UiControls, FontsAreTheEmbeddedFacesByStyle)
{
    const auto& f = Theme::faces();
    ASSERT_NE(f.light, nullptr);
    ASSERT_NE(f.medium, nullptr);
    ASSERT_NE(f.semiBold, nullptr);
    ASSERT_NE(f.orbitron, nullptr);
    ASSERT_NE(f.unbounded, nullptr);
    EXPECT_EQ(f.light->getName(), "Rajdhani");
    EXPECT_EQ(f.orbitron->getName(), "Orbitron");
    EXPECT_EQ(f.unbounded->getName(), "Unbounded Black");

    EXPECT_EQ(Theme::font(12.0f, 7).getTypefacePtr(), f.semiBold);
    EXPECT_EQ(Theme::font(12.0f, 2).getTypefacePtr(), f.semiBold);
    EXPECT_EQ(Theme::font(12.0f, 1).getTypefacePtr(), f.medium);
    EXPECT_EQ(Theme::font(12.0f, -1).getTypefacePtr(), f.light);
    EXPECT_FLOAT_EQ(Theme::font(12.0f, 1).getHeight(), 12.0f);
    EXPECT_EQ(Theme::logoFont(20.0f).getTypefacePtr(), f.orbitron);

    // JUCE widgets' default font: bold becomes SemiBold, everything else Medium.
    EXPECT_EQ(lookAndFeel.getTypefaceForFont(juce::Font(20.0f, juce::Font::bold)), f.semiBold);
    EXPECT_EQ(lookAndFeel.getTypefaceForFont(juce::Font(20.0f)), f.medium);
}

TEST_F(UiControls, AMissingFaceFallsBackToTheDefaultFontAndStillDraws)
{
    const Theme::Typefaces none;
    const auto fallback = Theme::fontFrom(none, 18.0f, 2);
    EXPECT_EQ(fallback.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
    EXPECT_FLOAT_EQ(fallback.getHeight(), 18.0f);
    EXPECT_FALSE(fallback.isBold());

    juce::Image image(juce::Image::ARGB, 120, 30, true);
    juce::Graphics g(image);
    g.setColour(juce::Colours::white);
    g.setFont(fallback);
    g.drawText("Enhance", 0, 0, 120, 30, juce::Justification::centred);
    int lit = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 120; ++x)
            lit += image.getPixelAt(x, y).getAlpha() > 128;
    EXPECT_GT(lit, 40);
}

// ============================================================================
// Level meter, at its design size: inner columns 25 wide from y 36 to 320.

namespace
{

constexpr int kColumnX = 30;  // inside bar 0's column, right of the sheen
constexpr float kBottom = 320.0f, kHeight = 284.0f;

float levelY(float db) { return kBottom - juce::jlimit(0.0f, 1.0f, (db + 60.0f) / 60.0f) * kHeight; }

// The level whose 2-pixel line covers the whole of pixel row `row`.
float levelCoveringRow(int row) { return ((kBottom - ((float) row + 0.5f)) / kHeight) * 60.0f - 60.0f; }

// Rows between the segment lines, which lie every 3 pixels up from the bottom.
int clearRowNear(float y)
{
    int row = (int) y;
    while ((317 - row) % 3 == 0)
        ++row;
    return row;
}

} // namespace

TEST_F(UiControls, MeterColumnFillsToItsLevelInThreeZones)
{
    struct Case
    {
        float rmsDb;
        float probeDb;       // a level inside the column where the colour is checked
        juce::Colour colour; // expected there
    };
    const juce::Colour brightAccent(0xff60ff87);
    const Case cases[] = {
        { -12.0f, -12.5f, Theme::accent },  // the top of the gradient zone
        { -6.0f, -9.0f, brightAccent },     // above the 80 % mark
        { -2.0f, -2.5f, Theme::warn },      // above the 95 % mark
        { -2.0f, -6.0f, brightAccent },
        { 3.0f, 0.5f, Theme::warn },        // over 0 dB: drawn at the top
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.rmsDb) + " dB, probe at " + std::to_string(c.probeDb));
        LevelMeter meter;
        meter.setSize(108, 388);
        meter.channels[0].displayRmsDb = c.rmsDb;
        const auto image = render(meter);

        const auto inside = image.getPixelAt(kColumnX, clearRowNear(levelY(c.probeDb)));
        EXPECT_TRUE(near(inside, c.colour, 10)) << describe(inside) << " wanted " << describe(c.colour);

        // Just above the level the well is dark again; bar 1 (channel 1 at -100) is empty.
        const auto above = image.getPixelAt(kColumnX, clearRowNear(levelY(c.rmsDb) - 4.0f));
        if (c.rmsDb < 0.0f)
        {
            EXPECT_LT(above.getBrightness(), 0.15f) << describe(above);
        }
        EXPECT_LT(image.getPixelAt(kColumnX + 33, clearRowNear(levelY(-30.0f))).getBrightness(), 0.15f);
    }

    // The gradient zone runs from accentDim at the bottom to accent at -12 dB.
    LevelMeter meter;
    meter.setSize(108, 388);
    meter.channels[0].displayRmsDb = -12.0f;
    const auto image = render(meter);
    EXPECT_TRUE(near(image.getPixelAt(kColumnX, clearRowNear(kBottom - 2.0f)), Theme::accentDim, 12));
}

TEST_F(UiControls, NewMeterShowsNoColumnOrLinesAndMonoLettersBothBarsM)
{
    LevelMeter fresh;
    fresh.setSize(108, 388);
    const auto empty = render(fresh);

    for (int y = 37; y < 320; ++y)
        for (int x : { kColumnX, kColumnX + 33 })
            ASSERT_LT(empty.getPixelAt(x, y).getBrightness(), 0.15f) << "x " << x << ", y " << y;

    // Stereo letters differ (L, R); mono letters are the same (M, M).
    const juce::Rectangle<int> letter0(10, 322, 29, 14), letter1(43, 322, 29, 14);
    EXPECT_NE(litMask(empty, letter0), litMask(empty, letter1.withX(43)));

    LevelMeter mono;
    mono.setSize(108, 388);
    mono.numChannels = 1;
    mono.channels[0].displayRmsDb = -6.0f;
    mono.channels[1].displayRmsDb = -100.0f;
    const auto image = render(mono);
    EXPECT_EQ(litMask(image, letter0), litMask(image, letter1));
    EXPECT_GT(image.getPixelAt(kColumnX + 33, clearRowNear(levelY(-20.0f))).getBrightness(), 0.5f)
        << "bar 1 shows channel 0";
}

TEST_F(UiControls, MeterPeakAndHoldLinesAndReadouts)
{
    LevelMeter meter;
    meter.setSize(108, 388);
    // Rows clear of the segment lines: 40 (about -0.95 dB), 52 (-3.5 dB), 139 (-21.8 dB).
    meter.channels[0].displayRmsDb = -40.0f;
    meter.channels[0].displayPeakDb = levelCoveringRow(40);  // above -1 dB: the warning colour
    meter.channels[0].holdDb = levelCoveringRow(139);
    meter.channels[1].displayPeakDb = -60.0f;                // exactly -60: no line
    auto image = render(meter);

    EXPECT_TRUE(near(image.getPixelAt(kColumnX, 40), Theme::warn, 12)) << describe(image.getPixelAt(kColumnX, 40));
    const auto hold = juce::Colours::black.overlaidWith(Theme::silver.withAlpha((juce::uint8) 0xe6));
    EXPECT_TRUE(near(image.getPixelAt(kColumnX, 139), hold, 12)) << describe(image.getPixelAt(kColumnX, 139));
    EXPECT_LT(image.getPixelAt(kColumnX + 33, 319).getBrightness(), 0.15f);

    meter.channels[0].displayPeakDb = levelCoveringRow(52);
    image = render(meter);
    EXPECT_TRUE(near(image.getPixelAt(kColumnX, 52), juce::Colour(0xff7bff9b), 12))
        << describe(image.getPixelAt(kColumnX, 52));

    EXPECT_EQ(LevelMeter::readoutText(-99.0f), "-99.0");
    EXPECT_EQ(LevelMeter::readoutText(-99.01f), "-inf");
    EXPECT_EQ(LevelMeter::readoutText(-100.0f), "-inf");
    EXPECT_EQ(LevelMeter::readoutText(-3.24f), "-3.2");
    EXPECT_EQ(LevelMeter::readoutText(0.0f), "0.0");

    // A click clears the hold lines and the highest peak, nothing else.
    meter.maxPeakDb = -1.0f;
    meter.mouseDown(mouseAt(meter, { 50.0f, 50.0f }, { 50.0f, 50.0f }));
    EXPECT_EQ(meter.channels[0].holdDb, -100.0f);
    EXPECT_EQ(meter.maxPeakDb, -100.0f);
    EXPECT_EQ(meter.channels[0].displayPeakDb, levelCoveringRow(52));
}

TEST_F(UiControls, MeterBodyIsRenderedOncePerSizeAndScale)
{
    LevelMeter meter;
    meter.setSize(108, 388);
    render(meter);
    const auto first = meter.background;
    ASSERT_TRUE(first.isValid());
    EXPECT_EQ(first.getWidth(), 108);

    meter.channels[0].displayRmsDb = -10.0f;
    render(meter);
    EXPECT_TRUE(meter.background == first) << "level changes reuse the body";

    render(meter, 2.0f);
    EXPECT_EQ(meter.background.getWidth(), 216) << "rendered again at the physical scale";

    meter.setSize(120, 400);
    EXPECT_TRUE(meter.background.isNull()) << "a resize discards it";
}

// ============================================================================
// Buttons

TEST_F(UiControls, PerimeterSegmentFollowsTheOutlineAndWraps)
{
    // JUCE's rectangle starts at the bottom-left corner and runs up the left
    // edge, along the top and down the right edge: 300 long.
    juce::Path rect;
    rect.addRectangle(0.0f, 0.0f, 100.0f, 50.0f);

    const auto points = [](const juce::Path& p) {
        std::vector<juce::Point<float>> out;
        for (juce::Path::Iterator it(p); it.next();)
            out.push_back({ it.x1, it.y1 });
        return out;
    };

    const auto half = points(perimeterSegment(rect, 0.0f, 0.5f, 10));
    ASSERT_EQ(half.size(), 11u);
    EXPECT_NEAR(half.front().y, 50.0f, 0.01f);
    EXPECT_NEAR(half[1].y, 35.0f, 0.01f);       // 15 up the left edge
    EXPECT_NEAR(half.back().x, 100.0f, 0.01f);  // 150 along: the top-right corner
    EXPECT_NEAR(half.back().y, 0.0f, 0.01f);

    // From 270 (on the bottom edge, going left) across the start to 30 up the left edge.
    const auto wrap = points(perimeterSegment(rect, 0.9f, 1.1f, 4));
    ASSERT_EQ(wrap.size(), 5u);
    EXPECT_NEAR(wrap.front().x, 30.0f, 0.01f);
    EXPECT_NEAR(wrap.front().y, 50.0f, 0.01f);
    EXPECT_NEAR(wrap[2].x, 0.0f, 0.01f);  // 300 = the start
    EXPECT_NEAR(wrap[2].y, 50.0f, 0.01f);
    EXPECT_NEAR(wrap.back().x, 0.0f, 0.01f);
    EXPECT_NEAR(wrap.back().y, 20.0f, 0.01f);

    EXPECT_TRUE(perimeterSegment(rect, 0.5f, 0.5f, 8).isEmpty());
    EXPECT_TRUE(perimeterSegment(juce::Path(), 0.0f, 1.0f, 8).isEmpty());
}

TEST_F(UiControls, ButtonsActOnlyOnAReleaseInside)
{
    EnhanceButton enhance;
    ExportButton exportButton;

    for (juce::Component* c : { (juce::Component*) &enhance, (juce::Component*) &exportButton })
    {
        c->setSize(250, 222);
        int clicks = 0;
        if (c == &enhance)
            enhance.onClick = [&] { ++clicks; };
        else
            exportButton.onClick = [&] { ++clicks; };

        const juce::Point<float> down { 100.0f, 100.0f };
        c->mouseDown(mouseAt(*c, down, down));
        c->mouseUp(mouseAt(*c, { 260.0f, 100.0f }, down));  // dragged out, released outside
        EXPECT_EQ(clicks, 0);

        c->mouseDown(mouseAt(*c, down, down));
        c->mouseUp(mouseAt(*c, { 249.0f, 221.0f }, down));
        EXPECT_EQ(clicks, 1);
    }

    EXPECT_FALSE(enhance.pressed);
}

TEST_F(UiControls, DragHandleStartsOnlyRealDragsOfAnExistingFile)
{
    const auto file = juce::File::createTempFile(".wav");
    file.replaceWithText("RIFF");
    DragHandle handle;
    handle.setSize(260, 52);
    handle.file = file;
    juce::StringArray offered;
    std::function<void()> finish;
    handle.startExternalDrag = [&](const juce::StringArray& files, std::function<void()> finished) {
        offered = files;
        finish = std::move(finished);
    };

    const juce::Point<float> down { 20.0f, 20.0f };
    handle.mouseDrag(mouseAt(handle, { 22.0f, 22.0f }, down));  // under 4 units
    EXPECT_TRUE(offered.isEmpty());

    handle.mouseDrag(mouseAt(handle, { 26.0f, 20.0f }, down));
    EXPECT_EQ(offered, juce::StringArray(file.getFullPathName()));
    EXPECT_TRUE(handle.dragging);
    handle.mouseDrag(mouseAt(handle, { 40.0f, 20.0f }, down));  // one drag at a time
    EXPECT_EQ(offered.size(), 1);
    finish();
    EXPECT_FALSE(handle.dragging);

    offered.clear();
    file.deleteFile();
    handle.mouseDrag(mouseAt(handle, { 40.0f, 20.0f }, down));
    EXPECT_TRUE(offered.isEmpty()) << "the rendered file is gone";
}

TEST_F(UiControls, CachedLayersDrawAtFullStrength)
{
    // The largest value of the weakest (white text) or the green channel (accent text).
    const auto brightest = [](const juce::Image& image, juce::Rectangle<int> area, bool greenOnly = false) {
        int best = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto c = image.getPixelAt(x, y);
                best = std::max(best, greenOnly ? (int) c.getGreen()
                                                : (int) std::min({ c.getRed(), c.getGreen(), c.getBlue() }));
            }
        return best;
    };

    // The white title of a ready button and the readout of a meter, both drawn
    // from cached images after translucent fills.
    EnhanceButton button;
    button.setSize(250, 222);
    button.mode = EnhanceButton::ready;
    EXPECT_GT(brightest(render(button), { 36, 106, 178, 44 }), 240);

    LevelMeter meter;
    meter.setSize(108, 388);
    meter.maxPeakDb = -3.0f;
    EXPECT_GT(brightest(render(meter), { 8, 353, 46, 27 }, true), 230);
}

// ============================================================================
// Choice rows

TEST_F(UiControls, ChoiceRowMirrorsItsParameterHoweverItChanges)
{
    LarimoAudioProcessor p;
    ChoiceRow target(p, "target", { "0 dB", "-3 dB", "-6 dB" }, 92, 10);
    ChoiceRow quality(p, "oversampling", { "Normal", "HQ" }, 92, 10);  // one label short
    target.setSize(612, 36);

    const auto lit = [](ChoiceRow& row) {
        std::vector<bool> on;
        for (int i = 0; i < row.buttons.size(); ++i)
            on.push_back(row.button(i).getToggleState());
        return on;
    };

    EXPECT_EQ(target.button(0).getX(), 158);
    EXPECT_EQ(target.button(1).getX(), 260);
    EXPECT_EQ(target.button(2).getX(), 362);
    EXPECT_EQ(target.button(2).getWidth(), 92);
    EXPECT_EQ(quality.button(2).getButtonText(), "Ultra") << "the parameter's own name";
    EXPECT_EQ(lit(target), (std::vector<bool> { false, true, false }));
    EXPECT_EQ(lit(quality), (std::vector<bool> { false, false, true }));

    p.setCurrentProgram(1);  // "Loud (0 dB peak)"
    juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    EXPECT_EQ(lit(target), (std::vector<bool> { true, false, false }));

    // A restored state lights its values.
    LarimoAudioProcessor other;
    other.parameters.getParameter("target")->setValueNotifyingHost(1.0f);
    juce::MemoryBlock state;
    other.getStateInformation(state);
    p.setStateInformation(state.getData(), (int) state.getSize());
    juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    EXPECT_EQ(lit(target), (std::vector<bool> { false, false, true }));

    // A click sets the parameter; the button lights through the attachment.
    quality.button(1).triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    EXPECT_EQ(p.getQualityIndex(), 1);
    EXPECT_EQ(lit(quality), (std::vector<bool> { false, true, false }));
}

// ============================================================================
// The gallery, for a person to look at.

TEST_F(UiControls, WritesTheGallery)
{
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    juce::Image gallery(juce::Image::RGB, 1300, 1200, true);
    juce::Graphics g(gallery);
    g.fillAll(Theme::bg);
    g.setFont(Theme::logoFont(22.0f));
    g.setColour(Theme::text);
    g.drawText("LARIMO controls", 20, 10, 400, 30, juce::Justification::left);
    g.setFont(juce::Font(Theme::faces().unbounded).withHeight(27.0f));
    g.drawText("LARIMO", 420, 10, 300, 30, juce::Justification::left);

    const auto place = [&](juce::Component& c, int x, int y, float scale = 1.0f) {
        g.drawImageAt(render(c, scale), x, y);
    };

    const char* modes[] = { "no file", "ready", "working", "done" };
    for (int m = 0; m < 4; ++m)
    {
        EnhanceButton b;
        b.setSize(250, 222);
        b.mode = m;
        b.progress = 0.37f;
        b.phaseText = "Learning noise";
        b.clock = 1.3;
        b.flashTime = m == 3 ? 0.6f : 0.0f;
        b.hovered = m == 1;
        place(b, 20 + 260 * m, 50);
        g.setColour(Theme::textDim);
        g.setFont(Theme::font(14.0f, 1));
        g.drawText(modes[m], 20 + 260 * m, 272, 250, 18, juce::Justification::centred);
    }

    ExportButton exportButton;
    exportButton.setSize(260, 52);
    place(exportButton, 20, 310);
    exportButton.hovered = true;
    exportButton.subtitle = "saved: interview_LARIMO.wav";
    place(exportButton, 300, 310);
    DragHandle handle;
    handle.setSize(260, 52);
    handle.file = juce::File("/tmp/interview_LARIMO.wav");
    place(handle, 580, 310);

    LarimoAudioProcessor p;
    ChoiceRow target(p, "target", { "0 dB", "-3 dB", "-6 dB" }, 92, 10);
    target.setSize(320, 34);
    target.setLookAndFeel(&lookAndFeel);
    place(target, 860, 310);
    ChoiceRow quality(p, "oversampling", { "Normal", "HQ", "Ultra" }, 92, 10);
    quality.setSize(320, 34);
    place(quality, 860, 350);

    const float levels[][3] = { { -100.0f, -100.0f, -100.0f }, { -12.0f, -8.0f, -5.0f }, { -6.0f, -3.0f, -2.0f },
                                { -2.0f, -0.3f, -0.2f } };
    for (int i = 0; i < 4; ++i)
    {
        LevelMeter meter;
        meter.setSize(108, 388);
        meter.isInput = i % 2 == 0;
        meter.label = meter.isInput ? "INPUT" : "OUTPUT";
        meter.numChannels = i == 3 ? 1 : 2;
        for (auto& c : meter.channels)
        {
            c.displayRmsDb = levels[i][0];
            c.displayPeakDb = levels[i][1];
            c.holdDb = levels[i][2];
        }
        meter.channels[1].displayRmsDb -= 4.0f;
        meter.maxPeakDb = levels[i][2];
        place(meter, 20 + 120 * i, 400);
        if (i == 2)
            place(meter, 520, 400, 2.0f);  // the same meter at 2x
    }

    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    const juce::File out(LARIMO_GALLERY_PATH);
    out.deleteFile();
    juce::FileOutputStream stream(out);
    ASSERT_TRUE(stream.openedOk());
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(gallery, stream));
}

// The whole panel as the user meets it: ready with a preset, done with the
// result in plain words and no audio output, and the plug-in's panel.
TEST_F(UiControls, WritesThePanelGallery)
{
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    juce::Image gallery(juce::Image::RGB, 860 * 2 + 20, 600 * 2 + 20, true);
    juce::Graphics g(gallery);
    g.fillAll(juce::Colours::grey);

    const auto tempFolder = juce::File::createTempFile("larimo-panel");
    tempFolder.createDirectory();
    const auto source = tempFolder.getChildFile("interview with guest.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(source), 48000.0, 2, 16, {}, 0));
        juce::AudioBuffer<float> silence(2, 48000);
        silence.clear();
        writer->writeFromAudioSampleBuffer(silence, 0, silence.getNumSamples());
    }
    const auto rendered = tempFolder.getChildFile("interview with guest_LARIMO.wav");
    source.copyFileTo(rendered);

    const auto place = [&](bool standalone, int loudness, bool done, int x, int y) {
        LarimoAudioProcessor p;
        p.isStandaloneApp = standalone;
        p.previewAvailable = false;
        juce::String error;
        EXPECT_TRUE(p.loadFile(source, error)) << error;
        if (loudness > 0)
            p.chooseLoudness(loudness);
        LarimoMainPanel panel(p);
        panel.dropZone.onAudioSettings = [] {};

        if (done)
        {
            const juce::ScopedLock lock(p.statusLock);
            p.resultFile = rendered;
            p.rememberChoicesOfResult();
            p.lastResult.ok = true;
            p.lastResult.sampleRate = 48000.0;
            p.lastResult.lengthInSamples = 48000 * 120;
            p.lastResult.totalSeconds = 0.75;
            p.lastResult.loudnessLufs = -16.02f;
            p.lastResult.truePeakDb = -1.12f;
            p.lastResult.nrDepthDb = -24.0f;
            p.lastResult.leveller = larimo::Leveller::voices;
            p.lastResult.voiceCount = 2;
            p.jobState = LarimoAudioProcessor::done;
        }

        panel.frame(0.0);
        g.drawImageAt(render(panel), x, y);
    };

    place(true, 1, false, 0, 0);
    place(true, 1, true, 860 + 20, 0);
    place(true, 0, false, 0, 600 + 20);
    place(false, 2, true, 860 + 20, 600 + 20);
    tempFolder.deleteRecursively();

    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    const auto out = juce::File(LARIMO_GALLERY_PATH).getSiblingFile("ui-gallery-panel.png");
    out.deleteFile();
    juce::FileOutputStream stream(out);
    ASSERT_TRUE(stream.openedOk());
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(gallery, stream));
}
