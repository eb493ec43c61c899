/*
 * Supplies the interface's fonts and paints its panels, glowing lines and standard JUCE controls.
 * Typefaces are loaded from embedded data on first use and then shared, and the font helpers fall
 * back to a JUCE default font when a face is missing. The drawing code keeps no state between
 * calls: it works from its arguments, the component passed in and the fixed palette. Depth comes
 * from stacking vertical gradients and faint white or black layers, so the order of the drawing
 * calls is part of the look.
 */
#include "ui/Theme.h"

#include "LarimoFonts.h"

namespace Theme
{
namespace
{

// Missing or empty data gives a null pointer, which the font functions below test for.
juce::Typeface::Ptr load(const char* data, int size)
{
    return data != nullptr && size > 0 ? juce::Typeface::createSystemTypefaceFor(data, (size_t) size) : nullptr;
}

// Alpha runs from 0 to 255, so 0x33 is 20 percent. The cast picks JUCE's byte overload; the float
// overload expects 0 to 1.
juce::Colour white(int alpha) { return juce::Colours::white.withAlpha((juce::uint8) alpha); }
juce::Colour black(int alpha) { return juce::Colours::black.withAlpha((juce::uint8) alpha); }

// Both points share x = 0, so the colour changes with y alone and the gradient fits a shape at any
// horizontal position.
juce::ColourGradient vertical(juce::Colour top, float y0, juce::Colour bottom, float y1)
{
    return juce::ColourGradient(top, 0.0f, y0, bottom, 0.0f, y1, false);
}

} // namespace

// The static is built once, on the first call, and the language makes that step thread-safe. The
// returned reference stays valid until the program shuts down.
const Typefaces& faces()
{
    // The entries are positional, so their order has to follow the members of Typefaces.
    static const Typefaces all {
        load(BinaryData::RajdhaniLight_ttf, BinaryData::RajdhaniLight_ttfSize),
        load(BinaryData::RajdhaniMedium_ttf, BinaryData::RajdhaniMedium_ttfSize),
        load(BinaryData::RajdhaniSemiBold_ttf, BinaryData::RajdhaniSemiBold_ttfSize),
        load(BinaryData::Orbitron_ttf, BinaryData::Orbitron_ttfSize),
        load(BinaryData::UnboundedBlack_ttf, BinaryData::UnboundedBlack_ttfSize),
    };
    return all;
}

// Every style number is accepted: 0 and below is light, 1 is medium, 2 and above is semi-bold. A
// face missing from the given set yields the default font at the same height.
juce::Font fontFrom(const Typefaces& from, float height, int style)
{
    const auto& face = style <= 0 ? from.light : style == 1 ? from.medium : from.semiBold;

    if (face == nullptr)
        return juce::Font(height);

    return juce::Font(face).withHeight(height);
}

juce::Font font(float height, int style)
{
    return fontFrom(faces(), height, style);
}

juce::Font logoFont(float height)
{
    if (faces().orbitron == nullptr)
        return juce::Font(height, juce::Font::bold);

    return juce::Font(faces().orbitron).withHeight(height);
}

// Works from back to front: body gradient, clipped highlights, dark outline, then bright inner
// edges. A different order would let the highlights wash over the outline.
void drawPanel(juce::Graphics& g, juce::Rectangle<float> area, float cornerSize)
{
    const float x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();

    juce::ColourGradient body = vertical(panelTop, y, panelBot, y + h);
    body.addColour(0.45, juce::Colour(0xff08090b));
    g.setGradientFill(body);
    g.fillRoundedRectangle(area, cornerSize);

    // Below 4 units in either direction the highlights are skipped and only body and edges are
    // drawn.
    if (w >= 4.0f && h >= 4.0f)
    {
        // Limits the rounded clip to this block. The edges drawn afterwards need the previous clip
        // region back.
        const juce::Graphics::ScopedSaveState state(g);
        juce::Path clip;
        clip.addRoundedRectangle(x + 0.5f, y + 0.5f, std::max(0.0f, w - 1.0f), std::max(0.0f, h - 1.0f), cornerSize);
        g.reduceClipRegion(clip);

        // Top sheen.
        const float s = juce::jlimit(8.0f, 110.0f, 0.4f * h);
        // The sheen takes 40 percent of the height, held between 8 and 110 units: a panel 56 high
        // gets 22.4, one 388 high gets 110 instead of 155.2.
        auto sheen = vertical(white(0x1f), y, white(0x07), y + s);
        sheen.addColour(0.3, white(0x0f));
        g.setGradientFill(sheen);
        g.fillRect(x, y, w, s);
        g.setColour(white(0x09));
        g.fillRect(x, y + s, w, 1.0f);

        // Diagonal glare.
        const float L = std::min(w, 900.0f);
        // A band leaning to the right at the top. The cap at 900 keeps it near the left on wide
        // panels; at width 612 it spans about 61 to 159 at the top and 0 to 98 at the bottom.
        juce::Path glare;
        glare.startNewSubPath(x + 0.1f * L, y);
        glare.lineTo(x + 0.26f * L, y);
        glare.lineTo(x + 0.16f * L, y + h);
        glare.lineTo(x, y + h);
        glare.closeSubPath();
        g.setGradientFill(vertical(white(0x09), y, white(0x00), y + h));
        g.fillPath(glare);

        // Bottom lift.
        const float liftTop = y + h - 0.6f * s;
        // The lift is 0.6 of the sheen's height, so 66 units for a sheen of 110, and brightens
        // towards the bottom.
        g.setGradientFill(vertical(white(0x00), liftTop, white(0x05), y + h));
        g.fillRect(x, liftTop, w, std::max(0.0f, y + h - liftTop));
    }

    // Half a unit of inset puts the whole one-unit stroke inside the panel area, where it is not
    // cut off at the component's border.
    const juce::Rectangle<float> edge(x + 0.5f, y + 0.5f, std::max(0.0f, w - 1.0f), std::max(0.0f, h - 1.0f));
    g.setColour(juce::Colours::black);
    g.drawRoundedRectangle(edge, cornerSize, 1.0f);

    // False when the two corner radii use up the width, where the straight lines below would get a
    // zero or negative length. A width of 612 with radius 8 leaves 596.
    const bool straightEdge = x + cornerSize < x + w - cornerSize;

    if (straightEdge)
    {
        g.setColour(black(0xe6));
        // The integer cast puts the line on a whole unit, which keeps it sharp at scale 1: a panel
        // ending at 388 gets it at 387.
        g.fillRect(x + cornerSize, (float) ((int) (y + h) - 1), w - 2.0f * cornerSize, 1.0f);
    }

    // The inner outline fades out at half the height, or after 40 units on panels taller than 80,
    // so light seems to come from above.
    g.setGradientFill(vertical(white(0x33), y, white(0x00), y + std::min(h / 2.0f, 40.0f)));
    g.drawRoundedRectangle(x + 1.0f, y + 1.0f, std::max(0.0f, w - 2.0f), std::max(0.0f, h - 2.0f),
                           std::max(0.0f, cornerSize - 1.0f), 1.0f);

    if (straightEdge)
    {
        g.setColour(white(0x42));
        g.fillRect(x + cornerSize, (float) ((int) y + 1), w - 2.0f * cornerSize, 1.0f);
    }
}

// For callers without a path to reuse; the outline lives only for this call.
void drawGlowLine(juce::Graphics& g, const juce::Path& path, juce::Colour colour, float thickness)
{
    juce::Path outline;
    drawGlowLine(g, path, colour, thickness, outline);
}

// The scratch path is cleared and refilled for each stroke, so a caller that keeps it can reuse
// its storage between calls. It must not be the same object as path, which would be emptied before
// it is read.
void drawGlowLine(juce::Graphics& g, const juce::Path& path, juce::Colour colour, float thickness, juce::Path& scratch)
{
    const auto stroke = [&](juce::Colour c, float width) {
        scratch.clear();
        juce::PathStrokeType(width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded)
            .createStrokedPath(scratch, path);
        g.setColour(c);
        g.fillPath(scratch);
    };

    // Widest and faintest first, so the solid core ends up on top. A thickness of 2 gives strokes
    // 10, 4.8 and 2 wide.
    stroke(colour.withAlpha((juce::uint8) 0x1a), 5.0f * thickness);
    stroke(colour.withAlpha((juce::uint8) 0x38), 2.4f * thickness);
    stroke(colour, thickness);
}

// ============================================================================
LookAndFeel::LookAndFeel()
{
    // Serves code that looks colours up by id. The button, menu and tooltip overrides below use
    // the palette directly, so changing their entries here does not change what those overrides
    // paint.
    const std::pair<int, juce::Colour> colours[] = {
        { juce::ResizableWindow::backgroundColourId, bg },
        { juce::PopupMenu::backgroundColourId, juce::Colour(0xff0e1113) },
        { juce::PopupMenu::textColourId, text },
        { juce::PopupMenu::highlightedBackgroundColourId, accentFaint },
        { juce::PopupMenu::highlightedTextColourId, accent },
        { juce::TextButton::textColourOffId, text },
        { juce::TextButton::textColourOnId, accent },
        { juce::TooltipWindow::textColourId, text },
        { juce::ScrollBar::thumbColourId, accentDim },
        { juce::AlertWindow::backgroundColourId, juce::Colour(0xff0b0d0f) },
        { juce::AlertWindow::textColourId, text },
        { juce::AlertWindow::outlineColourId, accentDim },
        { juce::TextEditor::backgroundColourId, juce::Colour(0xff080a0b) },
        { juce::TextEditor::textColourId, text },
        { juce::TextEditor::outlineColourId, juce::Colour(0xff2c3237) },
        { juce::TextEditor::focusedOutlineColourId, accent },
        { juce::TextEditor::highlightColourId, accentFaint },
        { juce::TextEditor::highlightedTextColourId, accent },
        { juce::CaretComponent::caretColourId, accent },
        { juce::ToggleButton::textColourId, text },
        { juce::ToggleButton::tickColourId, accent },
        { juce::ToggleButton::tickDisabledColourId, textDim },
        { juce::Label::textColourId, text },
    };

    for (const auto& [id, colour] : colours)
        setColour(id, colour);
}

// Replaces only JUCE's default sans-serif; a font with another typeface name goes to the base
// class, as does the default when the embedded face is missing.
juce::Typeface::Ptr LookAndFeel::getTypefaceForFont(const juce::Font& f)
{
    if (f.getTypefaceName() == juce::Font::getDefaultSansSerifFontName())
    {
        // Compares whole words without regard to case, so "Bold Italic" counts as bold and a style
        // written "SemiBold" does not.
        const auto words = juce::StringArray::fromTokens(f.getTypefaceStyle(), " ", "");
        const bool bold = words.contains("Bold", true);

        if (const auto& face = bold ? faces().semiBold : faces().medium; face != nullptr)
            return face;
    }

    return juce::LookAndFeel_V4::getTypefaceForFont(f);
}

// The background colour passed in is ignored; the toggle, hover and pressed states alone decide
// the look. Pressed outranks hover in the fill.
void LookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&, bool highlighted,
                                       bool down)
{
    const float w = (float) button.getWidth(), h = (float) button.getHeight();
    const juce::Rectangle<float> r(0.5f, 0.5f, w - 1.0f, h - 1.0f);
    const bool on = button.getToggleState();

    // A pressed button is darker at the top than at the bottom, the reverse of its normal shading,
    // which makes it look sunken.
    const juce::Colour top(down ? 0xff060708 : highlighted ? 0xff181c20 : 0xff121518);
    const juce::Colour bottom(down ? 0xff0d1012 : 0xff050607);
    g.setGradientFill(vertical(top, 0.5f, bottom, h - 0.5f));
    g.fillRoundedRectangle(r, 4.0f);

    if (on)
    {
        g.setGradientFill(vertical(accent.withAlpha((juce::uint8) 0x14), 0.5f, accent.withAlpha((juce::uint8) 0x33),
                                   h - 0.5f));
        g.fillRoundedRectangle(r, 4.0f);
    }

    // The gloss on the upper half is left out while pressed, in keeping with the sunken look. Its
    // clip must end with this block, because the border is drawn outside it.
    if (! down)
    {
        const juce::Graphics::ScopedSaveState state(g);
        juce::Path clip;
        clip.addRoundedRectangle(1.5f, 1.5f, std::max(0.0f, w - 3.0f), std::max(0.0f, h - 3.0f), 3.0f);
        g.reduceClipRegion(clip);
        const float half = std::max(0.0f, (h - 1.0f) / 2.0f);
        g.setGradientFill(vertical(white(highlighted ? 0x21 : 0x1a), 0.5f, white(0x06), 0.5f + half));
        g.fillRect(0.5f, 0.5f, w - 1.0f, half);
    }

    if (on)
        g.setColour(accent.withAlpha((juce::uint8) 0xe6));
    else
        g.setColour(highlighted ? accentDim : juce::Colour(0xff2a3035));

    g.drawRoundedRectangle(r, 4.0f, on ? 1.4f : 1.0f);

    // Needs a width above 9, since the highlight and shadow lines start 4.5 units in from both
    // sides to clear the rounded corners.
    if (w - 4.5f > 4.5f)
    {
        g.setColour(white(down ? 0x0f : 0x3d));
        g.fillRect(4.5f, 1.0f, w - 9.0f, 1.0f);
        g.setColour(black(0xcc));
        g.fillRect(4.5f, h - 2.0f, w - 9.0f, 1.0f);
    }
}

void LookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool)
{
    const int w = button.getWidth(), h = button.getHeight();
    // The font is 62 percent of the button height, capped at 16: a height of 20 gives 12.4, while
    // 28 would give 17.4 and is held at 16.
    g.setFont(font(std::min(0.62f * (float) h, 16.0f), 2));
    g.setColour(button.getToggleState() ? accent : highlighted ? text.brighter(0.3f) : text);
    g.drawFittedText(button.getButtonText(), 4, 0, std::max(0, w - 8), h, juce::Justification::centred, 1);
}

void LookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    g.fillAll(juce::Colour(0xff0d1012));
    g.setColour(accentDim.withAlpha((juce::uint8) 0x99));
    g.drawRect(0, 0, width, height, 1);
}

juce::Font LookAndFeel::getPopupMenuFont()
{
    return font(16.0f, 1);
}

// The shortcut text and icon arguments are unnamed and not drawn, so an item that carries them
// shows only its text, tick and submenu arrow.
void LookAndFeel::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                    bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                                    const juce::String& itemText, const juce::String&, const juce::Drawable*,
                                    const juce::Colour* textColour)
{
    const int x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();

    if (isSeparator)
    {
        // With 6 units of inset on both sides, nothing would be left to draw at 12 or less.
        if (w > 12)
        {
            g.setColour(juce::Colour(0xff2a3035));
            g.fillRect((float) x + 6.0f, (float) y + (float) h / 2.0f, (float) w - 12.0f, 1.0f);
        }
        return;
    }

    const juce::Rectangle<int> r(x + 2, y, std::max(0, w - 4), h);

    if (isActive && isHighlighted)
    {
        g.setColour(accentFaint);
        g.fillRect(r);
    }

    g.setFont(getPopupMenuFont());

    // Highlighting wins over an item's own colour, and an inactive item is dimmed whatever colour
    // it carries.
    if (isActive)
        g.setColour(isHighlighted ? accent : textColour != nullptr ? *textColour : text);
    else
        g.setColour(textDim.withAlpha((juce::uint8) 0x99));

    // Text starts at x + 24 and leaves room at the right. In a row 200 wide it gets 168 units, or
    // 156 with a submenu, ending at x + 180 before the arrow at x + 186. Narrow rows end at zero
    // width, not below.
    const int textWidth = std::max(0, std::max(22, w - 4) - (hasSubMenu ? 40 : 28));
    g.drawFittedText(itemText, x + 24, y, textWidth, h, juce::Justification::centredLeft, 1);

    if (isTicked)
    {
        g.setColour(accent);
        // The dot spans x + 9 to x + 16, inside the 24 units kept free before the text.
        g.fillEllipse((float) x + 9.0f, (float) y + (float) h / 2.0f - 3.5f, 7.0f, 7.0f);
    }

    if (hasSubMenu)
    {
        const float right = (float) (x + 2 + std::max(0, w - 4)), cy = (float) y + (float) h / 2.0f;
        juce::Path arrow;
        arrow.addTriangle(right - 12.0f, cy - 4.0f, right - 12.0f, cy + 4.0f, right - 7.0f, cy);
        g.setColour(accentDim);
        g.fillPath(arrow);
    }
}

void LookAndFeel::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float position,
                                   float startAngle, float endAngle, juce::Slider& slider)
{
    // A slider opts in through its "bipolar" property. Its value arc then grows from the middle of
    // the range in either direction instead of from the start.
    const bool bipolar = (bool) slider.getProperties().getWithDefault("bipolar", false);
    const float arcStart = bipolar ? (startAngle + endAngle) / 2.0f : startAngle;
    const float size = (float) std::min(width, height);
    // The dial is the largest centred square less a 2 unit margin. A box of 80 x 100 gives R = 38,
    // centred 40 across and 50 down, with a ring 3.42 thick.
    const float R = std::max(0.0f, size - 4.0f) / 2.0f;
    const float cx = (float) x + ((float) width - size) / 2.0f + 2.0f + R;
    const float cy = (float) y + ((float) height - size) / 2.0f + 2.0f + R;
    const float t = std::max(2.5f, 0.09f * R);
    const bool disabled = ! slider.isEnabled();

    const auto strokeArc = [&](float from, float to, juce::Colour c, float thickness) {
        juce::Path arc;
        arc.addCentredArc(cx, cy, R - 3.0f, R - 3.0f, 0.0f, from, to, true);
        g.setColour(c);
        g.strokePath(arc, juce::PathStrokeType(thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    };

    // The darker stroke is 2 units wider and lies underneath, which leaves a thin rim around the
    // track.
    strokeArc(startAngle, endAngle, juce::Colour(0xff060708), t + 2.0f);
    strokeArc(startAngle, endAngle, juce::Colour(0xff1e2428), t);

    const float angle = startAngle + position * (endAngle - startAngle);

    // Skips the arc when the value sits at its origin, such as a bipolar knob at position 0.5,
    // where the rounded caps could still leave a dot.
    if (std::abs(angle - arcStart) > 0.002f)
    {
        const auto c = disabled ? accentDim.withAlpha((juce::uint8) 0x80) : accent;
        strokeArc(arcStart, angle, c.withAlpha((juce::uint8) 0x29), 2.6f * t);
        strokeArc(arcStart, angle, c, t);
    }

    // The knob.
    const float r = R - t - 6.0f;

    // Small dials have no room for the knob body: R = 8 gives 8 - 2.5 - 6 = -0.5, so only ring and
    // pointer are drawn.
    if (r > 0.0f)
    {
        // The shadow's radius is 2 units larger and its centre 2.5 units lower, so it shows mainly
        // below the knob.
        g.setColour(black(0xb2));
        g.fillEllipse(cx - r - 2.0f, cy - r + 0.5f, 2.0f * r + 4.0f, 2.0f * r + 4.0f);

        const juce::Rectangle<float> knob(cx - r, cy - r, 2.0f * r, 2.0f * r);
        g.setGradientFill(vertical(juce::Colour(0xff3b4046), knob.getY(), juce::Colour(0xff050506), knob.getBottom()));
        g.fillEllipse(knob);

        const float b = std::max(1.5f, 0.08f * R);
        // The face is inset by the rim on both sides, and the clamp keeps its diameter from going
        // negative on very small knobs.
        const float d = std::max(0.0f, 2.0f * r - 2.0f * b);
        const juce::Rectangle<float> face(cx - d / 2.0f, cy - d / 2.0f, d, d);
        auto faceFill = vertical(juce::Colour(0xff1a1c1f), face.getY(), juce::Colour(0xff020203), face.getBottom());
        faceFill.addColour(0.55, juce::Colour(0xff070809));
        g.setGradientFill(faceFill);
        g.fillEllipse(face);

        const juce::Rectangle<float> specular(face.getX() + 0.14f * d, face.getY() + 0.04f * d, d - 0.28f * d, 0.55f * d);
        g.setGradientFill(vertical(white(0x4c), specular.getY(), white(0x00), specular.getBottom()));
        g.fillEllipse(specular);

        g.setColour(white(0x38));
        g.fillEllipse(face.getX() + 0.24f * d, face.getY() + 0.16f * d, 0.22f * d, 0.1f * d);

        g.setGradientFill(vertical(white(0x00), knob.getY(), white(0x12), knob.getBottom()));
        g.drawEllipse(knob.reduced(0.5f), 1.0f);

        g.setColour(juce::Colours::black);
        g.drawEllipse(knob, 1.0f);
    }

    // Pointer.
    const float dx = std::sin(angle), dy = -std::cos(angle);
    // Angles run clockwise from the top and y grows downwards, so angle 0 points to (0, -1) and a
    // quarter turn to (1, 0). The line runs from 30 to 86 percent of R, first as a wide glow and
    // then as a thin core.
    juce::Path pointer;
    pointer.startNewSubPath(cx + 0.3f * R * dx, cy + 0.3f * R * dy);
    pointer.lineTo(cx + 0.86f * R * dx, cy + 0.86f * R * dy);
    const auto p = disabled ? textDim : accent;
    g.setColour(p.withAlpha((juce::uint8) 0x40));
    g.strokePath(pointer, juce::PathStrokeType(5.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.setColour(p);
    g.strokePath(pointer, juce::PathStrokeType(2.2f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

void LookAndFeel::drawTooltip(juce::Graphics& g, const juce::String& tip, int width, int height)
{
    g.fillAll(juce::Colour(0xf00c0f11));
    g.setColour(accentDim);
    g.drawRect(0, 0, width, height, 1);
    g.setColour(text);
    g.setFont(font(15.0f, 1));
    // Allows at most three lines; JUCE squeezes or shortens text that does not fit.
    g.drawFittedText(tip, 6, 2, width - 12, height - 4, juce::Justification::centredLeft, 3);
}

void LookAndFeel::drawCornerResizer(juce::Graphics& g, int w, int h, bool isMouseOver, bool isMouseDragging)
{
    g.setColour(isMouseOver || isMouseDragging ? accent : accentDim.withAlpha((juce::uint8) 0x99));
    const float W = (float) w, H = (float) h;

    // Each line cuts the corner at 45 degrees: k = 4 joins (W - 4, H - 2) to (W - 2, H - 4), and
    // larger values move further inwards.
    for (float k : { 4.0f, 8.0f, 12.0f })
        g.drawLine(W - k, H - 2.0f, W - 2.0f, H - k, 1.2f);
}

} // namespace Theme
