#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The interface's visual vocabulary: a near-black surface with one signal-green
// accent, condensed technical type (Rajdhani, Orbitron, Unbounded, embedded in
// the program), panels with a soft top sheen and crisp bevels, and the
// look-and-feel that draws JUCE's own widgets the same way.
namespace Theme
{

// The palette, by role.
inline const juce::Colour bg { 0xff050607 };          // window and editor background
inline const juce::Colour panelTop { 0xff0e1113 };    // top of panel bodies
inline const juce::Colour panelBot { 0xff050607 };    // bottom of panel bodies
inline const juce::Colour accent { 0xff39ff6a };      // signal green: active states, progress, highlights
inline const juce::Colour accentDim { 0xff1f9a47 };   // hovered outlines, popup and tooltip borders
inline const juce::Colour accentFaint { 0xff0f3a20 }; // selection and highlight fills
inline const juce::Colour text { 0xffc9d3d8 };        // primary text
inline const juce::Colour textDim { 0xff76838b };     // secondary text, disabled items
inline const juce::Colour silver { 0xffe9eef2 };      // peak-hold lines of the meters
inline const juce::Colour warn { 0xffffb020 };        // warnings, meter overload

// The embedded typefaces, created once on first use; a face that could not
// be created is null and its users fall back to the system's default font.
struct Typefaces
{
    juce::Typeface::Ptr light, medium, semiBold, orbitron, unbounded;
};

const Typefaces& faces();

// Rajdhani at `height`: style <= 0 Light, 1 Medium, >= 2 SemiBold; JUCE's
// default font (plain) when that face is missing.
juce::Font font(float height, int style);
// The same choice from a given set of faces.
juce::Font fontFrom(const Typefaces& from, float height, int style);

// Orbitron at `height`; JUCE's default font in bold when missing.
juce::Font logoFont(float height);

// A panel body: gradient, top sheen, diagonal glare, bottom lift, outline,
// inner bevel and edge lines.
void drawPanel(juce::Graphics& g, juce::Rectangle<float> area, float cornerSize);

// Strokes `path` three times (wide and faint, medium, then the line itself)
// with curved joints and rounded ends.
void drawGlowLine(juce::Graphics& g, const juce::Path& path, juce::Colour colour, float thickness);
// The same, building the strokes in `scratch`, whose storage is reused from
// one frame to the next.
void drawGlowLine(juce::Graphics& g, const juce::Path& path, juce::Colour colour, float thickness, juce::Path& scratch);

// Draws `area` from `cache`, an image of what `painter` draws there (in the
// area's own coordinates, from 0, 0) at the display's physical resolution.
// The painter runs only when the cache is empty or `stale`, or when its size
// no longer matches the area at the current display scale.
template <typename Painter>
void drawCached(juce::Graphics& g, juce::Image& cache, juce::Rectangle<int> area, bool stale, Painter&& painter)
{
    const float k = g.getInternalContext().getPhysicalPixelScaleFactor();
    const int pw = std::max(1, juce::roundToInt((float) area.getWidth() * k));
    const int ph = std::max(1, juce::roundToInt((float) area.getHeight() * k));

    if (stale || cache.isNull() || cache.getWidth() != pw || cache.getHeight() != ph)
    {
        cache = juce::Image(juce::Image::ARGB, pw, ph, true);
        juce::Graphics cg(cache);
        cg.addTransform(juce::AffineTransform::scale(k));
        painter(cg);
    }

    g.setOpacity(1.0f);  // an image takes the context's current opacity
    g.drawImageTransformed(cache, juce::AffineTransform::scale((float) area.getWidth() / (float) pw,
                                                               (float) area.getHeight() / (float) ph)
                                      .translated((float) area.getX(), (float) area.getY()));
}

// Draws JUCE's buttons, popup menus, knobs, tooltips and resizers in the theme,
// and maps the default font to Rajdhani.
class LookAndFeel : public juce::LookAndFeel_V4
{
public:
    LookAndFeel();

    juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;
    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                              bool highlighted, bool down) override;
    void drawButtonText(juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
    void drawPopupMenuBackground(juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem(juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                           bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                           const juce::String& shortcutKeyText, const juce::Drawable* icon,
                           const juce::Colour* textColour) override;
    juce::Font getPopupMenuFont() override;
    void drawRotarySlider(juce::Graphics&, int x, int y, int width, int height, float position, float startAngle,
                          float endAngle, juce::Slider&) override;
    void drawTooltip(juce::Graphics&, const juce::String& text, int width, int height) override;
    void drawCornerResizer(juce::Graphics&, int w, int h, bool isMouseOver, bool isMouseDragging) override;
};

} // namespace Theme
