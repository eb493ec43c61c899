// The Enhance button, the export button and the drag-out handle.

#include "ui/LarimoUI.h"
#include "ui/Theme.h"

namespace
{

const juce::Colour red { 0xffff2a3c };
const juce::Colour redDeep { 0xff8a0d18 };
const juce::Colour redDark { 0xff2a0509 };
const juce::Colour doneTint { 0xff0c3d1d };

juce::Colour white(float alpha) { return juce::Colours::white.withAlpha(alpha); }
// Takes the alpha as a byte, so 0x40 is about a quarter opaque; white() takes a fraction from 0 to
// 1.
juce::Colour whiteByte(int alpha) { return juce::Colours::white.withAlpha((juce::uint8) alpha); }

// Both ends sit at x = 0, so the colour depends on y alone.
juce::ColourGradient vertical(juce::Colour top, float y0, juce::Colour bottom, float y1)
{
    return juce::ColourGradient(top, 0.0f, y0, bottom, 0.0f, y1, false);
}

// JUCE sends the mouse-up to the component that was pressed, even when the pointer has left it, so
// the position decides whether it was a click. The right and bottom edges lie outside.
bool releasedInside(const juce::Component& c, const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    return p.x >= 0 && p.y >= 0 && p.x < c.getWidth() && p.y < c.getHeight();
}

// Fills `out` with the polyline of perimeterSegment, reusing its storage.
void tracePerimeter(const juce::Path& outline, float start, float end, int steps, juce::Path& out)
{
    out.clear();
    const float length = outline.getLength();

    // An empty range leaves `out` empty. The length test also keeps a zero divisor out of the fmod
    // below.
    if (start >= end || length <= 0.0f)
        return;

    // Both ends are included, so `steps` segments take steps + 1 points; `steps` must be at least
    // 1, as it is a divisor.
    for (int i = 0; i <= steps; ++i)
    {
        const float fraction = start + (float) i * (end - start) / (float) steps;
        // Fractions past 1 wrap round to the beginning: 1.05 lands at 0.05 of the length. fmod
        // keeps the sign, so this works for fractions from zero up.
        const auto point = outline.getPointAlongPath(std::fmod(fraction * length, length));

        if (i == 0)
            out.startNewSubPath(point);
        else
            out.lineTo(point);
    }
}

} // namespace

// For callers that keep no path of their own; paint() uses tracePerimeter with member paths
// instead, to avoid a new path for each frame.
juce::Path perimeterSegment(const juce::Path& outline, float start, float end, int steps)
{
    juce::Path out;
    tracePerimeter(outline, start, end, steps, out);
    return out;
}

// ============================================================================
void EnhanceButton::paint(juce::Graphics& g)
{
    // Paints from back to front: the glow, the cached face, then what moves with clock and
    // progress. The face is a cached image, so animated parts have to be drawn over it here and
    // not in paintFace.
    const float w = (float) getWidth(), h = (float) getHeight();
    // A margin of 16 on each side leaves room for the glow, whose widest ring grows by 12. The
    // clamps keep sizes from going negative in a very small component.
    const float bw = std::max(0.0f, w - 32.0f), bh = std::max(0.0f, h - 32.0f);
    const juce::Rectangle<float> body(16.0f, 16.0f, bw, bh);
    const float r = 0.16f * bw;
    const float cx = 16.0f + 0.5f * bw;
    // The text box is inset by 36 on each side, hence 72.
    const int cw = std::max(0, (int) w - 72), ch = std::max(0, (int) h - 72);

    // 1. Glow; it pulses while working.
    float a = 0.05f;
    if (mode == ready || mode == done)
        a = hovered ? 0.2f : 0.14f;
    else if (mode == working)
        a = 0.1f + 0.1f * (0.5f * (float) std::sin(3.2 * clock) + 0.5f);

    // While working, the strength swings between 0.1 and 0.2.
    const juce::Colour glow = mode == done ? Theme::accent : red;
    // Drawn from the widest inwards, so the overlapping layers add up and the glow thickens
    // towards the body. With a = 0.2 the alphas are 0.05, 0.067, 0.1 and 0.2.
    const std::pair<float, float> rings[] = { { 12.0f, 0.25f * a }, { 9.0f, a / 3.0f }, { 6.0f, 0.5f * a }, { 3.0f, a } };
    for (const auto& [grow, alpha] : rings)
    {
        g.setColour(glow.withAlpha(alpha));
        // The radius grows with the rectangle, which keeps the corner arcs concentric with the
        // body's.
        g.fillRoundedRectangle(body.expanded(grow), r + grow);
    }

    // 2-4 and 6, the track and the fixed texts: one image per look.
    const int look = mode | (hovered ? 4 : 0) | (pressed ? 8 : 0);
    // The look packs the mode, hover and press into one number to compare. Mode values must stay
    // below 4, or they would collide with the hover bit.
    Theme::drawCached(g, face, getLocalBounds(), look != faceLook, [this](juce::Graphics& f) { paintFace(f); });
    // Stored only after the comparison above, which needs the look of the previous paint.
    faceLook = look;

    if (mode == working)
    {
        // 5. Progress trace, comet and scan band.
        outline.clear();
        // Lies 9 inside the body (25 = 16 + 9). It must match the track in paintFace, or the trace
        // would run beside its groove.
        outline.addRoundedRectangle(25.0f, 25.0f, std::max(0.0f, bw - 18.0f), std::max(0.0f, bh - 18.0f),
                                    std::max(0.0f, r - 8.0f));
        const float length = outline.getLength();
        // Turns the horizontal gap between the path's first point and the button's centre into a
        // share of the perimeter, so the trace starts further along than the path does. A gap of
        // 100 on a length of 1000 gives s = 0.1. The max keeps a collapsed outline from dividing
        // by zero.
        const float s = (cx - outline.getPointAlongPath(0.0f).x) / std::max(length, 1.0f);
        // The end may pass 1, and tracePerimeter wraps it: with s = 0.1 and progress 0.95 the
        // trace ends at 1.05, which is 0.05 of the way round. Zero progress gives an empty trace.
        tracePerimeter(outline, s, s + juce::jlimit(0.0f, 1.0f, progress), 160, trace);
        Theme::drawGlowLine(g, trace, red, 5.0f, stroked);

        // The fractional part of the lap count, so the comet starts a new lap each time clock
        // advances by about 2.2. The subtraction is done in double, since a large clock value
        // would lose its fraction in a float.
        const float f = (float) (0.45 * clock - std::floor(0.45 * clock));
        // Reuses `trace`, so the progress line has to be drawn before this. The comet covers 9 %
        // of the perimeter.
        tracePerimeter(outline, f, f + 0.09f, 40, trace);
        stroked.clear();
        juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded)
            .createStrokedPath(stroked, trace);
        g.setColour(whiteByte(0x59));
        g.fillPath(stroked);

        {
            // The clip ends with this scope; the readout below must not be cut by it.
            const juce::Graphics::ScopedSaveState state(g);
            clip.clear();
            clip.addRoundedRectangle(30.0f, 30.0f, std::max(0.0f, bw - 28.0f), std::max(0.0f, bh - 28.0f),
                                     std::max(0.0f, r - 12.0f));
            g.reduceClipRegion(clip);
            // The cosine moves the band from the top of the clip (y = 30) to its bottom and back,
            // slowing down at both ends.
            const float y = 30.0f + (float) (0.5 - 0.5 * std::cos(1.7 * clock)) * (bh - 28.0f);
            // Transparent at both edges; the colour added at 0.5 puts the strongest red at y,
            // where the thin line is drawn.
            auto band = vertical(red.withAlpha(0.0f), y - 26.0f, red.withAlpha(0.0f), y + 26.0f);
            band.addColour(0.5, red.withAlpha((juce::uint8) 0x47));
            g.setGradientFill(band);
            g.fillRect(16.0f, y - 26.0f, bw, 52.0f);
            g.setColour(red.withAlpha((juce::uint8) 0x8c));
            g.fillRect(32.0f, y, w - 64.0f, 1.0f);
        }

        // The percentage and the phase, set again only when they change.
        const int percent = juce::roundToInt(100.0f * progress);
        // Compares the rounded percentage, so small steps keep the image: progress 0.421 and 0.424
        // both read 42.
        const bool changed = readoutPercent != percent || readoutPhase != phaseText;
        readoutPercent = percent;
        readoutPhase = phaseText;

        Theme::drawCached(g, readout, getLocalBounds(), changed, [&](juce::Graphics& t) {
            t.setColour(juce::Colours::white);
            t.setFont(Theme::font(54.0f, 2));
            // Cutting 34 off the box raises the number by 17 and makes room for the phase, whose
            // line starts 22 below the middle.
            t.drawText(juce::String(percent) + "%", 36, 36, cw, std::max(0, ch - 34), juce::Justification::centred,
                       false);
            t.setColour(red.brighter(0.4f));
            t.setFont(Theme::font(17.0f, 2).withExtraKerningFactor(0.12f));
            t.drawText(phaseText.toUpperCase(), 36, 36 + ch / 2 + 22, cw, 22, juce::Justification::centred, false);
        });
    }
    else if (mode == done && flashTime > 0.0f)
    {
        // Steady at 0.25 while flashTime is above 1, then fades out as it falls to zero.
        g.setColour(Theme::accent.withAlpha(0.25f * std::min(flashTime, 1.0f)));
        g.fillRoundedRectangle(body, r);
    }
}

// Draws the parts that depend only on the mode, hover and press. paint() asks for a new image only
// when one of these changes, so anything read here from clock, progress or phaseText would go
// stale. The measurements repeat those in paint() and have to change together with them.
void EnhanceButton::paintFace(juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    const float bw = std::max(0.0f, w - 32.0f), bh = std::max(0.0f, h - 32.0f);
    const juce::Rectangle<float> body(16.0f, 16.0f, bw, bh);
    const float r = 0.16f * bw;
    const float cx = 16.0f + 0.5f * bw;
    const int cw = std::max(0, (int) w - 72), ch = std::max(0, (int) h - 72);
    const juce::Colour glow = mode == done ? Theme::accent : red;

    // 2. Body.
    g.setGradientFill(vertical(juce::Colour(0xff15171a), 16.0f, juce::Colour(0xff030304), 16.0f + bh));
    g.fillRoundedRectangle(body, r);

    // 3. Inner tint.
    const float tint = mode == noFile ? 0.25f : pressed ? 0.95f : 0.85f;
    const juce::Colour tintColour = mode == done ? doneTint : redDark;
    const float tintY = 16.0f + 0.6f * bh;
    // A radial gradient: the second point sets the radius. With bh = 200 the centre is at y = 136
    // and the tint is gone 120 away from it.
    g.setGradientFill(juce::ColourGradient(tintColour.withAlpha(tint), cx, tintY, tintColour.withAlpha(0.0f), cx,
                                           tintY + 0.6f * bh, true));
    g.fillRoundedRectangle(body.reduced(3.0f), std::max(0.0f, r - 3.0f));

    // 4. Rim.
    const auto rimStart = mode == noFile ? glow.brighter(0.3f).withAlpha((juce::uint8) 0x59) : glow.brighter(0.3f);
    const auto rimEnd = mode == done ? Theme::accentDim
                                     : (mode == noFile ? redDeep.withAlpha((juce::uint8) 0x59) : redDeep);
    g.setGradientFill(juce::ColourGradient(rimStart, 16.0f, 16.0f, rimEnd, 16.0f + bw, 16.0f + bh, false));
    g.drawRoundedRectangle(body.reduced(1.0f), r, 2.2f);

    // 5.1 The progress track.
    if (mode == working)
    {
        // The same rectangle as `outline` in paint(), which draws the progress over it.
        juce::Path track;
        track.addRoundedRectangle(25.0f, 25.0f, std::max(0.0f, bw - 18.0f), std::max(0.0f, bh - 18.0f),
                                  std::max(0.0f, r - 8.0f));
        g.setColour(redDeep.withAlpha((juce::uint8) 0x73));
        g.strokePath(track, juce::PathStrokeType(5.0f));
    }

    // 6. Gloss.
    {
        const juce::Graphics::ScopedSaveState state(g);
        juce::Path glossClip;
        glossClip.addRoundedRectangle(body.reduced(2.0f), std::max(0.0f, r - 2.0f));
        // Keeps the gloss, which has rounder corners than the body, from spilling over the rim.
        g.reduceClipRegion(glossClip);
        const float glossAlpha = pressed ? 0.04f : hovered ? 0.15f : 0.11f;
        // Fades to almost nothing at 46 % of the height: for bh = 200 that is y = 108, just below
        // the gloss's lower edge at 104.
        g.setGradientFill(vertical(white(glossAlpha), 16.0f, whiteByte(0x03), 16.0f + 0.46f * bh));
        g.fillRoundedRectangle(22.0f, 20.0f, bw - 12.0f, 0.46f * bh - 8.0f, 0.7f * r);
    }

    // Lights only the straight part of the top edge, between the corners. As r is 0.16 of bw, that
    // is 0.68 of the width, and the test fails only for a body without width.
    if (bw - 2.0f * r > 0.0f)
    {
        g.setColour(whiteByte(0x40));
        g.fillRect(16.0f + r, 18.0f, bw - 2.0f * r, 1.0f);
    }

    // 7. The content that does not change while the look stays.
    if (mode == working)
    {
        g.setColour(Theme::textDim);
        g.setFont(Theme::font(13.0f, 1));
        g.drawText("click to cancel", 36, 36 + ch - 20, cw, 20, juce::Justification::centred, false);
    }
    else if (mode == done)
    {
        juce::Path tick;
        // The heights are fixed pixels; only the horizontal position follows the button's size.
        tick.startNewSubPath(cx - 22.0f, 82.0f);
        tick.lineTo(cx - 6.0f, 97.0f);
        tick.lineTo(cx + 24.0f, 65.0f);
        Theme::drawGlowLine(g, tick, Theme::accent, 5.0f);

        g.setColour(Theme::accent.brighter(0.2f));
        g.setFont(Theme::font(38.0f, 2));
        g.drawText("Enhanced", 36, 112, cw, 44, juce::Justification::centred, false);
    }
    else
    {
        // Top and height of each bar. Each pair is centred on y = 76 (69 + 14 / 2, 59 + 34 / 2),
        // so a new bar has to keep that sum.
        static constexpr float bars[10][2] = { { 69, 14 }, { 64, 24 }, { 59, 34 }, { 65, 22 }, { 61, 30 },
                                               { 68, 16 }, { 71, 10 }, { 66, 20 }, { 72, 8 },  { 74, 4 } };
        g.setColour(mode == ready ? red.withAlpha((juce::uint8) 0xf2) : Theme::textDim.withAlpha((juce::uint8) 0x80));
        // Bar centres run from cx - 40 to cx + 50 in steps of 10; the 2 taken off is half a bar's
        // width.
        for (int k = 1; k <= 10; ++k)
            g.fillRoundedRectangle(cx - 50.0f + 10.0f * (float) k - 2.0f, bars[k - 1][0], 4.0f, bars[k - 1][1], 2.0f);

        g.setColour(mode == ready ? juce::Colours::white : Theme::textDim);
        g.setFont(Theme::font(34.0f, 2));
        g.drawText("Enhance Audio", 36, 106, cw, 44, juce::Justification::centred, false);

        g.setColour(Theme::textDim);
        g.setFont(Theme::font(13.5f, 1));
        g.drawText(mode == ready ? "analyse + process whole file" : "load a file below first", 36, 148, cw, 20,
                   juce::Justification::centred, false);
    }
}

void EnhanceButton::mouseEnter(const juce::MouseEvent&)
{
    hovered = true;
    repaint();
}

// Leaves `pressed` as it is; mouseUp clears it.
void EnhanceButton::mouseExit(const juce::MouseEvent&)
{
    hovered = false;
    repaint();
}

void EnhanceButton::mouseDown(const juce::MouseEvent&)
{
    pressed = true;
    repaint();
}

void EnhanceButton::mouseUp(const juce::MouseEvent& e)
{
    pressed = false;
    repaint();

    // Reported in every mode, also while working or without a file, so onClick itself has to tell
    // a start from a cancel. It runs last, when the button's own state is already settled.
    if (releasedInside(*this, e) && onClick)
        onClick();
}

// ============================================================================
void ExportButton::paint(juce::Graphics& g)
{
    const auto R = getLocalBounds().toFloat().reduced(1.0f);
    const float w = (float) getWidth(), h = (float) getHeight();

    // Growth, corner radius, alpha when hovered and alpha at rest. The widest comes first, so the
    // layers build up towards the edge.
    const std::tuple<float, float, int, int> glows[] = { { 3.5f, 10.5f, 0x08, 0x05 },
                                                        { 2.0f, 9.0f, 0x0d, 0x08 },
                                                        { 0.5f, 7.5f, 0x1a, 0x0f } };
    for (const auto& [grow, corner, hoverAlpha, alpha] : glows)
    {
        g.setColour(Theme::accent.withAlpha((juce::uint8) (hovered ? hoverAlpha : alpha)));
        g.fillRoundedRectangle(R.expanded(grow), corner);
    }

    // Pressed wins over hovered, since both are normally set during a click.
    const juce::Colour top(pressed ? 0xff0a140d : hovered ? 0xff1a3322 : 0xff13261a);
    g.setGradientFill(vertical(top, R.getY(), juce::Colour(0xff040805), R.getBottom()));
    g.fillRoundedRectangle(R, 6.0f);
    g.setColour(Theme::accent.withAlpha((juce::uint8) (hovered ? 0x33 : 0x1f)));
    g.fillRoundedRectangle(R, 6.0f);

    g.setColour(Theme::accent.withAlpha(hovered ? 1.0f : 0.9f));
    g.drawRoundedRectangle(R, 6.0f, 1.6f);

    const auto gloss = R.withHeight(0.45f * R.getHeight()).reduced(3.0f);
    g.setGradientFill(vertical(whiteByte(pressed ? 0x08 : 0x1f), gloss.getY(), whiteByte(0x00), gloss.getBottom()));
    g.fillRoundedRectangle(gloss, 5.0f);

    // Save icon: an arrow down into an open tray.
    const float cy = h / 2.0f;
    // Three strokes in one path: shaft, arrowhead and tray. Each startNewSubPath lifts the pen, so
    // they are not joined up.
    icon.clear();
    icon.startNewSubPath(25.0f, cy - 10.0f);
    icon.lineTo(25.0f, cy + 3.0f);
    icon.startNewSubPath(19.0f, cy - 3.0f);
    icon.lineTo(25.0f, cy + 3.0f);
    icon.lineTo(31.0f, cy - 3.0f);
    icon.startNewSubPath(14.0f, cy + 1.0f);
    icon.lineTo(14.0f, cy + 9.0f);
    icon.lineTo(36.0f, cy + 9.0f);
    icon.lineTo(36.0f, cy + 1.0f);
    Theme::drawGlowLine(g, icon, Theme::accent, 2.2f);

    // Starts clear of the icon, which ends at 36, and leaves 8 free on the right (47 + w - 55).
    const int textX = 47, textW = (int) w - 55;
    // The title sits at the bottom of its box and the subtitle at the top of the next, so they
    // meet at this height: 28 for h = 50.
    const int titleH = (int) (0.56f * h);
    g.setColour(Theme::accent.brighter(0.15f));
    g.setFont(Theme::font(17.0f, 2).withExtraKerningFactor(0.1f));
    g.drawText("EXPORT AUDIO", textX, 0, textW, titleH, juce::Justification::bottomLeft, false);

    g.setColour(Theme::textDim);
    g.setFont(Theme::font(12.5f, 1));
    // Kept to one line; a long subtitle is squeezed to 85 % of its width at most before it is
    // shortened.
    g.drawFittedText(subtitle, textX, titleH, textW, (int) h - titleH, juce::Justification::topLeft, 1, 0.85f);
}

void ExportButton::mouseEnter(const juce::MouseEvent&)
{
    hovered = true;
    repaint();
}

// Also drops the pressed look. A release back inside still counts as a click, because mouseUp
// tests only the position.
void ExportButton::mouseExit(const juce::MouseEvent&)
{
    hovered = false;
    pressed = false;
    repaint();
}

void ExportButton::mouseDown(const juce::MouseEvent&)
{
    pressed = true;
    repaint();
}

void ExportButton::mouseUp(const juce::MouseEvent& e)
{
    pressed = false;
    repaint();

    if (releasedInside(*this, e) && onClick)
        onClick();
}

// ============================================================================
DragHandle::DragHandle()
{
    // The default is the system's own file drag; being a member function object, it can be
    // replaced. The `false` tells the target that it may copy the files but not move them.
    // Whatever takes its place must call `finished`, which ends the drag for mouseDrag.
    startExternalDrag = [this](const juce::StringArray& files, std::function<void()> finished) {
        juce::DragAndDropContainer::performExternalDragDropOfFiles(files, false, this, std::move(finished));
    };
}

void DragHandle::paint(juce::Graphics& g)
{
    const auto R = getLocalBounds().toFloat().reduced(1.0f);
    const float w = (float) getWidth(), h = (float) getHeight();

    g.setGradientFill(vertical(juce::Colour(hovered ? 0xff16231b : 0xff101612), R.getY(), juce::Colour(0xff050806),
                               R.getBottom()));
    g.fillRoundedRectangle(R, 6.0f);
    g.setColour(Theme::accent.withAlpha((juce::uint8) (hovered ? 0x38 : 0x1f)));
    g.fillRoundedRectangle(R, 6.0f);

    g.setColour(Theme::accent.withAlpha(hovered ? 1.0f : 0.8f));
    g.drawRoundedRectangle(R, 6.0f, 1.5f);

    g.setColour(whiteByte(0x2e));
    // Inset by 7 on both sides to stay clear of the corners, whose radius is 6.
    g.fillRect(R.getX() + 7.0f, R.getY() + 1.0f, R.getWidth() - 14.0f, 1.0f);

    g.setColour(Theme::accent);
    // Three dots of 3 at a spacing of 6 span 15, so half of that centres the grip.
    const float top = h / 2.0f - 7.5f;
    for (int row = 0; row < 3; ++row)
        for (float x : { 13.0f, 19.0f })
            g.fillRect(x, top + 6.0f * (float) row, 3.0f, 3.0f);

    const int textX = 33, textW = (int) w - 41;
    const int titleH = (int) (0.55f * h);
    g.setFont(Theme::font(15.0f, 2).withExtraKerningFactor(0.08f));
    g.drawText("DRAG INTO YOUR DAW", textX, 0, textW, titleH, juce::Justification::bottomLeft, false);

    g.setColour(Theme::textDim);
    g.setFont(Theme::font(12.5f, 1));
    g.drawFittedText(file.getFileName(), textX, titleH, textW, (int) h - titleH, juce::Justification::topLeft, 1,
                     0.85f);
}

void DragHandle::mouseEnter(const juce::MouseEvent&)
{
    hovered = true;
    repaint();
}

void DragHandle::mouseExit(const juce::MouseEvent&)
{
    hovered = false;
    repaint();
}

void DragHandle::mouseDrag(const juce::MouseEvent& e)
{
    // Called for each movement, so a running drag must not start another, and under 4 pixels it
    // may still be a click. The file is checked last and at the moment of dragging, as it may have
    // been deleted since it was set.
    if (dragging || juce::roundToInt(e.getDistanceFromDragStart()) < 4 || ! file.existsAsFile())
        return;

    // Set before the call, because `finished` may run before startExternalDrag returns and its
    // reset must not be overwritten.
    dragging = true;
    // The drag can outlast this component; the pointer turns null when the handle is deleted.
    juce::Component::SafePointer<DragHandle> self(this);
    startExternalDrag(juce::StringArray(file.getFullPathName()), [self] {
        if (self != nullptr)
            self->dragging = false;
    });
}

void DragHandle::mouseUp(const juce::MouseEvent&)
{
    // Cleared here as well as in the callback, so whichever comes first allows the next drag.
    dragging = false;
}
