#include "features_svg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "features_text.hpp"
#include "qmevo_trig.hpp"

namespace qmevo::tool {
namespace {

struct View {
    double minX, minY, scale, margin;
    double x(double v) const { return margin + (v - minX) * scale; }
    double y(double v) const { return margin + (v - minY) * scale; }
};

bool finitePoint(double x, double y) {
    return std::isfinite(x) && std::isfinite(y);
}

bool finiteCorners(const report::Queries& q) {
    return std::all_of(std::begin(q.corners), std::end(q.corners),
                       [](const qmath_vect& c) { return finitePoint(c.x, c.y); });
}

// One style for each kind of mark, used by the drawing and by its legend
// entry alike, so that the legend shows what the picture draws. Strokes that
// must stand out on a photo are laid over a pale casing.
const char kStyle[] =
    "<style>\n"
    ".casing{fill:none;stroke:#ffffff;stroke-opacity:0.75;stroke-linecap:round}\n"
    ".box{fill:none;stroke:#1f77b4;stroke-width:2;stroke-dasharray:8 4}\n"
    ".rect{fill:none;stroke:#d62728;stroke-width:2}\n"
    ".axis1{fill:none;stroke:#d62728;stroke-width:2}\n"
    ".axis2{fill:none;stroke:#9467bd;stroke-width:2;stroke-dasharray:6 3}\n"
    ".chain{fill:none;stroke:#00a6c8;stroke-width:1.2;stroke-opacity:0.9;stroke-linejoin:round}\n"
    ".chainrect{fill:none;stroke-width:0.8}\n"
    ".taken{fill:#2ca02c}\n"
    ".left{fill:none;stroke:#7f7f7f}\n"
    ".corner{font-family:sans-serif;font-size:12px;fill:#d62728;text-anchor:middle;dominant-baseline:central;"
    "paint-order:stroke;stroke:#ffffff;stroke-width:3px;stroke-opacity:0.75}\n"
    "</style>\n";

// Distinct colours for many chains: hues a golden angle apart, so that
// neighbours in the chain order differ most; saturated and mid-light, to
// read on dark and light photos alike.
std::string chainColour(size_t k) {
    const double h = std::fmod(static_cast<double>(k) * 137.50776405, 360.0) / 60.0;
    const double l = (k % 3 == 0) ? 0.50 : (k % 3 == 1 ? 0.60 : 0.42);
    const double s = 0.9;
    const double c = (1 - std::fabs(2 * l - 1)) * s;
    const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(h)) {
        case 0:
            r = c, g = x;
            break;
        case 1:
            r = x, g = c;
            break;
        case 2:
            g = c, b = x;
            break;
        case 3:
            g = x, b = c;
            break;
        case 4:
            r = x, b = c;
            break;
        default:
            r = c, b = x;
            break;
    }
    const double m = l - c / 2;
    auto byte = [&](double v) { return static_cast<int>(std::lround(std::clamp(v + m, 0.0, 1.0) * 255)); };
    return report::format("#%02x%02x%02x", byte(r), byte(g), byte(b));
}

// The first and second axes of a rectangle, through its centre.
void axes(const report::Queries& q, const View& v, double* a, double* b) {
    double ux = 0, uy = 0;
    qmevo::trig::sincos(q.angle, &uy, &ux);
    const double hx = q.xLength / 2, hy = q.yLength / 2;
    a[0] = v.x(q.center.x - ux * hx), a[1] = v.y(q.center.y - uy * hx);
    a[2] = v.x(q.center.x + ux * hx), a[3] = v.y(q.center.y + uy * hx);
    b[0] = v.x(q.center.x + uy * hy), b[1] = v.y(q.center.y - ux * hy);
    b[2] = v.x(q.center.x - uy * hy), b[3] = v.y(q.center.y + ux * hy);
}

std::string polygonPoints(const report::Queries& q, const View& v) {
    std::string s;
    for (const qmath_vect& c : q.corners) s += report::format("%.2f,%.2f ", v.x(c.x), v.y(c.y));
    return s;
}

// The whole set's rectangle: outline, both axes (the first arrowed along the
// angle), corner numbers; all over a casing so that they read on a photo.
void drawMainRect(const report::Queries& q, const View& v, std::string* s) {
    if (!q.haveRect() || !finiteCorners(q)) return;
    const std::string points = polygonPoints(q, v);
    double a[4], b[4];
    axes(q, v, a, b);
    *s += "<polygon class=\"casing\" stroke-width=\"4\" points=\"" + points + "\"/>\n";
    *s +=
        report::format("<line class=\"casing\" stroke-width=\"4\" x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n",
                       a[0], a[1], a[2], a[3]);
    *s +=
        report::format("<line class=\"casing\" stroke-width=\"4\" x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n",
                       b[0], b[1], b[2], b[3]);
    *s += "<polygon class=\"rect\" points=\"" + points + "\"/>\n";
    *s += report::format(
        "<line class=\"axis1\" marker-end=\"url(#arrow)\" x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", a[0],
        a[1], a[2], a[3]);
    *s += report::format("<line class=\"axis2\" x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", b[0], b[1], b[2],
                         b[3]);
    // Corner numbers just outside their corners, away from the centre.
    for (int i = 0; i < 4; ++i) {
        const double dx = v.x(q.corners[i].x) - v.x(q.center.x);
        const double dy = v.y(q.corners[i].y) - v.y(q.center.y);
        const double d = std::max(std::hypot(dx, dy), 1e-9);
        *s += report::format("<text class=\"corner\" x=\"%.2f\" y=\"%.2f\">%d</text>\n",
                             v.x(q.corners[i].x) + 10 * dx / d, v.y(q.corners[i].y) + 10 * dy / d, i + 1);
    }
}

// A chain's rectangle: a thin outline in the chain's colour; its corners are
// numbered only when it is large enough on screen for the numbers to read.
void drawChainRect(const report::Queries& q, const View& v, const std::string& colour, std::string* s) {
    if (!q.haveRect() || !finiteCorners(q)) return;
    *s += "<polygon class=\"chainrect\" style=\"stroke:" + colour + "\" points=\"" + polygonPoints(q, v) + "\"/>\n";
    if (std::min(q.xLength, q.yLength) * v.scale < kChainCornerNumbersMinSide) return;
    for (int i = 0; i < 4; ++i) {
        const double dx = v.x(q.corners[i].x) - v.x(q.center.x);
        const double dy = v.y(q.corners[i].y) - v.y(q.center.y);
        const double d = std::max(std::hypot(dx, dy), 1e-9);
        *s += report::format("<text class=\"corner\" style=\"fill:%s\" x=\"%.2f\" y=\"%.2f\">%d</text>\n",
                             colour.c_str(), v.x(q.corners[i].x) + 9 * dx / d, v.y(q.corners[i].y) + 9 * dy / d, i + 1);
    }
}

}  // namespace

PointStyle pointStyleFor(int64_t drawn, int64_t occupiedCells) {
    const double perCell = occupiedCells > 0 ? static_cast<double>(drawn) / static_cast<double>(occupiedCells) : 1.0;
    // The typical spacing of neighbouring points, in picture pixels.
    const double spacing = kDensityCell / std::sqrt(std::max(perCell, 1.0));
    return PointStyle{std::clamp(0.4 * spacing, 0.6, 2.5), std::clamp(0.25 + 0.65 * spacing / kDensityCell, 0.3, 0.9)};
}

std::string renderSvg(const Picture& p) {
    const qmevo_synth_feature* const features = p.set->features;
    const auto n = static_cast<int64_t>(p.set->numFeatures > 0 ? p.set->numFeatures : 0);
    int64_t nonFinite = 0;
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    auto include = [&](double x, double y) {
        if (!finitePoint(x, y)) return;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    };
    for (int64_t i = 0; i < n; ++i) {
        const qmevo_synth_feature& f = features[i];
        if (finitePoint(f.x, f.y)) {
            include(f.x, f.y);
        } else {
            ++nonFinite;
        }
    }
    if (p.all->haveRect()) {
        for (const qmath_vect& c : p.all->corners) include(c.x, c.y);
    }
    if (p.background != nullptr) {
        // The image's outer edges: pixel centres lie on whole coordinates.
        include(-kPixelCentreOffset, -kPixelCentreOffset);
        include(p.background->width - kPixelCentreOffset, p.background->height - kPixelCentreOffset);
    }
    if (!(minX <= maxX)) minX = minY = 0, maxX = maxY = 1;
    const double plotW = 900.0;
    const double extent = std::max({maxX - minX, maxY - minY, 1e-9});
    const double scale = plotW / extent;
    const View v{minX, minY, scale, 40.0};
    const double width = std::max(v.x(maxX) + 40.0, 320.0);
    // The legend's text scales with the picture's width, so that it fits.
    const double font = std::clamp(width / 60.0, 8.0, 14.0);
    const double legendLines = 11;
    const double height = v.y(maxY) + 40.0 + legendLines * font * 1.6 + 20.0;
    const int64_t step = n > kMaxDrawnPoints ? (n + kMaxDrawnPoints - 1) / kMaxDrawnPoints : 1;

    // How crowded the drawn points are: the mean count in the cells of a
    // grid that hold any. Dots shrink and fade as it grows, so that dense
    // edges stay lines and the chains and the photo show through.
    const auto cellsX = static_cast<int64_t>(std::ceil(width / kDensityCell)) + 1;
    const auto cellsY = static_cast<int64_t>(std::ceil(v.y(maxY) / kDensityCell)) + 2;
    std::vector<unsigned char> occupied(static_cast<size_t>(cellsX * cellsY), 0);
    int64_t drawn = 0, occupiedCells = 0;
    for (int64_t i = 0; i < n; i += step) {
        const qmevo_synth_feature& f = features[i];
        if (!finitePoint(f.x, f.y)) continue;
        ++drawn;
        const auto cx = std::clamp<int64_t>(static_cast<int64_t>(v.x(f.x) / kDensityCell), 0, cellsX - 1);
        const auto cy = std::clamp<int64_t>(static_cast<int64_t>(v.y(f.y) / kDensityCell), 0, cellsY - 1);
        unsigned char& cell = occupied[static_cast<size_t>(cy * cellsX + cx)];
        if (cell == 0) ++occupiedCells;
        cell = 1;
    }
    const PointStyle dot = pointStyleFor(drawn, occupiedCells);

    std::string s;
    s += report::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\">\n", width,
        height, width, height);
    s += kStyle;
    s += "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"6\" markerHeight=\"6\" "
         "orient=\"auto\"><path d=\"M0 0L10 5L0 10z\" fill=\"#d62728\" stroke=\"#ffffff\" "
         "stroke-width=\"1\"/></marker></defs>\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    if (p.background != nullptr) {
        const Background& b = *p.background;
        s += report::format(
            "<image x=\"%.3f\" y=\"%.3f\" width=\"%.3f\" height=\"%.3f\" preserveAspectRatio=\"none\" "
            "style=\"image-rendering:pixelated\" href=\"data:%s;base64,",
            v.x(-kPixelCentreOffset), v.y(-kPixelCentreOffset), b.width * scale, b.height * scale, b.mime.c_str());
        s += base64(b.bytes);
        s += "\"/>\n";
    }

    // Points first, so that the chains and the results lie over them.
    s += report::format("<g class=\"points\" fill-opacity=\"%.2f\" stroke-opacity=\"%.2f\">\n", dot.opacity,
                        dot.opacity);
    for (int64_t i = 0; i < n; i += step) {
        const qmevo_synth_feature& f = features[i];
        if (!finitePoint(f.x, f.y)) continue;
        const bool taken = qmevo_synth_feature_takesPart(&f, p.weightedOnly ? 1 : 0) != 0;
        if (taken) {
            s += report::format("<circle class=\"taken\" cx=\"%.1f\" cy=\"%.1f\" r=\"%.2f\"/>\n", v.x(f.x), v.y(f.y),
                                dot.radius);
        } else {
            const double h = dot.radius * 1.2;
            s += report::format(
                "<path class=\"left\" stroke-width=\"%.2f\" d=\"M%.1f %.1fl%.2f %.2fm0 %.2fl%.2f %.2f\"/>\n",
                std::max(dot.radius * 0.5, 0.6), v.x(f.x) - h, v.y(f.y) - h, 2 * h, 2 * h, -2 * h, -2 * h, 2 * h);
        }
    }
    s += "</g>\n";

    // Chains as polylines, thinned with the points; in per-chain pictures
    // each in its own colour, shared with its rectangle.
    const bool perChain = p.perChain != nullptr;
    for (size_t k = 0; k < p.input->chains.size(); ++k) {
        const qmevo_synth_chain& c = p.input->chains[k];
        if (c.start < 0 || c.length < 2 || static_cast<int64_t>(c.start) + c.length > n) continue;
        std::string points;
        for (int64_t i = c.start; i < static_cast<int64_t>(c.start) + c.length; i += step) {
            const qmevo_synth_feature& f = features[i];
            if (finitePoint(f.x, f.y)) points += report::format("%.1f,%.1f ", v.x(f.x), v.y(f.y));
        }
        if (c.closed != 0 && !points.empty()) points += points.substr(0, points.find(' ') + 1);
        s += "<polyline class=\"chain\"";
        // A style, not an attribute: the class's rule would win over an attribute.
        if (perChain) s += " style=\"stroke:" + chainColour(k) + "\"";
        s += " points=\"" + points + "\"/>\n";
    }
    if (perChain) {
        for (size_t k = 0; k < p.perChain->size(); ++k) drawChainRect((*p.perChain)[k], v, chainColour(k), &s);
    }

    const report::Queries& q = *p.all;
    const bool haveBox = q.haveBox() && std::isfinite(q.boxExact.width) && std::isfinite(q.boxExact.height) &&
                         finitePoint(q.boxExact.x, q.boxExact.y);
    if (haveBox) {
        const std::string r = report::format("x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"", v.x(q.boxExact.x),
                                             v.y(q.boxExact.y), q.boxExact.width * scale, q.boxExact.height * scale);
        s += "<rect class=\"casing\" stroke-width=\"4\" " + r + "/>\n";
        s += "<rect class=\"box\" " + r + "/>\n";
    }
    drawMainRect(q, v, &s);

    // Legend, one entry per line, each symbol drawn with the style of what
    // it stands for.
    const double lh = font * 1.6;
    s += report::format("<g font-family=\"sans-serif\" font-size=\"%.1f\" transform=\"translate(20 %.0f)\">\n", font,
                        v.y(maxY) + 40.0);
    double y = font;
    auto entry = [&](const std::string& symbol, const std::string& text) {
        s += report::format("<g transform=\"translate(0 %.1f)\">", y - font * 0.35) + symbol + "</g>";
        s += report::format("<text x=\"%.1f\" y=\"%.1f\">", font * 2.2, y) + text + "</text>\n";
        y += lh;
    };
    const std::string line = "x1=\"0\" y1=\"0\" x2=\"22\" y2=\"0\"";
    // Short entries, one thought each, so that narrow pictures keep them whole.
    // The dot's colour at a size that reads; its size in the picture is told.
    entry("<circle class=\"taken\" cx=\"6\" cy=\"0\" r=\"3\"/>",
          report::format("feature taking part (%d of %lld); dots of %.1f px at %.0f%%, by density", q.takingPart,
                         static_cast<long long>(n), dot.radius, dot.opacity * 100));
    if (step > 1) {
        const long long k = static_cast<long long>(step);
        const char* suffix = (k % 100 >= 11 && k % 100 <= 13) ? "th"
                             : k % 10 == 1                    ? "st"
                             : k % 10 == 2                    ? "nd"
                             : k % 10 == 3                    ? "rd"
                                                              : "th";
        entry("", report::format("every %lld%s of %lld points drawn", k, suffix, static_cast<long long>(n)));
    }
    if (p.weightedOnly) {
        entry("<path class=\"left\" stroke-width=\"1.5\" d=\"M2 -4l8 8m0 -8l-8 8\"/>",
              "feature left out (weight 0 or below)");
    }
    entry("<line class=\"box\" " + line + "/>", haveBox ? "bounding box (exact)" : "bounding box: none");
    if (q.haveRect()) {
        entry("<line class=\"rect\" " + line + "/>", "principal rectangle, corners 1 to 4");
        entry("<line class=\"axis1\" marker-end=\"url(#arrow)\" " + line + "/>",
              report::format("first axis, at %.4f rad (%.2f deg); the arrow points along the angle", q.angle,
                             q.angle * 180.0 / trig::kPi));
        entry("<line class=\"axis2\" " + line + "/>", "second axis");
    } else {
        entry("",
              "principal rectangle: none, " + qmevo::statusMessage(q.rectStatus < 0 ? q.rectStatus : errNoFeatures));
    }
    if (perChain) {
        int none = 0;
        for (const report::Queries& c : *p.perChain) none += c.rectStatus == errNoFeatures ? 1 : 0;
        std::string swatch;
        for (int k = 0; k < 4; ++k) {
            swatch += report::format(
                "<line class=\"chain\" style=\"stroke:%s;stroke-width:3\" x1=\"%d\" y1=\"0\" x2=\"%d\" y2=\"0\"/>",
                chainColour(static_cast<size_t>(k)).c_str(), k * 6, k * 6 + 5);
        }
        entry(swatch, report::format("chains (%zu) and their rectangles, a colour each%s", p.input->chains.size(),
                                     none > 0 ? report::format("; %d with nothing taking part", none).c_str() : ""));
    } else {
        entry("<line class=\"chain\" " + line + "/>", report::format("chains (%zu)", p.input->chains.size()));
    }
    entry("", nonFinite > 0 ? report::format("%lld non-finite points not drawn; image coordinates, y down",
                                             static_cast<long long>(nonFinite))
                            : std::string("image coordinates, y down"));
    s += "</g>\n</svg>\n";
    return s;
}

}  // namespace qmevo::tool
