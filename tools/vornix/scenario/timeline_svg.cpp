/*
 * Draws a Timeline as one SVG text with a script for zooming and panning. Picture::render() first
 * stacks the lanes to learn their tops and the total height, then appends the axis, the lanes, the
 * frames and the legend to one string. Times become horizontal positions through x() and column(),
 * which the drawing methods share. Dense data is gathered per pixel column before anything is
 * written, which keeps the size of the output bounded for long runs.
 */
#include "tools/vornix/scenario/timeline_svg.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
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
// Marks are drawn at the picture's resolution: whatever falls in one pixel
// column of a row (frames of one sender, losses of one station, the
// handlers of one nesting depth, overwrites, events) is one mark, with a
// count in its title. Each row thus holds at most kColumns marks, whatever
// the run's length, and any run renders in bounded elements (timeline_svg.h).
constexpr size_t kColumns = size_t(kPlotWidth);

// Indexed by the value of FrameKind, so the order must follow that enum. The names serve as CSS
// classes and in the legend.
const char* const kFrameKind[] = {"directed", "multicast", "broadcast"};

// Handler colours, in the order of ndis::Handler.
const char* const kHandlerColour[] = {"#7f7f7f", "#7f7f7f", "#525252", "#1f77b4", "#8c564b", "#a0522d",
                                      "#17becf", "#d62728", "#9467bd", "#bcbd22", "#bcbd22", "#e377c2"};
// Parallel to kHandlerColour: both are indexed by the same handler number, so an entry added to
// one needs its partner in the other, and kHandlers in Picture::handlers() must grow with them.
const char* const kHandlerClass[] = {"initialize", "halt", "reset", "send", "query", "set",
                                     "transfer", "isr", "deferred", "enable", "disable", "synchronized"};

// Replaces the characters that would end a text node or a double-quoted attribute. Going character
// by character means that an ampersand written as part of a replacement is not escaped again.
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

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...)
{
    // vsnprintf stores at most 511 characters here and drops the rest, so a piece that can grow
    // with the run is appended to out_ directly.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Picks the largest unit that gives at least 1, down to microseconds, with six significant digits:
// 1,500,000 ns becomes 1.5 ms and 250 ns becomes 0.25 us.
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

// Holds a reference to the timeline, which must therefore outlive the picture. The drawing methods
// append to out_ in the order of the calls, and in SVG what comes later is painted on top.
class Picture {
public:
    // A duration of 0 is taken as 1 ns, so that the scale does not divide by zero.
    explicit Picture(const Timeline& t) : t_(t), scale_(kPlotWidth / double(std::max<hal::Nanoseconds>(t.duration, 1))) {}

    std::string render();

private:
    // Times past the end are drawn at the right edge. For a run of 10 s, 2.5 s lies a quarter of
    // the way along 1600 units: 190 + 400 = 590.
    double x(hal::Nanoseconds at) const { return kLeft + double(std::min(at, t_.duration)) * scale_; }
    // The run's end is 1600 units in, one past the last column, so it is pulled back to column
    // 1599.
    size_t column(hal::Nanoseconds at) const { return std::min(size_t(x(at) - kLeft), kColumns - 1); }
    double lane_height(const TimelineLane& lane) const
    {
        // An adapter takes 20 + 12 + 20 + 28 + 20 for its rows and 5 * 4 for the gaps, 120 in all;
        // other lanes take 24. lane() steps through the same rows, so a new row has to be added in
        // both places.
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
    // The step is the largest of the three forms that does not exceed a tenth of the span. For 30
    // s, raw is 3e9 ns and power 1e9; the ratio of 3 gives steps of 2 s.
    double raw = span / 10;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = raw / power < 2 ? power : raw / power < 5 ? 2 * power : 5 * power;
    out_ += "<g class=\"axis\">\n";
    // The extra nanosecond keeps rounding in the repeated addition from losing the tick at the
    // very end.
    for (double at = 0; at <= span + 1; at += step) {
        double px = x(hal::Nanoseconds(at));
        out_ += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>", px, kTop - 6, px,
                    height);
        out_ += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" text-anchor=\"middle\">%s</text>\n", px, kTop - 10,
                    time_text(hal::Nanoseconds(at)).c_str());
    }
    out_ += "</g>\n";
}

// Draws a value that holds until its next change, as horizontal and vertical path segments. full
// is the value that reaches the top of the row. With area set, the path starts and ends on the
// baseline, so that it can be filled.
void Picture::steps(const std::vector<TimelinePoint>& points, double top, double height, double full,
                    const char* cls, bool area)
{
    if (points.empty()) {
        return;
    }
    auto y = [&](double v) { return top + height - height * std::clamp(v / full, 0.0, 1.0); };
    std::string d = fmt("M%.1f %.1f", x(points.front().at), area ? top + height : y(points.front().value));
    // Within a tenth of a pixel only the extremes and the last level are
    // drawn: a line that changes a million times is still a short path.
    double column_x = -1, low = 0, high = 0, last = area ? top + height : y(points.front().value), drawn = last;
    // Ends the column being gathered. The pen moves to it at the old level, visits the highest and
    // lowest levels and stops at the last one, where the next horizontal stretch begins. An
    // interrupt line that goes 0, 1, 0 within one column thus still shows its spike. drawn is the
    // pen's level and saves moves that lead nowhere.
    auto close_column = [&] {
        if (column_x < 0) {
            return;
        }
        d += fmt("H%.1f", column_x);
        for (double level : {high, low, last}) {
            if (level != drawn) {
                d += fmt("V%.1f", level);
                drawn = level;
            }
        }
    };
    for (const TimelinePoint& p : points) {
        // Rounding to tenths matches the one decimal that is printed, so points that would print
        // at the same x fall into one column.
        double px = std::round(x(p.at) * 10) / 10, py = std::round(y(p.value) * 10) / 10;
        if (px != column_x) {
            close_column();
            column_x = px;
            low = high = py;
        }
        low = std::max(low, py);  // screen y grows downwards
        high = std::min(high, py);
        last = py;
    }
    close_column();
    // The last level holds until the run's end.
    d += fmt("H%.1f", x(t_.duration));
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
    // Per nesting depth and pixel column, the handler that ran longest
    // there; neighbouring columns of one handler are one bar.
    constexpr int kHandlers = 12;
    for (int depth = 0; depth < 2; depth++) {
        std::vector<std::array<double, kHandlers>> time(kColumns, std::array<double, kHandlers>{});
        std::vector<std::array<uint32_t, kHandlers>> calls(kColumns, std::array<uint32_t, kHandlers>{});
        for (const TimelineSpan& s : lane.handlers) {
            // The first pass takes the handlers called by the wrapper, the second takes whatever
            // is nested, at whatever depth.
            if ((s.depth == 0) != (depth == 0)) {
                continue;
            }
            // The number indexes tables of twelve, so one outside them is drawn as the first or
            // last handler.
            int h = std::clamp(s.handler, 0, kHandlers - 1);
            // A handler that took no time still gets a sliver of width, or its column would count
            // as empty.
            double x0 = x(s.start) - kLeft, x1 = std::max(x(s.end) - kLeft, x0 + 1e-3);
            // Counted only where the call starts, so a call that crosses several columns is one
            // call.
            calls[column(s.start)][h]++;
            // Spreads the time over the columns it touches: a span from 3.25 to 5.5 adds 0.75 to
            // column 3, 1 to column 4 and 0.5 to column 5.
            for (size_t c = size_t(x0); c < kColumns && double(c) < x1; c++) {
                time[c][h] += std::min(x1, double(c + 1)) - std::max(x0, double(c));
            }
        }
        int bar_handler = -1;
        size_t bar_start = 0, bar_calls = 0;
        auto draw = [&](size_t end) {
            if (bar_handler < 0) {
                return;
            }
            // Nested handlers are drawn in the second pass, 10 units high instead of 20, so the
            // outer bar stays visible above and below them.
            double inset = depth == 0 ? 0 : 5;
            out_ += fmt("<rect class=\"handler %s\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" "
                        "fill=\"%s\"><title>%s%s</title></rect>\n",
                        kHandlerClass[bar_handler], kLeft + double(bar_start), top + inset,
                        double(end - bar_start), kHandlerRow - 2 * inset, kHandlerColour[bar_handler],
                        ndis::handler_name(ndis::Handler(bar_handler)),
                        bar_calls > 1 ? fmt(" (%zu calls)", bar_calls).c_str() : "");
            bar_handler = -1;
        };
        for (size_t c = 0; c < kColumns; c++) {
            // On a tie max_element returns the first, so the lower handler number wins. A column
            // without time gives -1, which ends the bar and leaves a gap.
            int most = int(std::max_element(time[c].begin(), time[c].end()) - time[c].begin());
            int h = time[c][most] > 0 ? most : -1;
            if (h != bar_handler) {
                draw(c);
                bar_handler = h;
                bar_start = c;
                bar_calls = 0;
            }
            if (h >= 0) {
                bar_calls += calls[c][h];
            }
        }
        // The loop draws a bar only when the handler changes, so one that reaches the right edge
        // is still open here.
        draw(kColumns);
    }
}

void Picture::lane(const TimelineLane& l, size_t index, double top)
{
    double height = lane_height(l);
    out_ += fmt("<g class=\"lane\" id=\"lane-%zu\">\n", index);
    out_ += fmt("<rect x=\"0\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n", top - kLaneGap / 2,
                kLeft + kPlotWidth + kRight, height + kLaneGap, index % 2 ? "#fafafa" : "#f2f2f2");
    out_ += fmt("<text x=\"8\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\">%s</text>\n", top + 14,
                escape(l.name).c_str());
    out_ += fmt("<text x=\"8\" y=\"%.1f\" font-size=\"9\" fill=\"#555\">%s</text>\n", top + 26,
                escape(l.description).c_str());
    if (!l.adapter) {
        out_ += "</g>\n";
        return;
    }
    // The rows start below the wire row, which stays empty here because frames() fills it later.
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
    // Neighbours in the same pixel column become one mark at the time of the first. n starts at 1,
    // so the loop moves on even when nothing merges. Only adjacent entries are compared, so
    // merging relies on the times being in order.
    for (size_t i = 0; i < l.overwrites.size();) {
        hal::Nanoseconds at = l.overwrites[i];
        size_t n = 1;
        while (i + n < l.overwrites.size() && column(l.overwrites[i + n]) == column(at)) {
            n++;
        }
        // The path starts at the tip, so the triangle points down at the upper edge of the ring
        // row.
        out_ += fmt("<path class=\"overwrite\" data-count=\"%zu\" d=\"M%.1f %.1fl-4 -7h8z\" fill=\"#d62728\">"
                    "<title>%s</title></path>\n",
                    n, x(at), row,
                    n == 1 ? ("ring overwrite at " + time_text(at)).c_str()
                           : fmt("%zu ring overwrites from %s", n, time_text(at).c_str()).c_str());
        i += n;
    }
    row += kRingRow + kRowGap;
    label(row + kSlotRow - 6, fmt("transmit slots (of %u)", l.slot_count).c_str());
    out_ += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fff\" stroke=\"#ccc\"/>\n", kLeft,
                row, kPlotWidth, kSlotRow);
    // The slot count is the full scale: with 12 slots, 6 in use draw the line at half the row's
    // height.
    steps(l.tx_slots, row, kSlotRow, double(l.slot_count), "slots", false);
    for (size_t i = 0; i < l.events.size();) {
        const TimelineMark& m = l.events[i];
        size_t n = 1;
        while (i + n < l.events.size() && column(l.events[i + n].at) == column(m.at)) {
            n++;
        }
        double px = x(m.at);
        // The label keeps the text of the first event and counts the others: three in one column
        // read as the first text with (+2 more).
        std::string text = n == 1 ? m.text : m.text + fmt(" (+%zu more)", n - 1);
        out_ += fmt("<g class=\"event\" data-count=\"%zu\"><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                    "stroke=\"#000\" stroke-dasharray=\"3 2\"/><text x=\"%.1f\" y=\"%.1f\" font-size=\"9\">%s</text>"
                    "</g>\n",
                    n, px, top, px, top + height, px + 2, top + height - 2, escape(text).c_str());
        i += n;
    }
    out_ += "</g>\n";
}

// Draws the wire row of the lanes in one pass over the frames. Each lane has one open mark for
// what it sent and one open cross for what it lost; either is written when the next entry falls in
// another column, and what is still open is written at the end.
void Picture::frames(const std::vector<double>& lane_tops)
{
    static const char* const kColour[] = {"#4c78a8", "#f58518", "#54a24b"};
    // The mark being gathered in each lane: the frames its station sent in
    // one pixel column; and the losses each station had in one column.
    struct Mark {
        size_t column = SIZE_MAX;
        hal::Nanoseconds start = 0, end = 0;
        size_t frames = 0, lost = 0;
        unsigned kinds = 0;  // bit per FrameKind
        const TimelineFrame* first = nullptr;
    };
    struct Cross {
        size_t column = SIZE_MAX;
        hal::Nanoseconds at = 0;
        size_t count = 0;
    };
    std::vector<Mark> marks(lane_tops.size());
    std::vector<Cross> crosses(lane_tops.size());
    auto draw_mark = [&](size_t lane) {
        Mark& m = marks[lane];
        if (m.frames == 0) {
            return;
        }
        // Clearing the lowest set bit leaves 0 when only one kind was seen. Directed and broadcast
        // together give binary 101, which leaves 100, so the mark is mixed; multicast alone gives
        // 10, and countr_zero returns its index 1.
        bool one_kind = (m.kinds & (m.kinds - 1)) == 0;
        int kind = one_kind ? std::countr_zero(m.kinds) : -1;
        // Over a long run a frame can be far narrower than a pixel, so a mark is at least 0.4 wide
        // to remain visible.
        double x0 = x(m.start), w = std::max(x(m.end) - x0, 0.4);
        std::string title =
            m.frames == 1 ? fmt("%s -&gt; %s, %zu bytes, %s to %s%s", m.first->source.c_str(),
                                m.first->destination.c_str(), m.first->length, time_text(m.start).c_str(),
                                time_text(m.end).c_str(), m.lost ? ", lost" : "")
                          : fmt("%zu frames from %s, %s to %s%s", m.frames, m.first->source.c_str(),
                                time_text(m.start).c_str(), time_text(m.end).c_str(),
                                m.lost ? fmt(", %zu lost", m.lost).c_str() : "");
        out_ += fmt("<rect class=\"frame %s%s\" data-frames=\"%zu\" data-lost=\"%zu\" x=\"%.2f\" y=\"%.1f\" "
                    "width=\"%.2f\" height=\"%.1f\" fill=\"%s\"%s><title>%s</title></rect>\n",
                    kind >= 0 ? kFrameKind[kind] : "mixed", m.lost ? " lost" : "", m.frames, m.lost, x0,
                    lane_tops[lane] + 2, w, kWireRow - 4, kind >= 0 ? kColour[kind] : "#888",
                    m.lost ? " stroke=\"#d62728\" stroke-width=\"1.2\"" : "", title.c_str());
        // An empty mark has no frames, so drawing the lane again at the end adds nothing.
        m = Mark{};
    };
    auto draw_cross = [&](size_t lane) {
        Cross& c = crosses[lane];
        if (c.count == 0) {
            return;
        }
        double px = x(c.at), py = lane_tops[lane] + kWireRow / 2;
        out_ += fmt("<path class=\"loss\" data-count=\"%zu\" d=\"M%.1f %.1fl6 6m0 -6l-6 6\" stroke=\"#d62728\" "
                    "stroke-width=\"1.5\"><title>%zu lost here</title></path>\n",
                    c.count, px - 3, py - 3, c.count);
        c = Cross{};
    };
    out_ += "<g class=\"frames\">\n";
    for (const TimelineFrame& f : t_.frames) {
        // The lane number indexes marks and lane_tops, so a frame whose lane is not in the picture
        // is skipped, along with its losses.
        if (f.lane >= lane_tops.size()) {
            continue;
        }
        Mark& m = marks[f.lane];
        // The column of an empty mark is SIZE_MAX, which column() never returns, so a lane's first
        // frame always opens a mark.
        if (m.column != column(f.start)) {
            draw_mark(f.lane);
            m.column = column(f.start);
            m.start = f.start;
            m.first = &f;
        }
        m.end = std::max(m.end, f.end);
        m.frames++;
        // A frame lost by three stations counts once in the sender's mark, while each of the three
        // gets it in its own cross.
        m.lost += f.lost_at.empty() ? 0 : 1;
        m.kinds |= 1u << int(f.kind);
        for (size_t at : f.lost_at) {
            if (at < lane_tops.size()) {
                Cross& c = crosses[at];
                // Losses are placed by the end of the frame, so a cross can lie in a later column
                // than the start of its frame's mark.
                if (c.column != column(f.end)) {
                    draw_cross(at);
                    c.column = column(f.end);
                    c.at = f.end;
                }
                c.count++;
            }
        }
    }
    for (size_t lane = 0; lane < lane_tops.size(); lane++) {
        draw_mark(lane);
        draw_cross(lane);
    }
    out_ += "</g>\n";
}

void Picture::legend(double top)
{
    // The same colours as in frames(); changing one table without the other would make the legend
    // wrong. The fourth entry below stands for the grey of mixed marks.
    static const char* const kColour[] = {"#4c78a8", "#f58518", "#54a24b"};
    double px = kLeft;
    for (int k = 0; k < 4; k++) {
        out_ += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"10\" fill=\"%s\"/><text x=\"%.1f\" y=\"%.1f\" "
                    "font-size=\"10\">%s</text>\n",
                    px, top, k < 3 ? kColour[k] : "#888", px + 18, top + 9,
                    k < 3 ? fmt("%s frame", kFrameKind[k]).c_str() : "frames of several kinds");
        px += k < 3 ? 120 : 150;
    }
    out_ += fmt("<path d=\"M%.1f %.1fl8 8m0 -8l-8 8\" stroke=\"#d62728\" stroke-width=\"1.5\"/><text x=\"%.1f\" "
                "y=\"%.1f\" font-size=\"10\">lost by this station</text>\n",
                px, top + 1, px + 14, top + 9);
    px += 140;
    out_ += fmt("<path d=\"M%.1f %.1fl-4 -7h8z\" fill=\"#d62728\"/><text x=\"%.1f\" y=\"%.1f\" font-size=\"10\">ring "
                "overwrite</text>\n",
                px + 4, top + 10, px + 14, top + 9);
    px += 110;
    // Handler numbers that index the colour table. Initialize, halt, enable, disable and
    // synchronized get no entry here, although handlers() can draw them.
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
    // The tops are worked out before anything is drawn, because the header needs the total height
    // and frames() marks losses in lanes other than the sender's.
    std::vector<double> tops;
    double y = kTop + kLaneGap / 2;
    for (const TimelineLane& l : t_.lanes) {
        tops.push_back(y);
        y += lane_height(l) + kLaneGap;
    }
    // The 30 units below the lanes make room for the legend, which is placed 22 above the lower
    // edge.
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
    // The frames come after the lanes, whose filled backgrounds would otherwise cover them.
    frames(tops);
    legend(height - 22);
    out_ += kZoomScript;
    out_ += "</svg>\n";
    return out_;
}

} // namespace

std::string render_timeline_svg(const Timeline& timeline) { return Picture(timeline).render(); }

bool write_timeline_svg(const Timeline& timeline, const std::string& path, std::string& error)
{
    return write_text_file(path, render_timeline_svg(timeline), error);
}

} // namespace vornix::scenario
