/*
 * Draws a two-bar level meter with a dB scale, channel letters and two numeric readouts. Painting
 * works from three prepared images: the still background, one fully lit column and the segment
 * lines. Each paint copies the background, uncovers as much of the lit column as the level asks
 * for, then lays the segments, hold lines and readouts over it. Cached and live parts line up
 * because both take their positions from the same layout, computed from the component's size. The
 * levels are only read here, except that a mouse click resets the held maxima.
 */
#include "ui/LarimoUI.h"
#include "ui/Theme.h"

#include <limits>

namespace
{

// The meter's geometry in its own coordinates; every part height is limited
// by the space left, so a tiny meter degrades without negative sizes.
struct MeterLayout
{
    float W, H, hh;
    float ya, ha;              // bar area
    float letterTop, letterH;  // channel-letter strip
    float readoutTop, readoutH;
    float sw, scaleX;          // scale column
    float b, left;             // bar width and the left edge of bar 0
    float iy, ih, yb, iw;      // inner column

    // Height is shared out in turn to title, readout, gap and letters, and the bars get what is
    // left. A meter of 108 by 388 has H = 372, hh = 20, readoutH = 44, gap = 6 and letterH = 14,
    // so ha = 288 and the bar area runs from 34 to 322.
    MeterLayout(float w, float h, bool isInput)
    {
        W = std::max(w - 16.0f, 0.0f);
        H = std::max(h - 16.0f, 0.0f);
        hh = std::min(H, 20.0f);
        const float rest = H - hh;
        readoutH = std::min(rest, 44.0f);
        readoutTop = 8.0f + H - readoutH;
        const float aboveReadout = rest - readoutH;
        const float gap = std::min(aboveReadout, 6.0f);
        const float barsAndLetters = aboveReadout - gap;
        letterH = std::min(barsAndLetters, 14.0f);
        ya = 8.0f + hh + gap;
        ha = barsAndLetters - letterH;
        letterTop = ya + ha;

        sw = std::min(W, 26.0f);
        // The scale stands to the right of an input meter's bars and to the left of an output
        // meter's. At W = 92 an input has bars at 10 and 43, each 29 wide, and its scale from 74;
        // an output has its scale from 8 and bars at 36 and 69.
        scaleX = isInput ? 8.0f + W - sw : 8.0f;
        const float a = std::max(W - sw - 4.0f, 0.0f);
        b = (a - 4.0f) / 2.0f;
        left = isInput ? 8.0f : 8.0f + sw;

        iy = ya + 2.0f;
        ih = std::max(ha - 4.0f, 0.0f);
        yb = iy + ih;
        iw = std::max(b - 4.0f, 0.0f);
    }

    float barX(int c) const { return left + 2.0f + (float) c * (b + 4.0f); }
    // Linear in dB and clamped at both ends. With yb = 320 and ih = 284, -12 dB is a fraction of
    // 0.8 and lands at 92.8; levels under -60 stay on yb and levels over 0 on iy.
    float y(float db) const { return yb - juce::jlimit(0.0f, 1.0f, (db + 60.0f) / 60.0f) * ih; }
};

} // namespace

void LevelMeter::mouseDown(const juce::MouseEvent&)
{
    // -100 lies under the -99 limit of readoutText, so the peak reads "-inf" until a louder value
    // comes in.
    channels[0].holdDb = channels[1].holdDb = -100.0f;
    maxPeakDb = -100.0f;
    repaint();
}

void LevelMeter::resized()
{
    // Emptying this one image is enough: paint tests it for null and then rebuilds all three
    // layers.
    background = {};
}

namespace
{

// A new transparent image of the meter's pixel size with a context that draws
// in the meter's own coordinates.
juce::Image layerImage(int pw, int ph)
{
    return juce::Image(juce::Image::ARGB, pw, ph, true);
}

// Images are drawn with the context's current opacity: always at full.
void drawLayer(juce::Graphics& g, const juce::Image& layer, float w, float h)
{
    g.setOpacity(1.0f);
    // Layers hold physical pixels while g works in component units, so a layer 162 pixels wide is
    // drawn at a factor of 0.667 for a width of 108.
    g.drawImageTransformed(layer, juce::AffineTransform::scale(w / (float) layer.getWidth(), h / (float) layer.getHeight()));
}

} // namespace

void LevelMeter::renderLayers(float scale, int pw, int ph)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    const MeterLayout m(w, h, isInput);
    const auto transform = juce::AffineTransform::scale(scale);

    // The body with everything that does not move: title, wells, letters, scale, captions.
    background = layerImage(pw, ph);
    {
        juce::Graphics g(background);
        g.addTransform(transform);
        Theme::drawPanel(g, { 0.0f, 0.0f, w, h }, 6.0f);

        g.setColour(Theme::accent);
        g.fillRect(9.0f, std::floor(m.hh / 2.0f) + 2.0f, 2.0f, 12.0f);
        g.setColour(Theme::text);
        g.setFont(Theme::font(15.0f, 2).withExtraKerningFactor(0.1f));
        g.drawText(label, juce::Rectangle<float>(16.0f, 8.0f, std::max(w - 24.0f, 0.0f), m.hh),
                   juce::Justification::centredLeft, false);

        for (int c = 0; c < 2; ++c)
        {
            const juce::Rectangle<float> well(m.barX(c), m.ya, m.b, m.ha);
            g.setGradientFill(juce::ColourGradient(juce::Colour(0xff000000), 0.0f, m.ya, juce::Colour(0xff08090a),
                                                   0.0f, m.ya + m.ha, false));
            g.fillRoundedRectangle(well, 2.0f);
            g.setColour(juce::Colour(0xff22282c));
            g.drawRoundedRectangle(well, 2.0f, 1.0f);

            g.setColour(Theme::textDim);
            g.setFont(Theme::font(11.5f, 2));
            g.drawText(numChannels == 1 ? "M" : c == 0 ? "L" : "R",
                       juce::Rectangle<float>(m.barX(c), m.letterTop, m.b, m.letterH), juce::Justification::centred,
                       true);
        }

        static const char* const marks[] = { "0", "-6", "-12", "-18", "-24", "-36", "-48", "-60" };
        // Each fraction is (dB + 60) / 60, as in MeterLayout::y: -36 gives 0.4. A mark and its
        // fraction have to change together.
        static constexpr float fractions[] = { 1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.4f, 0.2f, 0.0f };
        g.setFont(Theme::font(10.5f, 1));
        g.setColour(Theme::textDim.withAlpha((juce::uint8) 0xd9));

        for (int i = 0; i < 8; ++i)
            g.drawText(marks[i], juce::Rectangle<float>(m.scaleX, m.yb - fractions[i] * m.ih - 6.0f, m.sw, 12.0f),
                       juce::Justification::centred, true);

        const auto [peakArea, rmsArea] = readoutAreas();
        drawCaption(g, peakArea, "PEAK");
        drawCaption(g, rmsArea, "RMS");
    }

    // A fully lit column of bar 0: a level shows the part of it below its line.
    litColumn = layerImage(pw, ph);
    {
        juce::Graphics g(litColumn);
        g.addTransform(transform);
        // On the scale, 0.8 is -12 dB and 0.95 is -3 dB: the gradient ends at the first and the
        // warning colour starts at the second.
        const float ix = m.barX(0) + 2.0f, y80 = m.yb - 0.8f * m.ih, y95 = m.yb - 0.95f * m.ih;
        g.setGradientFill(juce::ColourGradient(Theme::accentDim, 0.0f, m.yb, Theme::accent, 0.0f, y80, false));
        g.fillRect(ix, y80, m.iw, m.yb - y80);
        g.setColour(Theme::accent.brighter(0.25f));
        g.fillRect(ix, y95, m.iw, y80 - y95);
        g.setColour(Theme::warn);
        g.fillRect(ix, m.iy, m.iw, y95 - m.iy);
    }

    // The segment lines over both columns.
    segments = layerImage(pw, ph);
    if (m.iw > 0.0f)
    {
        juce::Graphics g(segments);
        g.addTransform(transform);
        g.setColour(juce::Colour(0xb2050607));

        // Lines are spaced 3 units apart from the bottom up and cut to whole units; being
        // translucent, they darken a lit column instead of hiding it.
        for (int c = 0; c < 2; ++c)
            for (float y = m.yb - 3.0f; y > m.iy; y -= 3.0f)
                g.fillRect(m.barX(c) + 2.0f, (float) (int) y, m.iw, 1.0f);
    }

    layersChannels = numChannels;
}

void LevelMeter::paint(juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    const MeterLayout m(w, h, isInput);

    // The layers that do not move are rendered once per size, display scale
    // and channel count, at the display's physical resolution.
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    // At least one pixel each way, so that an empty component still gets valid images and
    // drawLayer never divides by zero.
    const int pw = std::max(1, juce::roundToInt(w * scale)), ph = std::max(1, juce::roundToInt(h * scale));

    if (background.isNull() || background.getWidth() != pw || background.getHeight() != ph
        || layersChannels != numChannels)
        renderLayers(scale, pw, ph);

    drawLayer(g, background, w, h);

    for (int c = 0; c < 2; ++c)
    {
        // With one channel both bars show channel 0.
        const auto& d = channels[numChannels == 1 ? 0 : c];
        const float ix = m.barX(c) + 2.0f;
        const float yr = m.y(d.displayRmsDb), yp = m.y(d.displayPeakDb);

        if (yr < m.yb && m.iw > 0.0f)
        {
            // The lit column below the level, moved over to this bar.
            const juce::Graphics::ScopedSaveState state(g);
            // The clip is set before the translation, so it stays on this bar while the image of
            // bar 0 slides under it. The saved state undoes both before the next bar.
            g.reduceClipRegion(juce::Rectangle<float>(ix, yr, m.iw, m.yb - yr).getSmallestIntegerContainer());
            g.addTransform(juce::AffineTransform::translation(ix - (m.barX(0) + 2.0f), 0.0f));
            drawLayer(g, litColumn, w, h);
        }

        // The range between RMS and peak gets a faint tint.
        if (yp < yr)
        {
            g.setColour(Theme::accent.withAlpha((juce::uint8) 0x2e));
            g.fillRect(ix, yp, m.iw, yr - yp);
        }

        if (d.displayPeakDb > -60.0f)
        {
            g.setColour(d.displayPeakDb > -1.0f ? Theme::warn : Theme::accent.brighter(0.5f));
            g.fillRect(ix, yp - 1.0f, m.iw, 2.0f);
        }
    }

    // The segments cut the levels drawn so far, while the hold lines that follow stay unbroken.
    drawLayer(g, segments, w, h);

    for (int c = 0; c < 2; ++c)
    {
        const auto& d = channels[numChannels == 1 ? 0 : c];
        const float ix = m.barX(c) + 2.0f;

        if (d.holdDb > -60.0f)
        {
            g.setColour(Theme::silver.withAlpha((juce::uint8) 0xe6));
            g.fillRect(ix, m.y(d.holdDb) - 1.0f, m.iw, 2.0f);
        }

        g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x0d));
        g.fillRect(ix, m.iy, 0.35f * m.iw, m.ih);
    }

    // The RMS readout shows the louder channel; for mono, -120 keeps channel 1 from winning.
    const float rms = std::max(channels[0].displayRmsDb, numChannels == 1 ? -120.0f : channels[1].displayRmsDb);
    const auto [peakArea, rmsArea] = readoutAreas();
    drawReadout(g, readouts[0], peakArea, maxPeakDb, maxPeakDb > -0.5f ? Theme::warn : Theme::accent);
    drawReadout(g, readouts[1], rmsArea, rms, Theme::text);
}

std::pair<juce::Rectangle<int>, juce::Rectangle<int>> LevelMeter::readoutAreas() const
{
    const MeterLayout m((float) getWidth(), (float) getHeight(), isInput);
    const int gapTop = (int) std::min(m.readoutH, 4.0f);
    const int ry = (int) m.readoutTop + gapTop, rh = (int) m.readoutH - gapTop;
    // An odd width gives its spare unit to the right half, so the two areas always fill W.
    const int W = (int) m.W, half = W / 2;
    return { { 8, ry, half, rh }, { 8 + half, ry, W - half, rh } };
}

void LevelMeter::drawCaption(juce::Graphics& g, juce::Rectangle<int> area, const char* caption)
{
    g.setColour(Theme::textDim);
    g.setFont(Theme::font(10.5f, 2).withExtraKerningFactor(0.08f));
    g.drawText(caption, area.withHeight(std::min(area.getHeight(), 13)), juce::Justification::centred, true);
}

void LevelMeter::drawReadout(juce::Graphics& g, Readout& cache, juce::Rectangle<int> area, float valueDb,
                             juce::Colour colour)
{
    // The value's text is set again only when its tenth of a dB or its colour changes.
    const int key = valueDb < -99.0f ? std::numeric_limits<int>::min() : juce::roundToInt(valueDb * 10.0f);
    const auto valueArea = area.withTrimmedTop(std::min(area.getHeight(), 13));

    // Leaving before the cache is updated keeps a change pending until there is room to draw it.
    if (valueArea.isEmpty())
        return;

    const bool changed = cache.key != key || cache.colour != colour;
    cache.key = key;
    cache.colour = colour;

    Theme::drawCached(g, cache.image, valueArea, changed, [&](juce::Graphics& t) {
        t.setColour(colour);
        t.setFont(Theme::font(16.0f, 2));
        t.drawFittedText(readoutText(valueDb), valueArea.withPosition(0, 0), juce::Justification::centred, 1, 0.8f);
    });
}

juce::String LevelMeter::readoutText(float valueDb)
{
    return valueDb < -99.0f ? juce::String("-inf") : juce::String(valueDb, 1);
}
