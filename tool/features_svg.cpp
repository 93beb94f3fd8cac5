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
    ".taken{fill:#2ca02c;stroke:#ffffff}\n"
    ".left{fill:none;stroke:#7f7f7f}\n"
    ".corner{font-family:sans-serif;font-size:12px;fill:#d62728;text-anchor:middle;dominant-baseline:central;"
    "paint-order:stroke;stroke:#ffffff;stroke-width:3px;stroke-opacity:0.75}\n"
    ".chainno{font-family:sans-serif;font-size:11px;font-weight:bold;text-anchor:middle;dominant-baseline:central;"
    "paint-order:stroke;stroke:#000000;stroke-width:2.5px;stroke-opacity:0.8}\n"
    ".tickcasing{fill:none;stroke:#000000;stroke-width:2.6;stroke-opacity:0.7;stroke-linecap:round}\n"
    ".tick{fill:none;stroke:#ff9f1a;stroke-width:1.2;stroke-linecap:round}\n"
    ".density{fill:#2ca02c;stroke:#06300a;stroke-width:1}\n"
    ".fixcasing{fill:none;stroke:#000000;stroke-width:4.5;stroke-opacity:0.85}\n"
    ".fix{fill:none;stroke:#ffe600;stroke-width:2}\n"
    "</style>\n";

// Distinct colours for many chains: hues a golden angle apart, so that
// neighbours in the chain order differ most; saturated and mid-light, to
// read on dark and light photos alike.
std::string chainColour(size_t k) {
    // From orange, not red: the first chains then differ from the whole
    // set's red rectangle.
    const double h = std::fmod(30.0 + static_cast<double>(k) * 137.50776405, 360.0) / 60.0;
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

// Coordinates at the precision the scale needs, no finer.
struct Num {
    int decimals;
    std::string operator()(double v) const { return report::format("%.*f", decimals, v); }
};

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

std::string polygonPoints(const report::Queries& q, const View& v, const Num& c) {
    std::string s;
    for (const qmath_vect& p : q.corners) s += c(v.x(p.x)) + "," + c(v.y(p.y)) + " ";
    return s;
}

std::string lineAttributes(const double* a, const Num& c) {
    return "x1=\"" + c(a[0]) + "\" y1=\"" + c(a[1]) + "\" x2=\"" + c(a[2]) + "\" y2=\"" + c(a[3]) + "\"";
}

// The whole set's rectangle: outline, both axes (the first arrowed along the
// angle), corner numbers; all over a casing so that they read on a photo.
void drawMainRect(const report::Queries& q, const View& v, const Num& c, std::string* s) {
    if (!q.haveRect() || !finiteCorners(q)) return;
    const std::string points = polygonPoints(q, v, c);
    double a[4], b[4];
    axes(q, v, a, b);
    *s += "<polygon class=\"casing\" stroke-width=\"4\" points=\"" + points + "\"/>\n";
    *s += "<line class=\"casing\" stroke-width=\"4\" " + lineAttributes(a, c) + "/>\n";
    *s += "<line class=\"casing\" stroke-width=\"4\" " + lineAttributes(b, c) + "/>\n";
    *s += "<polygon class=\"rect\" points=\"" + points + "\"/>\n";
    *s += "<line class=\"axis1\" marker-end=\"url(#arrow)\" " + lineAttributes(a, c) + "/>\n";
    *s += "<line class=\"axis2\" " + lineAttributes(b, c) + "/>\n";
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
void drawChainRect(const report::Queries& q, const View& v, const Num& c, const std::string& colour, std::string* s) {
    if (!q.haveRect() || !finiteCorners(q)) return;
    *s += "<polygon class=\"chainrect\" style=\"stroke:" + colour + "\" points=\"" + polygonPoints(q, v, c) + "\"/>\n";
    if (std::min(q.xLength, q.yLength) * v.scale < kChainCornerNumbersMinSide) return;
    for (int i = 0; i < 4; ++i) {
        const double dx = v.x(q.corners[i].x) - v.x(q.center.x);
        const double dy = v.y(q.corners[i].y) - v.y(q.center.y);
        const double d = std::max(std::hypot(dx, dy), 1e-9);
        *s += report::format("<text class=\"corner\" style=\"fill:%s\" x=\"%.2f\" y=\"%.2f\">%d</text>\n",
                             colour.c_str(), v.x(q.corners[i].x) + 9 * dx / d, v.y(q.corners[i].y) + 9 * dy / d, i + 1);
    }
}

// Where labels have been put, in cells of a few pixels, so that a label is
// drawn only where it overlaps none before it.
class LabelSpace {
public:
    LabelSpace(double width, double height)
        : cols_(static_cast<int64_t>(width / kCell) + 1),
          rows_(static_cast<int64_t>(height / kCell) + 1),
          used_(static_cast<size_t>(cols_ * rows_), 0) {}

    // Takes the box centred on (x, y) when it is free and inside.
    bool take(double x, double y, double w, double h) {
        const auto x0 = static_cast<int64_t>(std::floor((x - w / 2) / kCell));
        const auto x1 = static_cast<int64_t>(std::floor((x + w / 2) / kCell));
        const auto y0 = static_cast<int64_t>(std::floor((y - h / 2) / kCell));
        const auto y1 = static_cast<int64_t>(std::floor((y + h / 2) / kCell));
        if (!(x0 >= 0 && y0 >= 0 && x1 < cols_ && y1 < rows_)) return false;
        for (int64_t j = y0; j <= y1; ++j) {
            for (int64_t i = x0; i <= x1; ++i) {
                if (used_[static_cast<size_t>(j * cols_ + i)] != 0) return false;
            }
        }
        for (int64_t j = y0; j <= y1; ++j) {
            for (int64_t i = x0; i <= x1; ++i) used_[static_cast<size_t>(j * cols_ + i)] = 1;
        }
        return true;
    }

private:
    static constexpr double kCell = 4.0;
    int64_t cols_, rows_;
    std::vector<unsigned char> used_;
};

// The density image: counts of points per picture pixel, then colours.
// Pixel (i, j) of the image covers the picture's unit square at
// (x0 + i, y0 + j), so that it lies on the picture's own pixels.
class Raster {
public:
    Raster(double x0, double y0, int width, int height)
        : x0_(x0), y0_(y0), w_(width), h_(height), taken_(size(), 0), left_(size(), 0), rgba_(size() * 4, 0) {}

    void addPoint(double px, double py, bool taken) {
        const int64_t i = index(px, py);
        if (i < 0) return;
        uint32_t& c = taken ? taken_[static_cast<size_t>(i)] : left_[static_cast<size_t>(i)];
        if (c < UINT32_MAX) ++c;
    }

    // Colours the points: each point a 3x3 dot in a white ring one pixel
    // wide, so that dots read on dark, green and brown photos alike (on
    // white, the green does); the more
    // points near a pixel, the more opaque its dot.
    void paintPoints() {
        for (int j = 0; j < h_; ++j) {
            for (int i = 0; i < w_; ++i) {
                uint64_t near = 0, nearTaken = 0;
                bool ring = false;
                for (int dj = -2; dj <= 2; ++dj) {
                    for (int di = -2; di <= 2; ++di) {
                        const int a = i + di, b = j + dj;
                        if (a < 0 || b < 0 || a >= w_ || b >= h_) continue;
                        const size_t k = static_cast<size_t>(b) * static_cast<size_t>(w_) + static_cast<size_t>(a);
                        const uint64_t n = static_cast<uint64_t>(taken_[k]) + left_[k];
                        if (n == 0) continue;
                        if (std::abs(di) <= 1 && std::abs(dj) <= 1) {
                            near += n;
                            nearTaken += taken_[k];
                        } else {
                            ring = true;
                        }
                    }
                }
                unsigned char* px =
                    &rgba_[(static_cast<size_t>(j) * static_cast<size_t>(w_) + static_cast<size_t>(i)) * 4];
                if (near > 0) {
                    // Opacity in eight steps, from 55 % for a lone point to
                    // full at 64 points or more; few distinct values
                    // compress well.
                    const double t = std::min(1.0, std::log1p(static_cast<double>(near - 1)) / std::log1p(63.0));
                    const int step = static_cast<int>(std::lround(t * 7));
                    const bool green = 2 * nearTaken >= near;
                    px[0] = green ? 0x2c : 0x9a;
                    px[1] = green ? 0xa0 : 0x9a;
                    px[2] = green ? 0x2c : 0x9a;
                    px[3] = static_cast<unsigned char>(140 + step * 115 / 7);
                } else if (ring) {
                    px[0] = 0xff, px[1] = 0xff, px[2] = 0xff, px[3] = 200;
                }
            }
        }
    }

    // A line one pixel wide in an opaque colour, over the points: a step
    // of at most a pixel along its longer direction.
    void line(double xa, double ya, double xb, double yb, unsigned char r, unsigned char g, unsigned char b) {
        xa -= x0_, xb -= x0_, ya -= y0_, yb -= y0_;
        if (!(std::isfinite(xa) && std::isfinite(ya) && std::isfinite(xb) && std::isfinite(yb))) return;
        const double steps = std::ceil(std::max(std::fabs(xb - xa), std::fabs(yb - ya)));
        const auto n = static_cast<int64_t>(std::min(steps, 1e5));
        const double dx = n == 0 ? 0.0 : (xb - xa) / static_cast<double>(n);
        const double dy = n == 0 ? 0.0 : (yb - ya) / static_cast<double>(n);
        double x = xa, y = ya;
        for (int64_t k = 0; k <= n; ++k, x += dx, y += dy) {
            if (x >= 0 && y >= 0 && x < w_ && y < h_) {
                unsigned char* px =
                    &rgba_[(static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)) * 4];
                px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
            }
        }
    }

    std::string png() const { return encodePngRgba(w_, h_, rgba_.data()); }

private:
    size_t size() const { return static_cast<size_t>(w_) * static_cast<size_t>(h_); }
    int64_t index(double px, double py) const {
        const double fx = std::floor(px - x0_), fy = std::floor(py - y0_);
        if (!(fx >= 0 && fy >= 0 && fx < w_ && fy < h_)) return -1;
        return static_cast<int64_t>(fy) * w_ + static_cast<int64_t>(fx);
    }

    double x0_, y0_;
    int w_, h_;
    std::vector<uint32_t> taken_, left_;
    std::vector<unsigned char> rgba_;
};

unsigned char hexByte(const std::string& colour, size_t at) {
    return static_cast<unsigned char>(std::stoi(colour.substr(at, 2), nullptr, 16));
}

std::string ordinalSuffix(long long k) {
    return (k % 100 >= 11 && k % 100 <= 13) ? "th"
           : k % 10 == 1                    ? "st"
           : k % 10 == 2                    ? "nd"
           : k % 10 == 3                    ? "rd"
                                            : "th";
}

// Chains beyond this many are drawn into the density image, when there is
// one, rather than as polylines.
constexpr size_t kVectorChainsMax = 500;

}  // namespace

PointStyle pointStyleFor(int64_t drawn, int64_t occupiedCells) {
    const double perCell = occupiedCells > 0 ? static_cast<double>(drawn) / static_cast<double>(occupiedCells) : 1.0;
    // The typical spacing of neighbouring points, in picture pixels.
    const double spacing = kDensityCell / std::sqrt(std::max(perCell, 1.0));
    return PointStyle{std::clamp(0.4 * spacing, 0.6, 2.5), std::clamp(0.25 + 0.65 * spacing / kDensityCell, 0.3, 0.9)};
}

int coordinateDecimals(double scale) {
    if (!(scale > 0) || !std::isfinite(scale)) return 2;
    return std::clamp(static_cast<int>(std::ceil(std::log10(16.0 / scale) - 1e-9)), 1, 12);
}

Extremes extremesOf(const qmevo_synth_featureSet& set, bool weightedOnly, const report::Queries& q) {
    Extremes e;
    const auto n = static_cast<int64_t>(set.numFeatures > 0 ? set.numFeatures : 0);
    // The axes as the rectangle's query forms them: u along the angle, v
    // along the angle plus a quarter turn.
    double ux = 0, uy = 0, vx = 0, vy = 0;
    qmevo::trig::sincos(q.angle, &uy, &ux);
    qmevo::trig::sincos(q.angle + 1.5707963267948966, &vy, &vx);
    double box[4] = {0, 0, 0, 0}, rect[4] = {0, 0, 0, 0};
    for (int64_t i = 0; i < n; ++i) {
        const qmevo_synth_feature& f = set.features[i];
        if (!finitePoint(f.x, f.y) || qmevo_synth_feature_takesPart(&f, weightedOnly ? 1 : 0) == 0) continue;
        const double p = ux * f.x + uy * f.y, qq = vx * f.x + vy * f.y;
        const double bv[4] = {f.x, f.x, f.y, f.y}, rv[4] = {p, p, qq, qq};
        for (int k = 0; k < 4; ++k) {
            const bool lower = k % 2 == 0;
            if (e.box[k] < 0 || (lower ? bv[k] < box[k] : bv[k] > box[k])) e.box[k] = i, box[k] = bv[k];
            if (e.rect[k] < 0 || (lower ? rv[k] < rect[k] : rv[k] > rect[k])) e.rect[k] = i, rect[k] = rv[k];
        }
    }
    if (!q.haveBox()) std::fill(std::begin(e.box), std::end(e.box), -1);
    if (!q.haveRect()) std::fill(std::begin(e.rect), std::end(e.rect), -1);
    return e;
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
    const Num c{coordinateDecimals(scale)};
    const double width = std::max(v.x(maxX) + 40.0, 320.0);
    // The legend's text scales with the picture's width, so that it fits.
    const double font = std::clamp(width / 60.0, 8.0, 14.0);
    const double plotBottom = v.y(maxY) + 40.0;
    const bool raster = n - nonFinite > p.rasterAbove;
    const bool perChain = p.perChain != nullptr;
    const bool chainsInRaster = raster && p.input->chains.size() > kVectorChainsMax;
    const int64_t step = !raster && n > kMaxDrawnPoints ? (n + kMaxDrawnPoints - 1) / kMaxDrawnPoints : 1;

    // How crowded the drawn points are: the mean count in the cells of a
    // grid that hold any. Dots shrink and fade as it grows, so that dense
    // edges stay lines and the chains and the photo show through.
    const auto cellsX = static_cast<int64_t>(std::ceil(width / kDensityCell)) + 1;
    const auto cellsY = static_cast<int64_t>(std::ceil(v.y(maxY) / kDensityCell)) + 2;
    int64_t drawn = 0, occupiedCells = 0;
    if (!raster) {
        std::vector<unsigned char> occupied(static_cast<size_t>(cellsX * cellsY), 0);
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
    }
    const PointStyle dot = pointStyleFor(drawn, occupiedCells);

    std::string s;  // the picture's body, under the legend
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
    if (raster) {
        // On whole picture pixels, a few beyond the points for their dots.
        const double x0 = std::floor(v.x(minX)) - 4, y0 = std::floor(v.y(minY)) - 4;
        const int rw = static_cast<int>(std::ceil(v.x(maxX)) - x0) + 5;
        const int rh = static_cast<int>(std::ceil(v.y(maxY)) - y0) + 5;
        Raster image(x0, y0, rw, rh);
        for (int64_t i = 0; i < n; ++i) {
            const qmevo_synth_feature& f = features[i];
            if (!finitePoint(f.x, f.y)) continue;
            image.addPoint(v.x(f.x), v.y(f.y), qmevo_synth_feature_takesPart(&f, p.weightedOnly ? 1 : 0) != 0);
        }
        image.paintPoints();
        if (chainsInRaster) {
            for (size_t k = 0; k < p.input->chains.size(); ++k) {
                const qmevo_synth_chain& ch = p.input->chains[k];
                if (ch.start < 0 || ch.length < 2 || static_cast<int64_t>(ch.start) + ch.length > n) continue;
                const std::string colour = perChain ? chainColour(k) : std::string("#00a6c8");
                const unsigned char r = hexByte(colour, 1), g = hexByte(colour, 3), b = hexByte(colour, 5);
                const int64_t end = static_cast<int64_t>(ch.start) + ch.length;
                int64_t last = -1, first = -1;
                for (int64_t i = ch.start; i < end; ++i) {
                    if (!finitePoint(features[i].x, features[i].y)) continue;
                    if (first < 0) first = i;
                    if (last >= 0) {
                        image.line(v.x(features[last].x), v.y(features[last].y), v.x(features[i].x), v.y(features[i].y),
                                   r, g, b);
                    }
                    last = i;
                }
                if (ch.closed != 0 && first >= 0 && last != first) {
                    image.line(v.x(features[last].x), v.y(features[last].y), v.x(features[first].x),
                               v.y(features[first].y), r, g, b);
                }
            }
        }
        s += report::format(
            "<image class=\"density\" x=\"%.0f\" y=\"%.0f\" width=\"%d\" height=\"%d\" "
            "style=\"image-rendering:pixelated\" href=\"data:image/png;base64,",
            x0, y0, rw, rh);
        s += base64(image.png());
        s += "\"/>\n";
    } else {
        s +=
            report::format("<g class=\"points\" fill-opacity=\"%.2f\" stroke-opacity=\"%.2f\" stroke-width=\"%.2f\">\n",
                           dot.opacity, dot.opacity, std::max(0.3, dot.radius * 0.35));
        for (int64_t i = 0; i < n; i += step) {
            const qmevo_synth_feature& f = features[i];
            if (!finitePoint(f.x, f.y)) continue;
            const bool taken = qmevo_synth_feature_takesPart(&f, p.weightedOnly ? 1 : 0) != 0;
            if (taken) {
                s += "<circle class=\"taken\" cx=\"" + c(v.x(f.x)) + "\" cy=\"" + c(v.y(f.y)) +
                     report::format("\" r=\"%.2f\"/>\n", dot.radius);
            } else {
                const double h = dot.radius * 1.2;
                s += report::format("<path class=\"left\" stroke-width=\"%.2f\" d=\"M",
                                    std::max(dot.radius * 0.5, 0.6)) +
                     c(v.x(f.x) - h) + " " + c(v.y(f.y) - h) +
                     report::format("l%.2f %.2fm0 %.2fl%.2f %.2f\"/>\n", 2 * h, 2 * h, -2 * h, -2 * h, 2 * h);
            }
        }
        s += "</g>\n";
        if (p.angles) {
            // One path for all the ticks, over a dark casing: from each point
            // along its angle, so that the tick shows the direction.
            const double length = std::max(6.0, 3.0 * dot.radius);
            std::string d;
            for (int64_t i = 0; i < n; i += step) {
                const qmevo_synth_feature& f = features[i];
                if (!finitePoint(f.x, f.y) || !std::isfinite(f.angle)) continue;
                double sn = 0, cs = 0;
                qmevo::trig::sincos(static_cast<double>(f.angle), &sn, &cs);
                d += "M" + c(v.x(f.x)) + " " + c(v.y(f.y)) + report::format("l%.2f %.2f", cs * length, sn * length);
            }
            s += "<path class=\"tickcasing\" d=\"" + d + "\"/>\n<path class=\"tick\" d=\"" + d + "\"/>\n";
        }
    }

    // Chains as polylines, thinned with the points; in per-chain pictures
    // each in its own colour, shared with its rectangle. Over a density
    // image, vertices closer than half a pixel to the last one kept are left
    // out: they would not show.
    if (!chainsInRaster) {
        for (size_t k = 0; k < p.input->chains.size(); ++k) {
            const qmevo_synth_chain& ch = p.input->chains[k];
            if (ch.start < 0 || ch.length < 2 || static_cast<int64_t>(ch.start) + ch.length > n) continue;
            std::string points, firstPoint;
            double lx = INFINITY, ly = INFINITY;
            const int64_t end = static_cast<int64_t>(ch.start) + ch.length;
            for (int64_t i = ch.start; i < end; i += step) {
                const qmevo_synth_feature& f = features[i];
                if (!finitePoint(f.x, f.y)) continue;
                const double px = v.x(f.x), py = v.y(f.y);
                if (raster && i + step < end && std::hypot(px - lx, py - ly) < 0.5) continue;
                lx = px, ly = py;
                const std::string point = c(px) + "," + c(py) + " ";
                if (firstPoint.empty()) firstPoint = point;
                points += point;
            }
            if (ch.closed != 0) points += firstPoint;
            s += "<polyline class=\"chain\"";
            // A style, not an attribute: the class's rule would win over an attribute.
            if (perChain) s += " style=\"stroke:" + chainColour(k) + "\"";
            s += " points=\"" + points + "\"/>\n";
        }
    }
    if (perChain) {
        for (size_t k = 0; k < p.perChain->size(); ++k) drawChainRect((*p.perChain)[k], v, c, chainColour(k), &s);
        // Chain numbers, each at its rectangle's centre (else at the chain's
        // first point), where it overlaps no number before it.
        LabelSpace space(width, plotBottom);
        for (size_t k = 0; k < p.input->chains.size(); ++k) {
            double x = NAN, y = NAN;
            if (k < p.perChain->size() && (*p.perChain)[k].haveRect()) {
                x = v.x((*p.perChain)[k].center.x), y = v.y((*p.perChain)[k].center.y);
            } else {
                const qmevo_synth_chain& ch = p.input->chains[k];
                if (ch.start >= 0 && ch.length > 0 && static_cast<int64_t>(ch.start) + ch.length <= n) {
                    x = v.x(features[ch.start].x), y = v.y(features[ch.start].y);
                }
            }
            if (!finitePoint(x, y)) continue;
            const std::string number = std::to_string(k);
            if (!space.take(x, y, 6.0 * static_cast<double>(number.size()) + 4.0, 12.0)) continue;
            s += report::format("<text class=\"chainno\" style=\"fill:%s\" x=\"%.1f\" y=\"%.1f\">%s</text>\n",
                                chainColour(k).c_str(), x, y, number.c_str());
        }
    }

    const report::Queries& q = *p.all;
    const bool haveBox = q.haveBox() && std::isfinite(q.boxExact.width) && std::isfinite(q.boxExact.height) &&
                         finitePoint(q.boxExact.x, q.boxExact.y);
    if (haveBox) {
        const std::string r = "x=\"" + c(v.x(q.boxExact.x)) + "\" y=\"" + c(v.y(q.boxExact.y)) + "\" width=\"" +
                              c(q.boxExact.width * scale) + "\" height=\"" + c(q.boxExact.height * scale) + "\"";
        s += "<rect class=\"casing\" stroke-width=\"4\" " + r + "/>\n";
        s += "<rect class=\"box\" " + r + "/>\n";
    }
    drawMainRect(q, v, c, &s);

    // Last, over the outlines they fix: the features that fix each side of
    // the box (squares) and of the rectangle (rings), yellow over black.
    const Extremes fixing = extremesOf(*p.set, p.weightedOnly, q);
    std::vector<int64_t> boxFixing, rectFixing;
    for (int k = 0; k < 4; ++k) {
        if (haveBox && fixing.box[k] >= 0) boxFixing.push_back(fixing.box[k]);
        if (q.haveRect() && finiteCorners(q) && fixing.rect[k] >= 0) rectFixing.push_back(fixing.rect[k]);
    }
    for (std::vector<int64_t>* list : {&boxFixing, &rectFixing}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    // All casings first, then all rings, so that no casing covers a ring
    // where a feature fixes sides of both.
    std::string casings, rings;
    for (int64_t i : boxFixing) {
        const std::string d = "M" + c(v.x(features[i].x) - 7) + " " + c(v.y(features[i].y) - 7) + "h14v14h-14z";
        casings += "<path class=\"fixcasing\" d=\"" + d + "\"/>\n";
        rings += "<path class=\"fix\" d=\"" + d + "\"/>\n";
    }
    for (int64_t i : rectFixing) {
        const std::string at = "cx=\"" + c(v.x(features[i].x)) + "\" cy=\"" + c(v.y(features[i].y)) + "\" r=\"5\"";
        casings += "<circle class=\"fixcasing\" " + at + "/>\n";
        rings += "<circle class=\"fix\" " + at + "/>\n";
    }
    s += casings + rings;

    // Legend, one entry per line, each symbol drawn with the style of what
    // it stands for.
    const double lh = font * 1.6;
    std::string legend;
    double y = font;
    auto entry = [&](const std::string& symbol, const std::string& text) {
        legend += report::format("<g transform=\"translate(0 %.1f)\">", y - font * 0.35) + symbol + "</g>";
        legend += report::format("<text x=\"%.1f\" y=\"%.1f\">", font * 2.2, y) + text + "</text>\n";
        y += lh;
    };
    const std::string line = "x1=\"0\" y1=\"0\" x2=\"22\" y2=\"0\"";
    // Short entries, one thought each, so that narrow pictures keep them whole.
    const std::string taking =
        q.takingPart > 0 ? report::format("feature taking part (%d of %lld)", q.takingPart, static_cast<long long>(n))
                         : report::format("no feature takes part, of %lld", static_cast<long long>(n));
    if (raster) {
        entry("<path class=\"density\" d=\"M1 -4h10v8h-10z\"/>",
              taking + "; all drawn as a density image, the more points a pixel holds the more opaque");
    } else {
        // The dot's colour at a size that reads; its size in the picture is told.
        entry("<circle class=\"taken\" cx=\"6\" cy=\"0\" r=\"3\"/>",
              taking + report::format("; dots of %.1f px at %.0f%%, by density", dot.radius, dot.opacity * 100));
    }
    if (step > 1) {
        const long long k = static_cast<long long>(step);
        entry("", report::format("every %lld%s of %lld points drawn", k, ordinalSuffix(k).c_str(),
                                 static_cast<long long>(n)));
    }
    if (p.weightedOnly) {
        entry(raster ? "<path class=\"left\" stroke-width=\"3\" stroke=\"#9a9a9a\" d=\"M2 0h10\"/>"
                     : "<path class=\"left\" stroke-width=\"1.5\" d=\"M2 -4l8 8m0 -8l-8 8\"/>",
              raster ? "grey where features left out (weight 0 or below) are most"
                     : "feature left out (weight 0 or below)");
    }
    if (p.angles) {
        if (raster) {
            entry("", "feature angles not drawn: the points are a density image");
        } else {
            entry("<path class=\"tickcasing\" d=\"M2 0l14 0\"/><path class=\"tick\" d=\"M2 0l14 0\"/>",
                  "feature angle: a tick from the point along it");
        }
    }
    entry(haveBox ? "<line class=\"box\" " + line + "/>" : "", haveBox ? "bounding box (exact)" : "bounding box: none");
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
    if (!boxFixing.empty()) {
        entry("<path class=\"fixcasing\" d=\"M4 -6h12v12h-12z\"/><path class=\"fix\" d=\"M4 -6h12v12h-12z\"/>",
              "feature that fixes a side of the bounding box");
    }
    if (!rectFixing.empty()) {
        entry(
            "<circle class=\"fixcasing\" cx=\"10\" cy=\"0\" r=\"5\"/><circle class=\"fix\" cx=\"10\" cy=\"0\" "
            "r=\"5\"/>",
            "feature that fixes a side of the principal rectangle");
    }
    const size_t chains = p.input->chains.size();
    if (perChain && chains > 0) {
        int none = 0;
        for (const report::Queries& r : *p.perChain) none += r.rectStatus == errNoFeatures ? 1 : 0;
        std::string swatch;
        for (int k = 0; k < 4; ++k) {
            swatch += report::format(
                "<line class=\"chain\" style=\"stroke:%s;stroke-width:3\" x1=\"%d\" y1=\"0\" x2=\"%d\" y2=\"0\"/>",
                chainColour(static_cast<size_t>(k)).c_str(), k * 6, k * 6 + 5);
        }
        entry(swatch,
              report::format("chains (%zu) and their rectangles, a colour each, numbered where the number fits%s",
                             chains, none > 0 ? report::format("; %d with nothing taking part", none).c_str() : ""));
        // The colours of the first chains, by number, several to a line.
        const size_t listed = std::min(chains, static_cast<size_t>(kLegendChains));
        const double item = font * 4.2;
        const auto perLine = static_cast<size_t>(std::max(1.0, std::floor((width - 40.0 - font * 2.2) / item)));
        for (size_t k0 = 0; k0 < listed; k0 += perLine) {
            legend += report::format("<g class=\"chainkey\" transform=\"translate(%.1f %.1f)\">", font * 2.2,
                                     y - font * 0.35);
            for (size_t k = k0; k < std::min(listed, k0 + perLine); ++k) {
                const double x = static_cast<double>(k - k0) * item;
                legend += report::format(
                    "<line class=\"chain\" style=\"stroke:%s;stroke-width:3\" x1=\"%.1f\" y1=\"0\" x2=\"%.1f\" "
                    "y2=\"0\"/><text x=\"%.1f\" y=\"%.1f\">%zu</text>",
                    chainColour(k).c_str(), x, x + font * 1.4, x + font * 1.8, font * 0.35, k);
            }
            legend += "</g>\n";
            y += lh;
        }
        if (chains > listed) {
            entry("", report::format("the other %zu chains: by the numbers in the picture", chains - listed));
        }
    } else if (chains > 0) {
        entry(chainsInRaster ? "<path d=\"M0 0h22\" stroke=\"#00a6c8\" stroke-width=\"1\"/>"
                             : "<line class=\"chain\" " + line + "/>",
              report::format("chains (%zu)", chains));
    }
    entry("", nonFinite > 0 ? report::format("%lld non-finite points not drawn; image coordinates, y down",
                                             static_cast<long long>(nonFinite))
                            : std::string("image coordinates, y down"));

    const double height = plotBottom + y + 20.0;
    std::string out;
    out.reserve(s.size() + legend.size() + 4096);
    out += report::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\">\n", width,
        height, width, height);
    out += kStyle;
    out +=
        "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"6\" markerHeight=\"6\" "
        "orient=\"auto\"><path d=\"M0 0L10 5L0 10z\" fill=\"#d62728\" stroke=\"#ffffff\" "
        "stroke-width=\"1\"/></marker></defs>\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    out += s;
    out += report::format("<g font-family=\"sans-serif\" font-size=\"%.1f\" transform=\"translate(20 %.0f)\">\n", font,
                          plotBottom);
    out += legend;
    out += "</g>\n</svg>\n";
    return out;
}

}  // namespace qmevo::tool
