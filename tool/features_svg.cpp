#include "features_svg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "features_text.hpp"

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

void drawRect(const Queries& q, const View& v, double strokeWidth, std::string* s) {
    if (!q.haveRect()) return;
    for (const qmath_vect& c : q.corners) {
        if (!finitePoint(c.x, c.y)) return;
    }
    *s += format("<polygon fill=\"#d62728\" fill-opacity=\"0.08\" stroke=\"#d62728\" stroke-width=\"%.1f\" points=\"",
                 strokeWidth);
    for (const qmath_vect& c : q.corners) *s += format("%.2f,%.2f ", v.x(c.x), v.y(c.y));
    *s += "\"/>\n";
    // The first axis, with an arrow head along the angle; the second, dashed.
    const double ux = std::cos(q.theta), uy = std::sin(q.theta);
    const double hx = q.xLength / 2, hy = q.yLength / 2;
    *s += format(
        "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#d62728\" stroke-width=\"%.1f\" "
        "marker-end=\"url(#arrow)\"/>\n",
        v.x(q.center.x - ux * hx), v.y(q.center.y - uy * hx), v.x(q.center.x + ux * hx), v.y(q.center.y + uy * hx),
        strokeWidth);
    *s += format(
        "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#9467bd\" stroke-width=\"%.1f\" "
        "stroke-dasharray=\"6 3\"/>\n",
        v.x(q.center.x + uy * hy), v.y(q.center.y - ux * hy), v.x(q.center.x - uy * hy), v.y(q.center.y + ux * hy),
        strokeWidth);
    // Corner numbers just outside their corners, away from the centre.
    for (int i = 0; i < 4; ++i) {
        const double dx = v.x(q.corners[i].x) - v.x(q.center.x);
        const double dy = v.y(q.corners[i].y) - v.y(q.center.y);
        const double d = std::max(std::hypot(dx, dy), 1e-9);
        *s += format(
            "<text x=\"%.2f\" y=\"%.2f\" font-family=\"sans-serif\" font-size=\"12\" fill=\"#d62728\" "
            "text-anchor=\"middle\" dominant-baseline=\"central\">%d</text>\n",
            v.x(q.corners[i].x) + 10 * dx / d, v.y(q.corners[i].y) + 10 * dy / d, i + 1);
    }
}

}  // namespace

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
    const double legendLines = 9;
    const double height = v.y(maxY) + 40.0 + legendLines * font * 1.6 + 20.0;
    const int64_t step = n > kMaxDrawnPoints ? (n + kMaxDrawnPoints - 1) / kMaxDrawnPoints : 1;

    std::string s;
    s += format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\">\n",
                width, height, width, height);
    s += "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"8\" markerHeight=\"8\" "
         "orient=\"auto\"><path d=\"M0 0L10 5L0 10z\" fill=\"#d62728\"/></marker></defs>\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    if (p.background != nullptr) {
        const Background& b = *p.background;
        s += format(
            "<image x=\"%.3f\" y=\"%.3f\" width=\"%.3f\" height=\"%.3f\" preserveAspectRatio=\"none\" "
            "style=\"image-rendering:pixelated\" href=\"data:%s;base64,",
            v.x(-kPixelCentreOffset), v.y(-kPixelCentreOffset), b.width * scale, b.height * scale, b.mime.c_str());
        s += base64(b.bytes);
        s += "\"/>\n";
    }
    const Queries& q = *p.all;
    if (q.haveBox() && std::isfinite(q.boxExact.width) && std::isfinite(q.boxExact.height) &&
        finitePoint(q.boxExact.x, q.boxExact.y)) {
        s += format(
            "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\" stroke=\"#1f77b4\" "
            "stroke-width=\"2\" stroke-dasharray=\"8 4\"/>\n",
            v.x(q.boxExact.x), v.y(q.boxExact.y), q.boxExact.width * scale, q.boxExact.height * scale);
    }
    // Chains as polylines, thinned with the points.
    for (const qmevo_synth_chain& c : p.input->chains) {
        if (c.start < 0 || c.length < 2 || static_cast<int64_t>(c.start) + c.length > n) continue;
        std::string points;
        for (int64_t i = c.start; i < static_cast<int64_t>(c.start) + c.length; i += step) {
            const qmevo_synth_feature& f = features[i];
            if (finitePoint(f.x, f.y)) points += format("%.1f,%.1f ", v.x(f.x), v.y(f.y));
        }
        if (c.closed != 0 && !points.empty()) points += points.substr(0, points.find(' ') + 1);
        s += "<polyline fill=\"none\" stroke=\"#8c564b\" stroke-opacity=\"0.6\" stroke-width=\"1\" points=\"" + points +
             "\"/>\n";
    }
    for (int64_t i = 0; i < n; i += step) {
        const qmevo_synth_feature& f = features[i];
        if (!finitePoint(f.x, f.y)) continue;
        const bool taken = !p.weightedOnly || !(f.weight <= 0.0f);
        if (taken) {
            s += format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\" fill=\"#2ca02c\"/>\n", v.x(f.x), v.y(f.y));
        } else {
            s += format("<path d=\"M%.1f %.1fl6 6m0 -6l-6 6\" stroke=\"#7f7f7f\" stroke-width=\"1.5\"/>\n",
                        v.x(f.x) - 3, v.y(f.y) - 3);
        }
    }
    if (p.perChain != nullptr) {
        for (const Queries& c : *p.perChain) drawRect(c, v, 1.0, &s);
    }
    drawRect(q, v, 2.0, &s);

    // Legend, one entry per line.
    const double lh = font * 1.6;
    s += format("<g font-family=\"sans-serif\" font-size=\"%.1f\" transform=\"translate(20 %.0f)\">\n", font,
                v.y(maxY) + 40.0);
    double y = font;
    auto entry = [&](const std::string& symbol, const std::string& text) {
        s += format("<g transform=\"translate(0 %.1f)\">", y - font * 0.35) + symbol + "</g>";
        s += format("<text x=\"%.1f\" y=\"%.1f\">", font * 1.6, y) + text + "</text>\n";
        y += lh;
    };
    // Short entries, one thought each, so that narrow pictures keep them whole.
    entry("<circle cx=\"5\" cy=\"0\" r=\"4\" fill=\"#2ca02c\"/>",
          format("feature taking part (%d of %lld)", q.takingPart, static_cast<long long>(n)));
    if (step > 1) {
        const long long k = static_cast<long long>(step);
        const char* suffix = (k % 100 >= 11 && k % 100 <= 13) ? "th"
                             : k % 10 == 1                    ? "st"
                             : k % 10 == 2                    ? "nd"
                             : k % 10 == 3                    ? "rd"
                                                              : "th";
        entry("", format("every %lld%s of %lld points drawn", k, suffix, static_cast<long long>(n)));
    }
    entry("<path d=\"M1 -4l8 8m0 -8l-8 8\" stroke=\"#7f7f7f\" stroke-width=\"2\"/>",
          "feature left out (weight 0 or below)");
    entry("<line x1=\"0\" y1=\"0\" x2=\"12\" y2=\"0\" stroke=\"#1f77b4\" stroke-width=\"2\" stroke-dasharray=\"4 2\"/>",
          q.haveBox() ? "bounding box (exact)" : "bounding box: none, no feature takes part");
    entry("<line x1=\"0\" y1=\"0\" x2=\"12\" y2=\"0\" stroke=\"#d62728\" stroke-width=\"2\"/>",
          q.haveRect() ? std::string("principal rectangle, corners 1 to 4")
                       : std::string("principal rectangle: none, no feature takes part"));
    if (q.haveRect()) {
        entry(
            "<line x1=\"0\" y1=\"0\" x2=\"12\" y2=\"0\" stroke=\"#9467bd\" stroke-width=\"2\" stroke-dasharray=\"4 "
            "2\"/>",
            format("axes: first at %.4f rad (%.2f deg), arrowed", q.theta, q.theta * 180.0 / kPi));
    }
    entry("<line x1=\"0\" y1=\"0\" x2=\"12\" y2=\"0\" stroke=\"#8c564b\" stroke-width=\"1\"/>",
          format("chains (%zu)", p.input->chains.size()));
    entry("", nonFinite > 0 ? format("%lld non-finite points not drawn; image coordinates, y down",
                                     static_cast<long long>(nonFinite))
                            : std::string("image coordinates, y down"));
    s += "</g>\n</svg>\n";
    return s;
}

}  // namespace qmevo::tool
