/*
 * Turns a Picture into one SVG string in two passes over the features: the first finds the extent
 * of the finite points and rectangle corners, the second draws the marks. That extent fixes a
 * single uniform scale held in View, which maps image positions to the page, so angles and
 * proportions survive. Later elements cover earlier ones: background, bounding box, principal
 * rectangle with its axes, feature marks, then the legend below the plot.
 */
#include "features_svg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace qmevo::tool {
namespace {

struct View {
    double minX, minY, scale, margin;
    double x(double v) const { return margin + (v - minX) * scale; }
    double y(double v) const { return margin + (v - minY) * scale; }
};

// Takes up to four numbers so that one helper serves shorter formats too; snprintf ignores
// arguments the format does not use.
std::string fmt(const char* format, double a, double b = 0, double c = 0, double d = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, a, b, c, d);
    return buf;
}

}  // namespace

std::string renderSvg(const Picture& p) {
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    auto include = [&](double x, double y) {
        // One NaN or infinite coordinate would spoil the scale of the whole picture, so it is kept
        // out of the extent.
        if (!std::isfinite(x) || !std::isfinite(y)) return;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    };
    for (int32_t i = 0; i < p.numFeatures; ++i) include(p.features[i].x, p.features[i].y);
    if (p.haveRect) {
        for (const qmath_vect& c : p.corners) include(c.x, c.y);
    }
    // With nothing finite to show, minX is still +inf and maxX -inf, so a unit square is used
    // instead.
    if (!(minX <= maxX)) minX = minY = 0, maxX = maxY = 1;
    const double plotW = 900.0;
    // The longer side fills 900 units, and the 1e-9 floor avoids dividing by zero for a single
    // point. An extent of 300 by 100 gives scale 3, width 40 + 900 + 40 = 980 and height 40 + 300
    // + 150 = 490.
    const double extent = std::max({maxX - minX, maxY - minY, 1e-9});
    const double scale = plotW / extent;
    const View v{minX, minY, scale, 40.0};
    const double width = v.x(maxX) + 40.0;
    const double height = v.y(maxY) + 40.0 + 110.0;  // room for the legend

    std::string s;
    s += fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\">\n",
             width, height, width, height);
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    if (p.haveBox) {
        s +=
            fmt("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\" stroke=\"#1f77b4\" "
                "stroke-width=\"2\" stroke-dasharray=\"8 4\"/>\n",
                v.x(p.box.x), v.y(p.box.y), p.box.width * scale, p.box.height * scale);
    }
    if (p.haveRect) {
        s += "<polygon fill=\"#d62728\" fill-opacity=\"0.08\" stroke=\"#d62728\" stroke-width=\"2\" points=\"";
        for (const qmath_vect& c : p.corners) s += fmt("%.2f,%.2f ", v.x(c.x), v.y(c.y));
        s += "\"/>\n";
        const double ux = std::cos(p.theta), uy = std::sin(p.theta);
        const double hx = p.xLength / 2, hy = p.yLength / 2;
        s += fmt("<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#d62728\" stroke-width=\"1.5\"/>\n",
                 v.x(p.center.x - ux * hx), v.y(p.center.y - uy * hx), v.x(p.center.x + ux * hx),
                 v.y(p.center.y + uy * hx));
        // The second axis follows the perpendicular direction (-uy, ux), half the second side
        // length each way.
        s += fmt("<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#ff9896\" stroke-width=\"1.5\"/>\n",
                 v.x(p.center.x + uy * hy), v.y(p.center.y - ux * hy), v.x(p.center.x - uy * hy),
                 v.y(p.center.y + ux * hy));
    }
    for (int32_t i = 0; i < p.numFeatures; ++i) {
        const qmevo_synth_feature& f = p.features[i];
        if (!std::isfinite(f.x) || !std::isfinite(f.y)) continue;
        // The negated <= lets a NaN weight take part, matching the library's weighted selection.
        const bool taken = !p.weightedOnly || !(f.weight <= 0.0f);
        if (taken) {
            s += fmt("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"3\" fill=\"#2ca02c\"/>\n", v.x(f.x), v.y(f.y));
        } else {
            const double cx = v.x(f.x), cy = v.y(f.y);
            // Starting 4 units up and left centres the 8 by 8 cross on the feature.
            s += fmt("<path d=\"M%.2f %.2fl8 8m0 -8l-8 8\" stroke=\"#7f7f7f\" stroke-width=\"2\"/>\n", cx - 4, cy - 4);
        }
    }
    // Legend.
    const double ly = height - 95.0;
    s += fmt("<g font-family=\"sans-serif\" font-size=\"14\" transform=\"translate(40 %.0f)\">\n", ly);
    s += "<circle cx=\"6\" cy=\"6\" r=\"4\" fill=\"#2ca02c\"/><text x=\"20\" y=\"11\">feature taking part</text>\n";
    s += "<path d=\"M2 24l8 8m0 -8l-8 8\" stroke=\"#7f7f7f\" stroke-width=\"2\"/>"
         "<text x=\"20\" y=\"33\">feature left out (weight 0 or below)</text>\n";
    s += "<line x1=\"0\" y1=\"50\" x2=\"14\" y2=\"50\" stroke=\"#1f77b4\" stroke-width=\"2\" stroke-dasharray=\"4 2\"/>"
         "<text x=\"20\" y=\"55\">bounding box (exact)</text>\n";
    s += "<line x1=\"0\" y1=\"72\" x2=\"14\" y2=\"72\" stroke=\"#d62728\" stroke-width=\"2\"/>"
         "<text x=\"20\" y=\"77\">principal rectangle and its axes</text>\n";
    s += fmt("<text x=\"330\" y=\"11\">image coordinates, y down; principal angle %.4f rad (%.2f deg)</text>\n",
             p.theta, p.theta * 180.0 / 3.14159265358979323846);
    s += "</g>\n</svg>\n";
    return s;
}

}  // namespace qmevo::tool
