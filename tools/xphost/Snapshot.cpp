// Draws the live widget windows as the simulator's standard widgets look: a main window with
// its title bar, title and close box, the sunken panel, captions, check boxes and push
// buttons, each at its screen rectangle (the host's y axis points up, the picture's down).
// Every widget's exact rectangle is outlined faintly too, so the layout can be read off the
// picture, down to the rows' two overlapping pixels.
#include "Snapshot.h"

#include "HostDouble.h"

#include <algorithm>
#include <climits>
#include <sstream>

namespace xphost {
namespace {

// Works byte by byte on the original text, so the ampersand of an entity it has just written is
// never escaped again: "A & <B>" becomes "A &amp;amp; &amp;lt;B&amp;gt;". The four characters are
// ASCII, so the bytes of a longer UTF-8 character pass through untouched.
std::string escaped(const std::string &text)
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

// The name serves twice: as a class in the picture and as the key by which snapshotSvg chooses
// what to draw, so a name changed here must change there too. A button whose behavior is not the
// check box's counts as a push button, and "widget" matches no drawing branch, so such a widget
// gets its outline alone.
const char *className(const host::Widget &w)
{
    switch (w.widgetClass) {
    case xpWidgetClass_MainWindow: return "main-window";
    case xpWidgetClass_SubWindow: return "sub-window";
    case xpWidgetClass_Caption: return "caption";
    case xpWidgetClass_Button:
        return w.property(xpProperty_ButtonBehavior) == xpButtonBehaviorCheckBox ? "check-box"
                                                                                 : "push-button";
    default: return "widget";
    }
}

} // namespace

// Goes over the widgets twice: first for the rectangle that encloses them all, which fixes the
// picture's size and origin, then to draw them in list order. SVG paints later elements over
// earlier ones, so that order decides what covers what.
std::string snapshotSvg()
{
    // What the screen shows: the windows, unless the last frame skipped the Window phase or
    // their plug-in is disabled.
    std::vector<host::Widget> widgets = host::shownWidgets();
    const int margin = 16;
    // Each starts at the far end of int's range, so the first widget replaces all four. Top is the
    // larger y here, hence a maximum for top and a minimum for bottom.
    int minLeft = INT_MAX, maxRight = INT_MIN, maxTop = INT_MIN, minBottom = INT_MAX;
    for (const host::Widget &w : widgets) {
        minLeft = std::min(minLeft, w.left);
        maxRight = std::max(maxRight, w.right);
        maxTop = std::max(maxTop, w.top);
        minBottom = std::min(minBottom, w.bottom);
    }
    // With no widget the starting values would remain and the subtraction below would overflow an
    // int; zeros give an empty picture of 32 by 32, the margins alone.
    if (widgets.empty())
        minLeft = maxRight = maxTop = minBottom = 0;
    int width = maxRight - minLeft + 2 * margin, height = maxTop - minBottom + 2 * margin;
    auto x = [&](int screenX) { return screenX - minLeft + margin; };
    // Turns the y axis over: with maxTop 600, a screen y of 600 lands at 16, just inside the
    // margin, and 580 at 36.
    auto y = [&](int screenY) { return maxTop - screenY + margin; };

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height
        << "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"11\">\n"
        << "  <rect class=\"desktop\" width=\"100%\" height=\"100%\" fill=\"#1d2328\"/>\n";
    // A session with no live widgets gets no remark, since nothing is hidden then. The text goes
    // into an XML comment, which may not contain two hyphens in a row.
    if (!host::liveWidgets().empty() && widgets.size() < host::liveWidgets().size())
        svg << (host::pluginWindowsDrawn()
                    ? "  <!-- The plug-in is disabled, and a disabled plug-in's windows are not "
                      "drawn: the windows are there, but not on the screen. -->\n"
                    : "  <!-- The last frame hid the Window phase, where the plug-ins' windows are "
                      "drawn: the windows are there, but not on the screen. -->\n");

    for (const host::Widget &w : widgets) {
        int left = x(w.left), top = y(w.top), wide = w.right - w.left, high = w.top - w.bottom;
        std::string kind = className(w);
        // The data attributes keep the host's own screen coordinates, while the shapes below use
        // the picture's.
        svg << "  <g class=\"widget " << kind << "\" data-left=\"" << w.left << "\" data-top=\""
            << w.top << "\" data-right=\"" << w.right << "\" data-bottom=\"" << w.bottom << "\"";
        if (kind == "check-box")
            svg << " data-state=\"" << w.property(xpProperty_ButtonState) << "\"";
        svg << ">\n";
        if (kind == "main-window") {
            svg << "    <rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << wide
                << "\" height=\"" << high << "\" rx=\"3\" fill=\"#56626d\" stroke=\"#0f1316\"/>\n"
                << "    <rect class=\"title-bar\" x=\"" << left << "\" y=\"" << top << "\" width=\""
                << wide << "\" height=\"20\" rx=\"3\" fill=\"#2b343c\"/>\n"
                << "    <text class=\"title\" x=\"" << left + wide / 2 << "\" y=\"" << top + 14
                << "\" text-anchor=\"middle\" fill=\"#f2f2f2\" font-weight=\"bold\">"
                << escaped(w.descriptor) << "</text>\n";
            if (w.property(xpProperty_MainWindowHasCloseBoxes))
                svg << "    <g class=\"close-box\"><rect x=\"" << left + 5 << "\" y=\"" << top + 4
                    << "\" width=\"12\" height=\"12\" rx=\"2\" fill=\"#8b3a3a\"/><path d=\"M"
                    << left + 8 << " " << top + 7 << " l6 6 m0 -6 l-6 6\" stroke=\"#f2f2f2\" "
                    << "stroke-width=\"1.5\"/></g>\n";
        } else if (kind == "sub-window") {
            svg << "    <rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << wide
                << "\" height=\"" << high << "\" fill=\"#6f7c88\" stroke=\"#3a444d\"/>\n";
        } else if (kind == "caption") {
            // SVG places text by its baseline, so the 4 added to the middle height roughly centres
            // the 11-pixel letters.
            svg << "    <text x=\"" << left << "\" y=\"" << top + high / 2 + 4
                << "\" fill=\"#f2f2f2\">" << escaped(w.descriptor) << "</text>\n";
        } else if (kind == "check-box") {
            // At most 12 pixels wide and centred: in a 20 by 20 widget the box starts 4 pixels in
            // from the left and the top.
            int side = std::min(wide, 12), bx = left + (wide - side) / 2,
                by = top + (high - side) / 2;
            bool ticked = w.property(xpProperty_ButtonState) != 0; // on, as a click sees it
            svg << "    <rect class=\"box\" x=\"" << bx << "\" y=\"" << by << "\" width=\"" << side
                << "\" height=\"" << side << "\" fill=\"" << (ticked ? "#dfe9f2" : "#2b343c")
                << "\" stroke=\"#0f1316\"/>\n";
            // In a 12-pixel box the tick runs from (2,6) through (5,9) to (10,2), inside the
            // edges.
            if (ticked)
                svg << "    <path class=\"tick\" d=\"M" << bx + 2 << " " << by + side / 2
                    << " l3 3 l5 -7\" fill=\"none\" stroke=\"#1f6f3a\" stroke-width=\"2\"/>\n";
        } else if (kind == "push-button") {
            // The face is drawn 2 pixels short at top and bottom, which keeps its middle, so the
            // label is still placed from the full height.
            svg << "    <rect x=\"" << left << "\" y=\"" << top + 2 << "\" width=\"" << wide
                << "\" height=\"" << high - 4
                << "\" rx=\"4\" fill=\"#9aa7b3\" stroke=\"#2b343c\"/>\n"
                << "    <text x=\"" << left + wide / 2 << "\" y=\"" << top + high / 2 + 4
                << "\" text-anchor=\"middle\" fill=\"#10161b\">" << escaped(w.descriptor)
                << "</text>\n";
        }
        // The widget's exact rectangle, for reading the layout.
        svg << "    <rect class=\"bounds\" x=\"" << left << "\" y=\"" << top << "\" width=\""
            << wide << "\" height=\"" << high
            << "\" fill=\"none\" stroke=\"#ffd24a\" stroke-opacity=\"0.35\" stroke-width=\"1\"/>\n"
            << "  </g>\n";
    }
    svg << "</svg>\n";
    return svg.str();
}

} // namespace xphost
