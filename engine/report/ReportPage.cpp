// The visual report: one HTML page drawn from a finished run's result and
// series. Everything is laid out here in SVG user units on a 960-wide page.

#include "engine/report/ReportPage.h"

#include "engine/io/FileIo.h"
#include "engine/io/OutputFile.h"
#include "engine/model/RunSeries.h"
#include "engine/report/Warnings.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <unistd.h>

namespace larimo
{
namespace
{

// All charts share these edges, so a given time sits at the same x in each chart over time. The
// plot is 880 units wide, with 16 left free on its right.
constexpr double kWidth = 960.0;
constexpr double kPlotLeft = 64.0, kPlotRight = 944.0;  // room for the dB labels on the left
constexpr double kPlotWidth = kPlotRight - kPlotLeft;

// Text for XML: the five special characters escaped, control characters
// (which XML 1.0 cannot hold) and lone surrogates (which UTF-8 cannot: a
// file name's bytes that are not UTF-8 come as U+DC80..U+DCFF) replaced.
juce::String escaped(const juce::String& text)
{
    juce::String out;
    out.preallocateBytes(text.getNumBytesAsUTF8() + 16);

    // One walk over the source text, so the ampersand of an entity just written is never escaped a
    // second time. Text must pass through here once and no more, or its entities would show on the
    // page.
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        switch (c)
        {
            case '&': out << "&amp;"; break;
            case '<': out << "&lt;"; break;
            case '>': out << "&gt;"; break;
            case '"': out << "&quot;"; break;
            case '\'': out << "&#39;"; break;
            default:
                // Tab and newline pass through, while a carriage return is replaced like the other
                // control characters. The cast keeps both branches a character type; with a plain
                // integer the character would be written as digits.
                out << ((c < 0x20 && c != '\t' && c != '\n') || c == 0xfffe || c == 0xffff || (c >= 0xd800 && c <= 0xdfff)
                            ? (juce::juce_wchar) 0xfffd
                            : c);
        }
    }

    return out;
}

// Shortest text that reads back as the same value ("NaN", "inf" and "-inf" otherwise).
template <typename Number>
juce::String exact(Number value)
{
    // Handled before the conversion because to_chars spells these values its own way, while
    // readers of the page's data attributes get the JSON spelling.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";

    char text[64];
    // The overload follows the type of `value`: 0.1f gives 0.1, where the same number widened to
    // double would give 0.10000000149011612. Nothing terminates the text, so its length comes from
    // the returned end pointer.
    auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    return juce::String(text, (size_t) (end - text));
}

// A coordinate with one decimal, which is finer than a printed page shows.
juce::String coord(double v)
{
    // Zeros are trimmed first and the point after them. The point stops the first trim, so 100.0
    // becomes 100 and not 1, and 12.34 becomes 12.3.
    return juce::String(std::round(v * 10.0) / 10.0, 1).trimCharactersAtEnd("0").trimCharactersAtEnd(".");
}

// Besides its use here, this is handed to the sentence functions, so numbers in warnings and
// verdicts are rounded and signed like those in the tables.
juce::String fixed(double value, int decimals)
{
    // Minus infinity, the loudness of silence, is shown as a sign; NaN fails the comparison and
    // comes out as n/a, as does plus infinity.
    if (! std::isfinite(value))
        return value < 0 ? juce::String::fromUTF8("\xe2\x88\x92\xe2\x88\x9e") : juce::String("n/a");

    // A minus sign, not a hyphen, and no "-0.0".
    const auto rounded = std::round(value * std::pow(10.0, decimals)) / std::pow(10.0, decimals);
    // The sign is decided after rounding: -0.04 at one decimal rounds to a zero that is not below
    // 0.0 and prints as 0.0, while -0.06 prints as 0.1 with a minus sign.
    auto text = juce::String(std::abs(rounded), decimals);
    return rounded < 0.0 ? juce::String::fromUTF8("\xe2\x88\x92") + text : text;
}

// m:ss, or h:mm:ss from an hour.
juce::String clock(double seconds, bool tenths = false)
{
    // The small margin keeps a time that is a rounding error short of a full second from dropping
    // to the second before.
    const auto whole = (juce::int64) std::floor(seconds + 1e-9);
    const auto h = whole / 3600, m = (whole / 60) % 60, s = whole % 60;
    // Minutes are padded only behind an hour: 65 seconds give 1:05 and 3725 give 1:02:05.
    juce::String text = h > 0 ? juce::String(h) + ":" + juce::String(m).paddedLeft('0', 2) : juce::String(m);
    text << ":" << juce::String(s).paddedLeft('0', 2);
    if (tenths)
        text << "." << juce::String((int) std::floor((seconds - (double) whole) * 10.0));
    return text;
}

const char* qualityName(int oversampling)
{
    // Tested from the highest down, so 3 still counts as HQ and anything below 2 as Normal.
    return oversampling >= 4 ? "Ultra" : oversampling >= 2 ? "HQ" : "Normal";
}

// One figure of the report (a float of the result): shown rounded, with its
// exact value as the JSON report writes it and the JSON field it is, as a
// table cell or (`element` "span") within a sentence.
juce::String figure(const char* key, float value, int decimals, const char* unit, const char* element = "td")
{
    // The unit follows a thin space and is dropped when the value is not finite, so the cell reads
    // n/a alone. Key, unit and element go in unescaped and must be plain literals. The exact value
    // sits in the attribute because the shown one has lost digits.
    return "<" + juce::String(element) + " data-key=\"" + key + "\" data-value=\"" + exact(value) + "\">" + fixed(value, decimals)
           + (std::isfinite(value) && *unit != 0 ? juce::String::fromUTF8("\xe2\x80\x89") + unit : juce::String()) + "</"
           + element + ">";
}

// A chart: a frame of the given height with a y range, drawn into `svg`.
class Chart
{
public:
    // Keeps a reference to the series, which has to outlive the chart. yTop must be greater than
    // yBottom, since the scaling divides by their difference; the series needs at least one bin
    // for the same reason.
    Chart(const RunSeries& s, double height, double yTop, double yBottom)
        : series(s), h(height), top(yTop), bottom(yBottom)
    {
    }

    // The middle of a bin, for points on a curve. With 880 bins, bin 0 is at 64.5.
    double x(int bin) const { return kPlotLeft + kPlotWidth * (bin + 0.5) / series.bins; }
    // The left edge of a bin, for rectangles. Passing the number of bins gives the plot's right
    // edge, which shade() relies on for a run that reaches the end.
    double xEdge(int bin) const { return kPlotLeft + kPlotWidth * bin / series.bins; }
    double xSeconds(double t) const { return kPlotLeft + kPlotWidth * t / std::max(1e-9, series.seconds()); }
    // Values outside the range are held at its limits, so nothing is drawn beyond the frame. In a
    // chart 110 high from 1 to -1, the value 0 lands at 4 + 102 * 0.5 = 55.
    double y(double value) const { return kPad + (h - 2 * kPad) * (top - juce::jlimit(bottom, top, value)) / (top - bottom); }

    // A line through the bins' finite values (values below the range sit on its floor).
    juce::String line(const std::vector<float>& values, const char* cssClass) const
    {
        juce::String d;
        bool drawing = false;

        for (int b = 0; b < series.bins; ++b)
        {
            // NaN bins are passed over without lifting the pen, so the line runs straight across a
            // gap to the next bin that has a value. Infinite values are drawn on the floor, which
            // is how silence appears in the loudness chart.
            const double v = values[(size_t) b];
            if (std::isnan(v))
                continue;
            d << (drawing ? " L" : "M") << coord(x(b)) << " " << coord(y(std::isinf(v) ? bottom : v));
            drawing = true;
        }

        // No element at all when no bin had a value, as a path without data would be of no use.
        return d.isEmpty() ? juce::String() : "<path class=\"" + juce::String(cssClass) + "\" d=\"" + d + "\"/>";
    }

    // Shaded stretches where `pick(bin)` holds, merged into as few rectangles as there are runs.
    template <typename Pick>
    juce::String shade(Pick pick, const char* cssClass) const
    {
        juce::String out;
        for (int b = 0; b < series.bins;)
        {
            if (! pick(b))
            {
                ++b;
                continue;
            }
            // `e` ends one past the run. If bins 2, 3 and 4 are picked, the rectangle goes from
            // the left edge of bin 2 to the left edge of bin 5, and the search resumes at 5.
            int e = b;
            while (e < series.bins && pick(e))
                ++e;
            out << "<rect class=\"" << cssClass << "\" x=\"" << coord(xEdge(b)) << "\" y=\"0\" width=\""
                << coord(xEdge(e) - xEdge(b)) << "\" height=\"" << coord(h) << "\"/>";
            b = e;
        }
        return out;
    }

    // Horizontal grid lines and their labels every `step` from the top.
    juce::String grid(double step, const char* unit) const
    {
        juce::String out;
        // Starts at the highest multiple of the step inside the range, so the labels are round
        // even if the top is not: a top of 18 with a step of 12 starts at 12. The margin keeps a
        // line that falls on the bottom from being lost to rounding.
        for (double v = std::floor(top / step) * step; v >= bottom - 1e-9; v -= step)
        {
            out << "<line class=\"grid\" x1=\"" << coord(kPlotLeft) << "\" x2=\"" << coord(kPlotRight) << "\" y1=\""
                << coord(y(v)) << "\" y2=\"" << coord(y(v)) << "\"/>";
            // The text sits 4 units under its line because y is the baseline, which puts the
            // digits about level with the line.
            out << "<text class=\"axis\" x=\"" << coord(kPlotLeft - 6) << "\" y=\"" << coord(y(v) + 4)
                << "\" text-anchor=\"end\">" << fixed(v, 0) << (*unit != 0 ? " " + juce::String(unit) : juce::String())
                << "</text>";
        }
        return out;
    }

    // Vertical lines at round times, labelled m:ss under the chart when `labels`.
    juce::String timeGrid(bool labels) const
    {
        static constexpr double steps[] = { 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200 };
        const double length = series.seconds();
        double step = steps[std::size(steps) - 1];
        // Takes the smallest step that divides the length into at most twelve parts. Ten minutes
        // over 30 s would be 20 parts, so 60 s is taken and gives 10. Beyond 24 hours even the
        // largest step gives more than twelve and is used anyway.
        for (auto s : steps)
            if (length / s <= 12.0)
            {
                step = s;
                break;
            }

        juce::String out;
        for (double t = 0.0; t <= length + 1e-9; t += step)
        {
            out << "<line class=\"grid\" x1=\"" << coord(xSeconds(t)) << "\" x2=\"" << coord(xSeconds(t)) << "\" y1=\"0\" y2=\""
                << coord(h) << "\"/>";
            if (labels)
                out << axisLabel(xSeconds(t), clock(t));
        }
        return out;
    }

    // A label under the chart at x, kept inside the page at its right edge.
    juce::String axisLabel(double atX, const juce::String& text) const
    {
        // A centred label within 24 units of the right edge could run off the page, so it ends at
        // its line instead. The text is not escaped here; callers pass times and frequencies.
        return "<text class=\"axis\" x=\"" + coord(atX) + "\" y=\"" + coord(h + 14) + "\" text-anchor=\""
               + (atX > kPlotRight - 24.0 ? "end" : "middle") + "\">" + text + "</text>";
    }

    // The chart's frame, with room under it for axis labels when `labelsBelow`.
    juce::String open(const char* label, bool labelsBelow) const
    {
        // Labels have their baseline 14 units under the plot, so 20 more are added to the view
        // box. Without `labelsBelow` they would fall outside it. The svg element is left open: the
        // caller draws into it and closes it.
        const double total = h + (labelsBelow ? 20.0 : 0.0);
        return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + coord(kWidth) + " " + coord(total)
               + "\" role=\"img\" aria-label=\"" + escaped(label) + "\"><rect class=\"plot\" x=\"" + coord(kPlotLeft)
               + "\" y=\"0\" width=\"" + coord(kPlotWidth) + "\" height=\"" + coord(h) + "\"/>";
    }

    // Keeps strokes at the limits of the range clear of the frame, where half their width would be
    // cut off.
    static constexpr double kPad = 4.0;
    const RunSeries& series;
    double h, top, bottom;
};

// The waveform of one signal: its peak envelope, mirrored about the centre line.
juce::String waveform(const Chart& c, const std::vector<float>& peaks, const char* cssClass)
{
    // Two halves of one closed outline. The upper runs left to right and the lower is built from
    // the last bin back to the first, so that joining them goes round the shape without crossing
    // it.
    juce::String upper, lower;
    const double mid = c.h / 2.0, half = c.h / 2.0 - Chart::kPad;
    // Bins without samples count as zero and collapse onto the centre line, and peaks over full
    // scale are held at 1. At a height of 110, a peak of 0.5 spans from 29.5 to 80.5.
    const auto peak = [&](int b) { return std::isfinite(peaks[(size_t) b]) ? std::min(1.0, (double) peaks[(size_t) b]) : 0.0; };

    for (int b = 0; b < c.series.bins; ++b)
    {
        const int back = c.series.bins - 1 - b;
        upper << (b == 0 ? "M" : " L") << coord(c.x(b)) << " " << coord(mid - half * peak(b));
        lower << " L" << coord(c.x(back)) << " " << coord(mid + half * peak(back));
    }

    return "<path class=\"" + juce::String(cssClass) + "\" d=\"" + upper + lower + " Z\"/>";
}

// The deepest reduction of each bin as a bar down from the top of the
// chart (how much), the stronger the more of the bin's frames it acted in (how often).
juce::String bars(const Chart& c, const std::vector<float>& reduction, const std::vector<int>& frames, const char* cssClass)
{
    juce::String out;
    // With more than about 1460 bins a bar would be thinner than 0.6 units and hardly visible, so
    // from there on neighbours overlap a little.
    const double width = std::max(0.6, kPlotWidth / c.series.bins);
    // Counts 100 frames to the second, as percentOfFrames() does; both depend on the frame length
    // of the traces. With 600 s in 1200 bins a bin has 50 frames, and a reduction in 25 of them
    // gives an opacity of 0.3 + 0.7 * 0.5 = 0.65.
    const double framesPerBin = std::max(1.0, c.series.seconds() * 100.0 / c.series.bins);
    for (int b = 0; b < c.series.bins; ++b)
        if (reduction[(size_t) b] > 0.0f)
            out << "<rect class=\"" << cssClass << "\" x=\"" << coord(c.xEdge(b)) << "\" y=\"" << coord(c.y(0.0))
                << "\" width=\"" << coord(width) << "\" height=\"" << coord(c.y(-reduction[(size_t) b]) - c.y(0.0))
                << "\" fill-opacity=\"" << juce::String(0.3 + 0.7 * std::min(1.0, frames[(size_t) b] / framesPerBin), 2) << "\"/>";
    return out;
}

// Non-finite entries are ignored and the result is never below zero, so an empty or untouched
// trace gives 0 and can go straight into a sentence or a range.
double largest(const std::vector<float>& values)
{
    double m = 0.0;
    for (auto v : values)
        if (std::isfinite(v))
            m = std::max(m, (double) v);
    return m;
}

double percentOfFrames(const std::vector<int>& frames, const RunSeries& s)
{
    double total = 0.0;
    for (auto f : frames)
        total += f;
    // A minute has 6000 frames, so 300 counted ones are 5 %. The lower bound avoids dividing by
    // zero for an empty series.
    const double allFrames = std::max(1.0, s.seconds() * 100.0);
    return 100.0 * total / allFrames;
}

// Each class name here also needs a `.key` rule in the style sheet, which colours its swatch. The
// names go in as they are, while the texts are escaped.
juce::String legend(std::initializer_list<std::pair<const char*, const char*>> items)
{
    juce::String out = "<p class=\"legend\">";
    for (auto& [cssClass, text] : items)
        out << "<span class=\"key " << cssClass << "\"></span>" << escaped(juce::String::fromUTF8(text)) << " ";
    return out.trimEnd() + "</p>";
}

// The charts over time; levelling only, without the clipper and limiter, which it does not run.
juce::String timeCharts(const RunSeries& s, const EnhanceResult& r, bool levellingOnly)
{
    juce::String out;

    // --- waveforms ----------------------------------------------------------------
    const auto speech = [&](int b) { return s.speech[(size_t) b] >= 0.5f; };
    // At least half of the bin's frames must be closed. NaN, which stands for a run without a gate
    // plan, fails the comparison, so nothing is shaded then.
    const auto gated = [&](int b) { return s.gated[(size_t) b] >= 0.5f; };

    out << "<h2>Waveform</h2>"
        << legend({ { "speech", "speech" }, { "gated", "gate closed (6 dB or more)" }, { "pause", "pause" } });

    for (int which = 0; which < 2; ++which)
    {
        Chart c(s, 110.0, 1.0, -1.0);
        // SVG paints in document order: the pause colour covers the whole plot, speech goes over
        // it, closed gate over speech, then the grid, and the waveform on top. Whatever neither
        // shade covers is left looking like a pause.
        out << c.open(which == 0 ? "Source waveform" : "Result waveform", which == 1)
            << "<rect class=\"pause\" x=\"" << coord(kPlotLeft) << "\" y=\"0\" width=\"" << coord(kPlotWidth) << "\" height=\""
            << coord(c.h) << "\"/>" << c.shade(speech, "speech") << c.shade(gated, "gated") << c.timeGrid(which == 1)
            << waveform(c, which == 0 ? s.sourcePeak : s.resultPeak, which == 0 ? "wave source" : "wave result")
            << "<text class=\"label\" x=\"" << coord(kPlotLeft + 6) << "\" y=\"16\">" << (which == 0 ? "Before" : "After")
            << "</text></svg>";
    }

    // --- levelling and gate -------------------------------------------------------------
    {
        // Starting at 6 dB either way keeps a nearly flat gain from being blown up to fill the
        // chart.
        double top = 6.0, bottom = -6.0;
        for (auto v : s.levelGainDb)
            if (std::isfinite(v))
                top = std::max(top, (double) v), bottom = std::min(bottom, (double) v);
        // The gate only takes level away, so it can extend the range downwards alone.
        for (auto v : s.gateDb)
            if (std::isfinite(v))
                bottom = std::min(bottom, (double) v);
        // Both ends are rounded outwards to whole grid steps: a top of 7.2 becomes 12 and a bottom
        // of -20 becomes -24.
        top = std::ceil(top / 6.0) * 6.0;
        bottom = std::floor(bottom / 6.0) * 6.0;

        // A span of up to 36 dB has a line every 6 dB; a deep gate can stretch it further, and
        // then 12 dB steps keep the labels apart.
        Chart c(s, 150.0, top, bottom);
        out << "<h2>Levelling and gate</h2>"
            << legend({ { "gain", "levelling gain" }, { "gate", "gate / expander attenuation" } }) << c.open("Levelling gain and gate", true)
            << c.grid(top - bottom > 36.0 ? 12.0 : 6.0, "dB") << c.timeGrid(true);

        // The gate as an area down from 0 dB.
        juce::String area = "M" + coord(c.x(0)) + " " + coord(c.y(0.0));
        // Tells whether any bin had a gate value. Without one the outline would be a bare line
        // along 0 dB, which would look like a gate that never acted, so nothing is drawn.
        bool any = false;
        for (int b = 0; b < s.bins; ++b)
            if (std::isfinite(s.gateDb[(size_t) b]))
            {
                area << " L" << coord(c.x(b)) << " " << coord(c.y(s.gateDb[(size_t) b]));
                any = true;
            }
        if (any)
            out << "<path class=\"gate\" d=\"" << area << " L" << coord(c.x(s.bins - 1)) << " " << coord(c.y(0.0)) << " Z\"/>";

        // The gain line comes after the gate's area so that it stays visible where the two
        // overlap.
        out << c.line(s.levelGainDb, "gain") << "</svg>";
    }

    // --- loudness -----------------------------------------------------------------------
    {
        // Without a finite target the dashed line shows the result's own integrated loudness, and
        // its legend changes with it.
        const bool target = std::isfinite(r.loudnessTargetLufs);
        const double mark = target ? r.loudnessTargetLufs : r.loudnessLufs;
        // A fixed range, so charts of different runs can be compared by eye. Anything quieter than
        // -60 LUFS lies on the floor.
        Chart c(s, 170.0, 0.0, -60.0);
        out << "<h2>Short-term loudness (3 s)</h2>"
            << legend({ { "source", "source" }, { "result", "result" }, { "mark", target ? "target" : "result's integrated loudness" } })
            << c.open("Short-term loudness", true) << c.grid(10.0, "LUFS") << c.timeGrid(true)
            << c.line(s.sourceShortTermLufs, "loud source") << c.line(s.resultShortTermLufs, "loud result");
        // A silent result without a target has no finite loudness to mark, and a line on the floor
        // would mislead.
        if (std::isfinite(mark))
            out << "<line class=\"mark\" x1=\"" << coord(kPlotLeft) << "\" x2=\"" << coord(kPlotRight) << "\" y1=\"" << coord(c.y(mark))
                << "\" y2=\"" << coord(c.y(mark)) << "\"/>";
        out << "</svg>";
    }

    // --- clipper and limiter -------------------------------------------------------------
    if (! levellingOnly)
    {
        // The larger of the two stages sets one scale for both charts, so their bars compare
        // directly. At least 1 dB is shown, so tiny reductions look tiny.
        const double deepest = std::max({ 1.0, largest(s.clipDb), largest(s.limitDb) });
        const double bottom = -std::ceil(deepest);
        out << "<h2>Soft clipper and limiter</h2>"
            << "<p class=\"note\">Soft clipper: acted in " << fixed(percentOfFrames(s.clipFrames, s), 1) << " % of the time, at most "
            << fixed(largest(s.clipDb), 1) << " dB. Limiter: acted in " << fixed(percentOfFrames(s.limitFrames, s), 1)
            << " % of the time, at most " << fixed(largest(s.limitDb), 1) << " dB (sample peaks over its threshold).</p>";

        for (int which = 0; which < 2; ++which)
        {
            Chart c(s, 70.0, 0.0, bottom);
            // With the step equal to the whole range, the grid draws two lines: for a deepest
            // reduction of 2.3 dB they are at 0 and -3.
            out << c.open(which == 0 ? "Soft clipper gain reduction" : "Limiter gain reduction", which == 1)
                << c.grid(-bottom, "dB") << c.timeGrid(which == 1)
                << bars(c, which == 0 ? s.clipDb : s.limitDb, which == 0 ? s.clipFrames : s.limitFrames, which == 0 ? "clip" : "limit") << "<text class=\"label\" x=\""
                << coord(kPlotRight - 6) << "\" y=\"" << coord(c.h - 8) << "\" text-anchor=\"end\">"
                << (which == 0 ? "Soft clipper" : "Limiter") << "</text></svg>";
        }
    }

    return out;
}

// The noise profile against the speech spectrum on a logarithmic frequency axis.
juce::String spectrumChart(const RunSeries& s, const EnhanceResult& r)
{
    juce::String out = "<h2>Noise</h2><p class=\"note\">Noise floor " + fixed(r.noiseFloorDb, 1) + " dB before, residual noise "
                       + fixed(r.residualNoiseDb, 1) + " dB after; noise reduction " + fixed(r.nrDepthDb, 1) + " dB in pauses, "
                       + fixed(r.nrSpeechDepthDb, 1) + " dB under speech.</p>";

    // An empty spectrum is how the trace says that it had nothing to compare. The figures above
    // are still given.
    if (s.noiseSpectrumDb.empty())
        return out + "<p class=\"note\">No noise profile was learned (too few pauses, or noise reduction off).</p>";

    // A logarithmic axis cannot start at zero. It ends at half the sample rate or at 20 kHz,
    // whichever is lower.
    const double lowHz = 50.0, highHz = std::min(20000.0, s.sampleRate / 2.0);
    double top = -200.0;
    for (auto v : s.speechSpectrumDb)
        top = std::max(top, (double) v);
    // Leaves at least 10 dB above the loudest speech bin: a maximum of -32 is rounded up to -30
    // and gives a top of -20. The chart reaches 100 dB down from there, and noise below that lies
    // on its floor.
    top = std::ceil(top / 10.0) * 10.0 + 10.0;

    Chart c(s, 200.0, top, top - 100.0);
    // Equal ratios of frequency take equal widths. Up to 20 kHz, 1000 Hz falls exactly in the
    // middle at 504, as 1000 / 50 is the square root of 20000 / 50.
    const auto xHz = [&](double hz) { return kPlotLeft + kPlotWidth * std::log(hz / lowHz) / std::log(highHz / lowHz); };

    // One point per plotted pixel at most: bins averaged (as power) over each.
    const auto curve = [&](const std::vector<float>& db, const char* cssClass) {
        juce::String d;
        // Plot positions start at 64, so with lastX at -1 the first bin in range gets a point of
        // its own.
        double power = 0.0, lastX = -1.0;
        int count = 0;
        for (size_t k = 1; k < db.size(); ++k)
        {
            const double hz = (double) k * s.spectrumBinHz;
            if (hz < lowHz || hz > highHz)
                continue;
            power += std::pow(10.0, db[k] / 10.0);
            ++count;
            const double px = xHz(hz);
            // Points stay at least two units apart except for the last. Low bins lie far apart on
            // this axis and are drawn singly, while high ones crowd together and are averaged into
            // one point.
            if (px - lastX >= 2.0 || k + 1 == db.size())
            {
                // The lower bound stops a power of zero from reaching the logarithm; it amounts to
                // -300 dB, which is drawn on the floor.
                d << (d.isEmpty() ? "M" : " L") << coord(px) << " " << coord(c.y(10.0 * std::log10(std::max(1e-30, power / count))));
                lastX = px;
                power = 0.0;
                count = 0;
            }
        }
        return "<path class=\"" + juce::String(cssClass) + "\" d=\"" + d + "\"/>";
    };

    out << legend({ { "speech-spectrum", "speech (average)" }, { "noise-spectrum", "learned noise profile" } })
        << c.open("Noise profile and speech spectrum", true) << c.grid(20.0, "dB");

    // Collected while the grid lines are drawn, but added after the curves so that the text is
    // painted last.
    juce::String labels;
    // Frequencies beyond the axis are left out: at a sample rate of 16 kHz it ends at 8000, and
    // the last two marks go.
    for (double hz : { 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0 })
        if (hz <= highHz)
        {
            out << "<line class=\"grid\" x1=\"" << coord(xHz(hz)) << "\" x2=\"" << coord(xHz(hz)) << "\" y1=\"0\" y2=\"" << coord(c.h) << "\"/>";
            labels << c.axisLabel(xHz(hz), hz >= 1000.0 ? juce::String(hz / 1000.0, 0) + " kHz" : juce::String(hz, 0) + " Hz");
        }

    return out + curve(s.speechSpectrumDb, "speech-spectrum") + curve(s.noiseSpectrumDb, "noise-spectrum") + labels + "</svg>";
}

juce::String warnings(const EnhanceResult& r)
{
    juce::String out;
    // The sentences arrive as plain text, so they are escaped here.
    for (auto& line : warningSentences(r, fixed))
        out << "<p class=\"warning\">" << escaped(line) << "</p>";
    return out;
}

juce::String figures(const EnhanceSettings& settings, const EnhanceResult& r)
{
    // Both arguments are complete table cells, such as figure() returns, and go in as they are.
    const auto row = [](const char* name, const juce::String& before, const juce::String& after) {
        return "<tr><th>" + juce::String::fromUTF8(name) + "</th>" + before + after + "</tr>";
    };
    // An empty cell rather than none, so that a value for the delivered file stays in its own
    // column.
    const juce::String none = "<td></td>";
    const bool encoded = r.format != DeliveryFormat::wav;
    const bool levellingOnly = settings.renderMode == RenderMode::levellingOnly;

    // Before and after: the loudness and peak that count are the delivered
    // file's (as it decodes, when encoded).
    juce::String t = "<table class=\"figures\"><thead><tr><th></th><th>Source</th><th>Delivered</th></tr></thead><tbody>";
    t << row("Loudness", figure("sourceLoudnessLufs", r.sourceLoudnessLufs, 1, "LUFS"),
             encoded ? figure("deliveredLoudnessLufs", r.deliveredLoudnessLufs, 1, "LUFS") : figure("loudnessLufs", r.loudnessLufs, 1, "LUFS"));
    t << row("True peak", none,
             encoded ? figure("deliveredTruePeakDb", r.deliveredTruePeakDb, 2, "dBTP") : figure("truePeakDb", r.truePeakDb, 2, "dBTP"));
    t << row("Loudness range", none, figure("loudnessRangeLu", r.loudnessRangeLu, 1, "LU"));
    t << row("Speech level", figure("speechLevelDb", r.speechLevelDb, 1, "dB"), figure("levelledSpeechDb", r.levelledSpeechDb, 1, "dB"));
    // Levelling only leaves the second cell empty, and the label drops its mention of the output
    // gain.
    if (levellingOnly)
        t << row("Noise in the pauses", figure("noiseFloorDb", r.noiseFloorDb, 1, "dB"), none);
    else
        t << row("Noise in the pauses (after the output gain)", figure("noiseFloorDb", r.noiseFloorDb, 1, "dB"),
                 figure("residualNoiseDb", r.residualNoiseDb, 1, "dB"));
    t << row("Speech", figure("speechPercent", r.speechPercent, 1, "% of the file"), none);
    t << "</tbody></table>";

    // What the chain did, each in a row of its own.
    const auto did = [](const char* name, const juce::String& what) {
        // `what` is markup already, because it may hold figure() spans. Escaping it here would
        // show their tags as text, so callers escape the plain words around them.
        return "<tr><th>" + juce::String::fromUTF8(name) + "</th><td>" + what + "</td></tr>";
    };

    juce::String d = "<h2>What was done</h2><table class=\"figures done\"><tbody>";

    if (! levellingOnly)
    {
        d << did("Output gain", figure("outputGainDb", r.outputGainDb, 1, "dB", "span") + escaped(" after levelling"));
        d << did("Gate", escaped("open ") + figure("gateOpenPercent", r.gateOpenPercent, 1, "% of the file", "span"));
        // The wording turns on the exact value, not the rounded one: 4.996 is shown as 5.00 and
        // still called normal. Both texts name or imply the 5 % limit, so they change together
        // with it.
        d << did("Soft clipper", figure("clippedPercent", r.clippedPercent, 2, "% of the samples", "span")
                                     + escaped(r.clippedPercent < 5.0f ? " rounded off: normal (speech sounds crushed from about 5 %)"
                                                                     : " rounded off: more than speech takes without sounding crushed"));
    }

    // An empty sentence means there is nothing to report, and the row is left out. The same holds
    // for the clicks, breaths and pauses below.
    if (const auto hum = humSentence(r, fixed); hum.isNotEmpty())
        d << did("Hum", escaped(hum));
    if (const auto clicks = clicksSentence(r); clicks.isNotEmpty())
        d << did("Clicks", escaped(clicks));
    if (const auto breaths = breathsSentence(r, fixed); breaths.isNotEmpty())
        d << did("Breaths", escaped(breaths));
    if (const auto pauses = pausesSentence(r, fixed); pauses.isNotEmpty())
        d << did("Pauses", escaped(pauses));

    // A de-esser that was on but has no finite threshold gets no row; the settings line further
    // down still says it was on.
    if (r.deEss && std::isfinite(r.deEssThresholdDb))
        d << did("De-esser", escaped("sibilants turned down ") + figure("deEssMedianDb", r.deEssMedianDb, 1, "dB", "span")
                                 + escaped(" (median), at most ") + figure("deEssMaxDb", r.deEssMaxDb, 1, "dB", "span"));

    // Stereo correction in words.
    juce::String stereo;
    // Tells a stereo file that was passed over from one that has no stereo image to correct.
    if (! r.stereoAnalysed)
        stereo = r.numChannels == 2 ? "not analysed" : "not stereo";
    else
    {
        // Several corrections can apply at once and are listed together. A blend of 0.25 reads as
        // 25 %, and a width of exactly 1 counts as untouched.
        juce::StringArray parts;
        if (r.stereoInfo.flipped)
            parts.add("polarity of the right channel turned");
        if (r.stereoInfo.monoBlend > 0.0f)
            parts.add("louder channel blended in (" + fixed(100.0 * r.stereoInfo.monoBlend, 0) + " %)");
        if (r.stereoInfo.widthScale < 1.0f)
            parts.add("width " + fixed(100.0 * r.stereoInfo.widthScale, 0) + " %");
        stereo = parts.isEmpty() ? juce::String("none needed") : parts.joinIntoString(", ");
    }
    // Written by hand because the cell carries a key but no single exact value, which did() and
    // figure() do not provide for.
    d << "<tr><th>Stereo correction</th><td data-key=\"stereoInfo\">" << escaped(stereo) << "</td></tr>";
    d << "</tbody></table>";

    // The settings and the run.
    juce::String s;
    // Built as plain text and escaped once as a whole when the page is put together, so no markup
    // may be added to it.
    s << "Quality " << qualityName(settings.oversampling) << ", ceiling " << fixed(r.ceilingDb, 1) << " dBTP";
    if (std::isfinite(r.loudnessTargetLufs))
        s << ", loudness target " << fixed(r.loudnessTargetLufs, 1) << " LUFS";
    s << ", leveller " << levellerName(r.leveller);
    if (r.leveller == Leveller::voices)
        s << " (" << r.voiceCount << (r.voiceCount == 1 ? " voice)" : " voices)");
    s << ", de-esser " << (r.deEss ? "on" : "off");
    if (! levellingOnly)
        s << ", noise reduction " << noiseReductionName(r.nr);
    s << ", result " << formatInfo(r.format).label;
    // A bitrate of zero means there is none to state, so the format's label stands alone.
    if (r.bitrateKbps > 0)
        s << " " << r.bitrateKbps << " kbit/s";
    if (settings.renderMode == RenderMode::levellingOnly)
        s << ", levelling only";

    const double seconds = r.sampleRate > 0.0 ? (double) r.lengthInSamples / r.sampleRate : 0.0;
    // Length over time spent: ten minutes rendered in 20 s give 30x. An unset render time gives 0
    // rather than a division by zero.
    const double speed = r.totalSeconds > 0.0 ? seconds / r.totalSeconds : 0.0;

    return t + d + "<p class=\"note\">" + escaped(s) + ".</p><p class=\"note\">Rendered in <span data-key=\"totalSeconds\" data-value=\""
           + exact(r.totalSeconds) + "\">" + fixed(r.totalSeconds, 1) + " s</span> (" + fixed(speed, 0) + "x real time).</p>";
}

// The class names must match those in the markup above, since nothing ties them together but their
// spelling. Order counts too: `.gate` has to follow the shared rule that sets no fill, because the
// later of two equally specific rules wins. The text goes into the page unescaped, so it must hold
// no ampersand or opening angle bracket.
const char* const kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; color: #1d232a; background: #fff; max-width: 980px; margin: 24px auto; padding: 0 12px; }
h1 { font-size: 22px; margin: 0 0 2px; word-break: break-all; }
h2 { font-size: 16px; margin: 22px 0 2px; }
.sub, .note, .legend { color: #4a5560; margin: 2px 0; }
.verdict { font-size: 17px; font-weight: 600; padding: 8px 12px; margin: 10px 0; border-left: 5px solid; }
.verdict.ready { background: #e3f4e8; border-color: #2e8b57; }
.verdict.missing { background: #fde8e4; border-color: #c0392b; }
.warning { background: #fff3d6; border-left: 4px solid #d99a00; padding: 6px 10px; margin: 8px 0; }
svg { display: block; width: 100%; height: auto; margin: 2px 0; }
.plot { fill: #fbfcfd; stroke: #c9d1d8; }
.pause { fill: #f4f6f8; }
.speech { fill: #dcefe2; }
.gated { fill: #cfd5dc; }
.grid { stroke: #dde3e8; stroke-width: 1; }
.axis { font-size: 11px; fill: #5d6873; }
.label { font-size: 12px; font-weight: 600; fill: #1d232a; }
.wave.source { fill: #7b8794; }
.wave.result { fill: #1f6fb2; }
.gain, .gate, .loud, .mark, .speech-spectrum, .noise-spectrum { fill: none; stroke-width: 1.6; }
.gain { stroke: #1f6fb2; }
.gate { fill: #c0392b; fill-opacity: 0.25; stroke: #c0392b; stroke-width: 1; }
.loud.source { stroke: #7b8794; }
.loud.result { stroke: #1f6fb2; }
.mark { stroke: #d99a00; stroke-dasharray: 6 4; }
.clip { fill: #d35400; }
.limit { fill: #8e44ad; }
.speech-spectrum { stroke: #1f6fb2; }
.noise-spectrum { stroke: #c0392b; }
.key { display: inline-block; width: 12px; height: 12px; margin: 0 4px 0 10px; vertical-align: -1px; border: 1px solid #9aa5b0; }
.key.speech { background: #dcefe2; } .key.gated { background: #cfd5dc; } .key.pause { background: #f4f6f8; }
.key.gain, .key.result, .key.speech-spectrum { background: #1f6fb2; } .key.source { background: #7b8794; }
.key.gate, .key.noise-spectrum { background: #c0392b; } .key.mark { background: #d99a00; }
table.figures { border-collapse: collapse; margin: 8px 0; }
.figures th, .figures td { text-align: left; padding: 3px 14px 3px 0; border-bottom: 1px solid #e6eaee; }
.figures td { font-variant-numeric: tabular-nums; }
@media print { body { margin: 0; max-width: none; } h2 { break-after: avoid; } svg { break-inside: avoid; } }
)";

} // namespace

juce::String ReportPage::make(const juce::String& sourceName, const EnhanceSettings& settings, const EnhanceResult& r)
{
    const double seconds = r.sampleRate > 0.0 ? (double) r.lengthInSamples / r.sampleRate : 0.0;
    // Escaped once here and then used in the title, the heading and the subtitle, so it must not
    // be escaped again there.
    const auto name = escaped(sourceName);
    const auto dot = juce::String::fromUTF8(" \xc2\xb7 ");  // a middle dot between spaces
    const auto channels = r.numChannels == 1   ? juce::String("mono")
                          : r.numChannels == 2 ? juce::String("stereo")
                                               : juce::String(r.numChannels) + " channels";

    juce::String page;
    // The page is kept well formed as XML as well as HTML, hence the self-closed meta elements.
    // New markup has to close its elements too, or an XML parser will refuse the page.
    page << "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\"><head><meta charset=\"utf-8\"/>"
         << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/><title>" << name << juce::String::fromUTF8(" \xe2\x80\x94 LARIMO</title>")
         << "<style>" << kStyle << "</style></head><body>";
    // First what was delivered: the file, its format, and whether it is what was asked.
    const auto delivered = r.outputPath.isNotEmpty() ? escaped(juce::File(r.outputPath).getFileName()) : name;
    // A format without a bitrate is described by its bit depth instead.
    auto format = juce::String(formatInfo(r.format).label) + (r.bitrateKbps > 0 ? " " + juce::String(r.bitrateKbps) + " kbit/s" : " 24-bit");
    // An encoded file can have a sample rate of its own; when that is not known, the result's rate
    // is shown.
    const auto rate = r.format != DeliveryFormat::wav && r.deliveredSampleRate > 0.0 ? r.deliveredSampleRate : r.sampleRate;

    // A decimal appears only when the rate needs it: 48000 reads as 48 kHz and 44100 as 44.1 kHz.
    page << "<h1>" << delivered << "</h1><p class=\"sub\">" << escaped(format) << dot
         << juce::String(rate / 1000.0, std::fmod(rate, 1000.0) == 0.0 ? 0 : 1) << " kHz" << dot << channels << dot
         << clock(seconds, true) << dot << "from " << name << dot << "enhanced by LARIMO " << LARIMO_VERSION << "</p>";

    // The colour follows the sentence's first word, so rewording the verdict to open differently
    // would turn a good one into the red style.
    if (const auto verdict = verdictSentence(settings, r, fixed); verdict.isNotEmpty())
        page << "<p class=\"verdict " << (verdict.startsWith("Ready") ? "ready" : "missing") << "\">" << escaped(verdict) << "</p>";

    page << warnings(r) << "<h2>Figures</h2>" << figures(settings, r);

    // A run may come without a series, and the page then ends after the figures. The test for bins
    // matters because the chart geometry divides by their number.
    if (r.series != nullptr && r.series->bins > 0)
    {
        // Levelling only learns no noise and runs no dynamics: no noise chart.
        page << timeCharts(*r.series, r, settings.renderMode == RenderMode::levellingOnly);
        if (settings.renderMode != RenderMode::levellingOnly)
            page << spectrumChart(*r.series, r);
    }

    page << "</body></html>\n";
    return page;
}

// The page goes to a pending file first and is moved onto the target only once it has been written
// in full, so a failed write never reaches the move. Returns false if the folder, the pending
// file, the write or the move fails.
bool ReportPage::write(const juce::File& file, const juce::String& page)
{
    PendingFile pending;

    // Missing parent folders are created, and an existing one counts as success. This has to come
    // before the pending file is created for that target.
    if (! file.getParentDirectory().createDirectory() || ! pending.create(file))
        return false;

    // On a failure the pending file goes with `pending`.
    return writeAll(pending.fd, page.toRawUTF8(), page.getNumBytesAsUTF8()) && pending.moveOnto(file);
}

} // namespace larimo
