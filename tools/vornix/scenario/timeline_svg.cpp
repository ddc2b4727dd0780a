/*
 * Draws a Timeline as one self-contained SVG with a small zoom and pan script. Picture first works
 * out where each lane starts, then appends the title, axis, lanes, frames and legend to a single
 * string in that order. The order matters because SVG paints later elements over earlier ones. All
 * horizontal positions come from one mapping of virtual time to the plot, so frames, handler bars
 * and curves line up across lanes. Text is built with a printf-style helper that has a fixed
 * buffer.
 */
#include "tools/vornix/scenario/timeline_svg.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>

#include "host/ndis/dispatcher.h"

#include "tools/vornix/scenario/output_file.h"

namespace vornix::scenario {

namespace {

constexpr double kLeft = 190;         // lane labels
constexpr double kPlotWidth = 1600;
constexpr double kRight = 20;
constexpr double kTop = 62;           // title and time axis
constexpr double kWireRow = 20;
constexpr double kIrqRow = 12;
constexpr double kHandlerRow = 20;
constexpr double kRingRow = 28;
constexpr double kSlotRow = 20;
constexpr double kRowGap = 4;
constexpr double kLaneGap = 14;
constexpr size_t kMostTitledFrames = 20000;  // hover titles only while the file stays small

// Indexed by the value of FrameKind, so the order must follow that enum. The names serve as CSS
// classes, in which a style or script can find the frames, and as legend text.
const char* const kFrameKind[] = {"directed", "multicast", "broadcast"};

// Handler colours, in the order of ndis::Handler.
const char* const kHandlerColour[] = {"#7f7f7f", "#7f7f7f", "#525252", "#1f77b4", "#8c564b", "#a0522d",
                                      "#17becf", "#d62728", "#9467bd", "#bcbd22", "#bcbd22", "#e377c2"};
// Runs parallel to kHandlerColour, twelve entries each. A new handler needs an entry in both and a
// higher limit in the clamp of Picture::handlers.
const char* const kHandlerClass[] = {"initialize", "halt", "reset", "send", "query", "set",
                                     "transfer", "isr", "deferred", "enable", "disable", "synchronized"};

// Works character by character, so the ampersand of an entity just written is not escaped again:
// a<b becomes a&lt;b.
std::string escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The attribute lets the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this position on a definition.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...)
{
    // vsnprintf keeps at most 511 characters and drops the rest, so text that may grow longer has
    // to be appended to out_ directly.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Picks the largest unit that gives at least 1 and prints up to six significant digits: 2500000 ns
// gives 2.5 ms, 1500 ns gives 1.5 us, and 0 gives 0 us.
std::string time_text(hal::Nanoseconds t)
{
    if (t >= hal::kSecond) {
        return fmt("%.6g s", double(t) / 1e9);
    }
    if (t >= hal::kMillisecond) {
        return fmt("%.6g ms", double(t) / 1e6);
    }
    return fmt("%.6g us", double(t) / 1e3);
}

// Collects the drawing in out_ while render calls the other methods. It keeps only a reference to
// the timeline, which therefore has to outlive it.
class Picture {
public:
    // The scale is plot units per nanosecond. A duration of 0 is treated as 1 so that the division
    // stays defined.
    explicit Picture(const Timeline& t) : t_(t), scale_(kPlotWidth / double(std::max<hal::Nanoseconds>(t.duration, 1))) {}

    std::string render();

private:
    // Times past the end are drawn at the right edge. With a duration of 1 s, 0.5 s lands at 190 +
    // 800 = 990.
    double x(hal::Nanoseconds at) const { return kLeft + double(std::min(at, t_.duration)) * scale_; }
    // An adapter lane is 20 + 12 + 20 + 28 + 20 plus five gaps of 4, 120 in all; any other lane is
    // 24. lane() walks down the same rows, so a row added there must be counted here.
    double lane_height(const TimelineLane& lane) const
    {
        return lane.adapter ? kWireRow + kIrqRow + kHandlerRow + kRingRow + kSlotRow + 5 * kRowGap : kWireRow + kRowGap;
    }
    void axis(double height);
    void lane(const TimelineLane& lane, size_t index, double top);
    void frames(const std::vector<double>& lane_tops);
    void steps(const std::vector<TimelinePoint>& points, double top, double height, double full, const char* cls,
               bool area);
    void handlers(const TimelineLane& lane, double top);
    void legend(double top);

    const Timeline& t_;
    double scale_;
    std::string out_;
};

void Picture::axis(double height)
{
    // Ticks at 1, 2 or 5 times a power of ten, about ten across.
    double span = double(std::max<hal::Nanoseconds>(t_.duration, 1));
    // The step is rounded down to the next round value. For 3 s, raw is 0.3 s and power 0.1 s;
    // their ratio of 3 picks 0.2 s, which gives 15 intervals.
    double raw = span / 10;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = raw / power < 2 ? power : raw / power < 5 ? 2 * power : 5 * power;
    out_ += "<g class=\"axis\">\n";
    // The extra nanosecond keeps the last tick when repeated adding lands slightly past the span.
    for (double at = 0; at <= span + 1; at += step) {
        double px = x(hal::Nanoseconds(at));
        out_ += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>", px, kTop - 6, px,
                    height);
        out_ += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" text-anchor=\"middle\">%s</text>\n", px, kTop - 10,
                    time_text(hal::Nanoseconds(at)).c_str());
    }
    out_ += "</g>\n";
}

// Draws values that hold until the next change: each point first runs a horizontal line at the old
// value, then a vertical one to the new. The points must be in time order, or the line would run
// backwards. The parameter full is the value that reaches the top of the row.
void Picture::steps(const std::vector<TimelinePoint>& points, double top, double height, double full,
                    const char* cls, bool area)
{
    if (points.empty()) {
        return;
    }
    // SVG's y grows downwards, so a larger value gives a smaller y: 0.25 in the ring row of height
    // 28 lies 21 below its top. Values outside the range are held at the edges.
    auto y = [&](double v) { return top + height - height * std::clamp(v / full, 0.0, 1.0); };
    std::string d = fmt("M%.1f %.1f", x(points.front().at), area ? top + height : y(points.front().value));
    // -1 lies left of the plot, so the first point counts as a move.
    double last_x = -1, last_y = area ? top + height : y(points.front().value);
    for (const TimelinePoint& p : points) {
        // Rounded to the tenth that is printed, so changes too small to show add nothing to the
        // path.
        double px = std::round(x(p.at) * 10) / 10, py = std::round(y(p.value) * 10) / 10;
        if (px != last_x) {
            d += fmt("H%.1f", px);
        }
        if (py != last_y) {
            d += fmt("V%.1f", py);
        }
        last_x = px;
        last_y = py;
    }
    // Carries the last value on to the end of the run.
    d += fmt("H%.1f", x(t_.duration));
    // An area started on the baseline; this returns to it and closes the shape for filling.
    if (area) {
        d += fmt("V%.1fZ", top + height);
    }
    // The path can be long: it does not go through fmt's fixed buffer.
    out_ += std::string("<path class=\"") + cls + "\" d=\"" + d + "\" " +
            (area ? "fill=\"#9ecae1\" stroke=\"#3182bd\" stroke-width=\"0.6\"/>\n"
                  : "fill=\"none\" stroke=\"#333\" stroke-width=\"0.8\"/>\n");
}

void Picture::handlers(const TimelineLane& lane, double top)
{
    // Neighbouring calls of one handler closer than a fraction of a pixel
    // are drawn as one bar, which keeps long runs light.
    struct Bar {
        double x0, x1;
        int handler, depth;
        size_t calls;
    };
    std::vector<Bar> bars;
    std::vector<TimelineSpan> spans = lane.handlers;
    // Sorting by depth paints nested calls over the calls around them. It also puts spans of one
    // depth side by side, which the merging needs as it looks only at the last bar; the stable
    // sort keeps their recorded order.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const TimelineSpan& a, const TimelineSpan& b) { return a.depth < b.depth; });
    for (const TimelineSpan& s : spans) {
        // Even the shortest call gets a width of 0.3, so it stays visible.
        double x0 = x(s.start), x1 = std::max(x(s.end), x0 + 0.3);
        // With the last bar ending at 200.3, a call of the same handler and depth starting at
        // 200.5 joins it and raises its count. A different handler in between starts a new bar and
        // ends the merging.
        if (!bars.empty() && bars.back().handler == s.handler && bars.back().depth == s.depth &&
            x0 - bars.back().x1 < 0.3) {
            bars.back().x1 = std::max(bars.back().x1, x1);
            bars.back().calls++;
            continue;
        }
        bars.push_back({x0, x1, s.handler, s.depth, 1});
    }
    for (const Bar& b : bars) {
        // Nested bars lose 5 at the top and bottom, 10 of 20 remaining, so the outer call still
        // shows around them.
        double inset = b.depth == 0 ? 0 : 5;
        // Keeps an unexpected number inside the twelve-entry tables.
        int h = std::clamp(b.handler, 0, 11);
        out_ += fmt("<rect class=\"handler %s\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"%s\">"
                    "<title>%s%s</title></rect>\n",
                    kHandlerClass[h], b.x0, top + inset, b.x1 - b.x0, kHandlerRow - 2 * inset, kHandlerColour[h],
                    ndis::handler_name(ndis::Handler(h)),
                    b.calls > 1 ? fmt(" (%zu calls)", b.calls).c_str() : "");
    }
}

void Picture::lane(const TimelineLane& l, size_t index, double top)
{
    double height = lane_height(l);
    out_ += fmt("<g class=\"lane\" id=\"lane-%zu\">\n", index);
    // Reaches half a gap beyond the lane on both sides, so neighbouring backgrounds meet without a
    // seam.
    out_ += fmt("<rect x=\"0\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n", top - kLaneGap / 2,
                kLeft + kPlotWidth + kRight, height + kLaneGap, index % 2 ? "#fafafa" : "#f2f2f2");
    out_ += fmt("<text x=\"8\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\">%s</text>\n", top + 14,
                escape(l.name).c_str());
    out_ += fmt("<text x=\"8\" y=\"%.1f\" font-size=\"9\" fill=\"#555\">%s</text>\n", top + 26,
                escape(l.description).c_str());
    // Any other lane has only the wire row, which frames() fills later.
    if (!l.adapter) {
        out_ += "</g>\n";
        return;
    }
    // Starts below the wire row, and every block then moves row down by its own height plus a gap.
    double row = top + kWireRow + kRowGap;
    auto label = [&](double y, const char* text) {
        out_ += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"9\" text-anchor=\"end\" fill=\"#555\">%s</text>\n",
                    kLeft - 6, y, text);
    };
    label(row + kIrqRow - 2, "IRQ line");
    steps(l.irq, row, kIrqRow - 2, 1, "irq", false);
    row += kIrqRow + kRowGap;
    label(row + kHandlerRow - 6, "handlers");
    handlers(l, row);
    row += kHandlerRow + kRowGap;
    label(row + kRingRow - 10, "receive ring");
    out_ += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fff\" stroke=\"#ccc\"/>\n", kLeft,
                row, kPlotWidth, kRingRow);
    steps(l.ring_fill, row, kRingRow, 1, "ring", true);
    for (hal::Nanoseconds at : l.overwrites) {
        double px = x(at);
        // The path starts at the tip, so the triangle stands on the ring's top edge and points at
        // the moment of the overwrite.
        out_ += fmt("<path class=\"overwrite\" d=\"M%.1f %.1fl-4 -7h8z\" fill=\"#d62728\"><title>ring overwrite at "
                    "%s</title></path>\n",
                    px, row, time_text(at).c_str());
    }
    row += kRingRow + kRowGap;
    label(row + kSlotRow - 6, fmt("transmit slots (of %u)", l.slot_count).c_str());
    out_ += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fff\" stroke=\"#ccc\"/>\n", kLeft,
                row, kPlotWidth, kSlotRow);
    steps(l.tx_slots, row, kSlotRow, double(l.slot_count), "slots", false);
    // Marks run through the full height of the lane, with the text at its foot.
    for (const TimelineMark& m : l.events) {
        double px = x(m.at);
        out_ += fmt("<g class=\"event\"><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#000\" "
                    "stroke-dasharray=\"3 2\"/><text x=\"%.1f\" y=\"%.1f\" font-size=\"9\">%s</text></g>\n",
                    px, top, px, top + height, px + 2, top + height - 2, escape(m.text).c_str());
    }
    out_ += "</g>\n";
}

void Picture::frames(const std::vector<double>& lane_tops)
{
    bool titled = t_.frames.size() <= kMostTitledFrames;
    static const char* const kColour[] = {"#4c78a8", "#f58518", "#54a24b"};
    out_ += "<g class=\"frames\">\n";
    for (const TimelineFrame& f : t_.frames) {
        // A frame without a valid sender lane is left out, together with its loss marks.
        if (f.lane >= lane_tops.size()) {
            continue;
        }
        // Very short frames are widened to 0.4 so they don't vanish.
        double x0 = x(f.start), w = std::max(x(f.end) - x0, 0.4);
        bool lost = !f.lost_at.empty();
        // The rect stays open here because the optional title has to be its child; it is closed
        // further down.
        out_ += fmt("<rect class=\"frame %s%s\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"%s\"%s>",
                    kFrameKind[int(f.kind)], lost ? " lost" : "", x0, lane_tops[f.lane] + 2, w, kWireRow - 4,
                    kColour[int(f.kind)], lost ? " stroke=\"#d62728\" stroke-width=\"1.2\"" : "");
        if (titled) {
            out_ += fmt("<title>%s -&gt; %s, %zu bytes, %s to %s%s</title>", f.source.c_str(), f.destination.c_str(),
                        f.length, time_text(f.start).c_str(), time_text(f.end).c_str(), lost ? ", lost" : "");
        }
        out_ += "</rect>\n";
        // The cross goes into the wire row of the station that lost the frame, not the sender's,
        // centred on the frame's end. A frame lost at two stations gets two crosses.
        for (size_t at : f.lost_at) {
            if (at < lane_tops.size()) {
                double px = x(f.end), py = lane_tops[at] + kWireRow / 2;
                out_ += fmt("<path class=\"loss\" d=\"M%.1f %.1fl6 6m0 -6l-6 6\" stroke=\"#d62728\" "
                            "stroke-width=\"1.5\"/>\n",
                            px - 3, py - 3);
            }
        }
    }
    out_ += "</g>\n";
}

void Picture::legend(double top)
{
    // Has to match the colours in frames(), which keeps its own copy.
    static const char* const kColour[] = {"#4c78a8", "#f58518", "#54a24b"};
    double px = kLeft;
    for (int k = 0; k < 3; k++) {
        out_ += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"10\" fill=\"%s\"/><text x=\"%.1f\" y=\"%.1f\" "
                    "font-size=\"10\">%s frame</text>\n",
                    px, top, kColour[k], px + 18, top + 9, kFrameKind[k]);
        px += 120;
    }
    out_ += fmt("<path d=\"M%.1f %.1fl8 8m0 -8l-8 8\" stroke=\"#d62728\" stroke-width=\"1.5\"/><text x=\"%.1f\" "
                "y=\"%.1f\" font-size=\"10\">lost by this station</text>\n",
                px, top + 1, px + 14, top + 9);
    px += 140;
    out_ += fmt("<path d=\"M%.1f %.1fl-4 -7h8z\" fill=\"#d62728\"/><text x=\"%.1f\" y=\"%.1f\" font-size=\"10\">ring "
                "overwrite</text>\n",
                px + 4, top + 10, px + 14, top + 9);
    px += 110;
    // These numbers index the handler tables: isr, deferred, send, transfer, query, set and reset,
    // in that order. Handlers left out here are still drawn in the lanes.
    for (int h : {7, 8, 3, 6, 4, 5, 2}) {
        out_ += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"10\" fill=\"%s\"/><text x=\"%.1f\" y=\"%.1f\" "
                    "font-size=\"10\">%s</text>\n",
                    px, top, kHandlerColour[h], px + 18, top + 9, ndis::handler_name(ndis::Handler(h)));
        px += 118;
    }
}

// Wheel zooms the time axis around the pointer, dragging pans; a double
// click shows the whole run again.
constexpr const char* kZoomScript = R"(<script><![CDATA[
(function () {
  var svg = document.documentElement, box = svg.viewBox.baseVal, full = [box.x, box.width], drag = null;
  function at(e) { return box.x + (e.clientX / svg.getBoundingClientRect().width) * box.width; }
  svg.addEventListener('wheel', function (e) {
    e.preventDefault();
    var x = at(e), k = e.deltaY < 0 ? 0.8 : 1.25;
    box.x = x - (x - box.x) * k; box.width = Math.min(box.width * k, full[1]);
  });
  svg.addEventListener('mousedown', function (e) { drag = [e.clientX, box.x]; });
  svg.addEventListener('mousemove', function (e) {
    if (drag) box.x = drag[1] - (e.clientX - drag[0]) * box.width / svg.getBoundingClientRect().width;
  });
  svg.addEventListener('mouseup', function () { drag = null; });
  svg.addEventListener('dblclick', function () { box.x = full[0]; box.width = full[1]; });
})();
]]></script>
)";

std::string Picture::render()
{
    // All tops are computed before anything is drawn, since the height goes into the opening tag
    // and frames() may mark losses in any lane. The first lane starts at 69; after an adapter lane
    // of 120 and a gap of 14, the next starts at 203.
    std::vector<double> tops;
    double y = kTop + kLaneGap / 2;
    for (const TimelineLane& l : t_.lanes) {
        tops.push_back(y);
        y += lane_height(l) + kLaneGap;
    }
    double height = y + 30;
    double width = kLeft + kPlotWidth + kRight;
    out_ = fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %.0f %.0f\" width=\"%.0f\" height=\"%.0f\" "
               "font-family=\"sans-serif\">\n",
               width, height, width, height);
    out_ += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
    out_ += fmt("<text x=\"8\" y=\"20\" font-size=\"15\" font-weight=\"bold\">%s</text>\n", escape(t_.title).c_str());
    out_ += fmt("<text x=\"8\" y=\"36\" font-size=\"11\" fill=\"#555\">%zu frames on the wire over %s of virtual time"
                "</text>\n",
                t_.frames.size(), time_text(t_.duration).c_str());
    axis(height - 30);
    for (size_t i = 0; i < t_.lanes.size(); i++) {
        lane(t_.lanes[i], i, tops[i]);
    }
    // Drawn after all lanes, or the lane backgrounds would cover the frames.
    frames(tops);
    legend(height - 22);
    // Appended directly, as the script is longer than fmt's buffer.
    out_ += kZoomScript;
    out_ += "</svg>\n";
    return out_;
}

} // namespace

// The temporary Picture lives until render has returned its string, so its reference to the
// timeline is not used beyond this call.
std::string render_timeline_svg(const Timeline& timeline) { return Picture(timeline).render(); }

bool write_timeline_svg(const Timeline& timeline, const std::string& path, std::string& error)
{
    return write_text_file(path, render_timeline_svg(timeline), error);
}

} // namespace vornix::scenario
