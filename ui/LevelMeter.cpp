#include "ui/LarimoUI.h"
#include "ui/Theme.h"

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
    float y(float db) const { return yb - juce::jlimit(0.0f, 1.0f, (db + 60.0f) / 60.0f) * ih; }
};

} // namespace

void LevelMeter::mouseDown(const juce::MouseEvent&)
{
    channels[0].holdDb = channels[1].holdDb = -100.0f;
    maxPeakDb = -100.0f;
    repaint();
}

void LevelMeter::resized()
{
    background = {};
}

void LevelMeter::paint(juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    const MeterLayout m(w, h, isInput);

    // 1. The body, rendered once per size and display scale.
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    const int pw = std::max(1, juce::roundToInt(w * scale)), ph = std::max(1, juce::roundToInt(h * scale));

    if (background.isNull() || background.getWidth() != pw || background.getHeight() != ph)
    {
        background = juce::Image(juce::Image::ARGB, pw, ph, true);
        juce::Graphics bg(background);
        bg.addTransform(juce::AffineTransform::scale(scale));
        Theme::drawPanel(bg, { 0.0f, 0.0f, w, h }, 6.0f);
    }

    g.drawImageTransformed(background, juce::AffineTransform::scale(w / (float) pw, h / (float) ph));

    // 2. Title.
    g.setColour(Theme::accent);
    g.fillRect(9.0f, std::floor(m.hh / 2.0f) + 2.0f, 2.0f, 12.0f);
    g.setColour(Theme::text);
    g.setFont(Theme::font(15.0f, 2).withExtraKerningFactor(0.1f));
    g.drawText(label, juce::Rectangle<float>(16.0f, 8.0f, std::max(w - 24.0f, 0.0f), m.hh),
               juce::Justification::centredLeft, false);

    // 3. Bars.
    const float y80 = m.yb - 0.8f * m.ih, y95 = m.yb - 0.95f * m.ih;
    static const juce::String letters[] = { "L", "R", "M" };

    for (int c = 0; c < 2; ++c)
    {
        const auto& d = channels[numChannels == 1 ? 0 : c];
        const float x = m.barX(c), ix = x + 2.0f;
        const juce::Rectangle<float> well(x, m.ya, m.b, m.ha);

        g.setGradientFill(juce::ColourGradient(juce::Colour(0xff000000), 0.0f, m.ya, juce::Colour(0xff08090a), 0.0f,
                                               m.ya + m.ha, false));
        g.fillRoundedRectangle(well, 2.0f);
        g.setColour(juce::Colour(0xff22282c));
        g.drawRoundedRectangle(well, 2.0f, 1.0f);

        const float yr = m.y(d.displayRmsDb);
        const float lowTop = std::max(y80, yr);

        if (lowTop < m.yb)
        {
            g.setGradientFill(juce::ColourGradient(Theme::accentDim, 0.0f, m.yb, Theme::accent, 0.0f, y80, false));
            g.fillRect(ix, lowTop, m.iw, m.yb - lowTop);
        }

        if (yr < y80)
        {
            const float top = std::max(y95, yr);
            g.setColour(Theme::accent.brighter(0.25f));
            g.fillRect(ix, top, m.iw, y80 - top);
        }

        if (yr < y95)
        {
            g.setColour(Theme::warn);
            g.fillRect(ix, yr, m.iw, y95 - yr);
        }

        const float yp = m.y(d.displayPeakDb);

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

        if (m.iw > 0.0f)
        {
            g.setColour(juce::Colour(0xb2050607));
            for (float y = m.yb - 3.0f; y > m.iy; y -= 3.0f)
                g.fillRect(ix, (float) (int) y, m.iw, 1.0f);
        }

        if (d.holdDb > -60.0f)
        {
            g.setColour(Theme::silver.withAlpha((juce::uint8) 0xe6));
            g.fillRect(ix, m.y(d.holdDb) - 1.0f, m.iw, 2.0f);
        }

        g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x0d));
        g.fillRect(ix, m.iy, 0.35f * m.iw, m.ih);

        g.setColour(Theme::textDim);
        g.setFont(Theme::font(11.5f, 2));
        g.drawText(letters[numChannels == 1 ? 2 : c], juce::Rectangle<float>(x, m.letterTop, m.b, m.letterH),
                   juce::Justification::centred, true);
    }

    // 4. Scale, each label centred on its level's line.
    static const juce::String marks[] = { "0", "-6", "-12", "-18", "-24", "-36", "-48", "-60" };
    static constexpr float fractions[] = { 1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.4f, 0.2f, 0.0f };
    g.setFont(Theme::font(10.5f, 1));
    g.setColour(Theme::textDim.withAlpha((juce::uint8) 0xd9));

    for (int i = 0; i < 8; ++i)
        g.drawText(marks[i], juce::Rectangle<float>(m.scaleX, m.yb - fractions[i] * m.ih - 6.0f, m.sw, 12.0f),
                   juce::Justification::centred, true);

    // 5. Readouts.
    const int gapTop = (int) std::min(m.readoutH, 4.0f);
    const int ry = (int) m.readoutTop + gapTop, rh = (int) m.readoutH - gapTop;
    const int W = (int) m.W, half = W / 2;
    const float rms = std::max(channels[0].displayRmsDb, numChannels == 1 ? -120.0f : channels[1].displayRmsDb);

    drawReadout(g, { 8, ry, half, rh }, "PEAK", maxPeakDb, maxPeakDb > -0.5f ? Theme::warn : Theme::accent);
    drawReadout(g, { 8 + half, ry, W - half, rh }, "RMS", rms, Theme::text);
}

void LevelMeter::drawReadout(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& caption, float valueDb,
                             juce::Colour colour) const
{
    const int ch = std::min(area.getHeight(), 13);
    g.setColour(Theme::textDim);
    g.setFont(Theme::font(10.5f, 2).withExtraKerningFactor(0.08f));
    g.drawText(caption, area.withHeight(ch), juce::Justification::centred, true);

    g.setColour(colour);
    g.setFont(Theme::font(16.0f, 2));
    g.drawFittedText(readoutText(valueDb), area.withTrimmedTop(ch), juce::Justification::centred, 1, 0.8f);
}

juce::String LevelMeter::readoutText(float valueDb)
{
    return valueDb < -99.0f ? juce::String("-inf") : juce::String(valueDb, 1);
}
