// The tool's picture: where a background image lies under the points, the
// image decoding and embedding behind it, and what makes it read: dots that
// follow the density, outlines that leave a photo's colours, chains over the
// points, a legend that shows what is drawn, and per-chain colours.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "features_image.hpp"
#include "features_run.hpp"
#include "features_svg.hpp"

namespace {

using namespace qmevo::tool;
namespace report = qmevo::report;
using qmevo::readers::Input;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double attribute(const std::string& element, const std::string& name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(element, m, std::regex(" " + name + "=\"([-0-9.]+)\""))) << name << " in " << element;
    return m.empty() ? 0.0 : std::stod(m[1]);
}

// Backgrounds need the image decoder, which a build may lack.
#define SKIP_WITHOUT_IMAGE_DECODER() \
    if (!haveImageDecoder()) GTEST_SKIP() << "this build has no image decoder (stb_image)"

TEST(FeaturesPicture, PixelCentresLieOnWholeImageCoordinates) {
    SKIP_WITHOUT_IMAGE_DECODER();
    Background b;
    std::string error;
    ASSERT_TRUE(loadBackground(QMEVO_TOOL_DATA "/background_3x2.png", &b, &error)) << error;
    EXPECT_EQ(b.width, 3);
    EXPECT_EQ(b.height, 2);
    EXPECT_EQ(b.mime, "image/png");

    // Features on the centres of pixels (0, 0) and (2, 1).
    Input input;
    input.features = {qmevo_synth_feature{0.0, 0.0, 0.0f, 1.0f, 1.0f, 1},
                      qmevo_synth_feature{2.0, 1.0, 0.0f, 1.0f, 1.0f, 1}};
    report::RunOptions options;
    report::Results results;
    ASSERT_TRUE(report::run(input, options, &results));
    const std::string svg = renderSvg(Picture{results.set.get(), &input, false, &results.all, nullptr, &b});

    std::smatch image;
    ASSERT_TRUE(std::regex_search(svg, image, std::regex("<image [^>]*>")));
    const double x = attribute(image.str(), "x"), y = attribute(image.str(), "y");
    const double pixel = attribute(image.str(), "width") / 3.0;
    EXPECT_NEAR(attribute(image.str(), "height"), 2.0 * pixel, 1e-3);
    EXPECT_NE(image.str().find("href=\"data:image/png;base64," + base64(b.bytes) + "\""), std::string::npos);

    const std::regex circle("<circle class=\"taken\" cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\"");
    auto it = std::sregex_iterator(svg.begin(), svg.end(), circle);
    ASSERT_NE(it, std::sregex_iterator());
    EXPECT_NEAR(std::stod((*it)[1]), x + 0.5 * pixel, 0.1);  // the centre of pixel (0, 0)
    EXPECT_NEAR(std::stod((*it)[2]), y + 0.5 * pixel, 0.1);
    ++it;
    ASSERT_NE(it, std::sregex_iterator());
    EXPECT_NEAR(std::stod((*it)[1]), x + 2.5 * pixel, 0.1);  // the centre of pixel (2, 1)
    EXPECT_NEAR(std::stod((*it)[2]), y + 1.5 * pixel, 0.1);
}

TEST(FeaturesPicture, OnlyWholePngAndJpegImagesAreTaken) {
    SKIP_WITHOUT_IMAGE_DECODER();
    const std::string png = readFile(QMEVO_TOOL_DATA "/background_3x2.png");
    ASSERT_FALSE(png.empty());
    Background b;
    std::string error;
    EXPECT_FALSE(decodeBackground("x,y,angle\n", "t.csv", &b, &error));
    EXPECT_EQ(error, "t.csv: expected a PNG or JPEG image");
    EXPECT_FALSE(decodeBackground(png.substr(0, png.size() / 2), "cut.png", &b, &error));
    EXPECT_EQ(error.rfind("cut.png: cannot decode the image", 0), 0u) << error;
}

// A picture of `input` through the tool's run, per chain when asked.
struct Drawn {
    Input input;
    report::Results results;
    std::string svg;
};

Drawn draw(Input input, bool perChain, const Background* background = nullptr) {
    Drawn d{std::move(input), {}, {}};
    report::RunOptions options;
    options.perChain = perChain;
    EXPECT_TRUE(report::run(d.input, options, &d.results));
    d.svg = renderSvg(Picture{d.results.set.get(), &d.input, false, &d.results.all,
                              perChain ? &d.results.perChain : nullptr, background});
    return d;
}

std::vector<std::string> elements(const std::string& svg, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator(); ++it) {
        out.push_back(it->str());
    }
    return out;
}

// `count` rings of 40 points, each its own closed chain, on a grid `spacing`
// apart, of radius `radius`.
Input rings(int count, double spacing, double radius) {
    Input input;
    for (int k = 0; k < count; ++k) {
        const double cx = (k % 12) * spacing, cy = (k / 12) * spacing;
        input.chains.push_back(qmevo_synth_chain{static_cast<int32_t>(input.features.size()), 40, 1});
        for (int i = 0; i < 40; ++i) {
            const double t = 2 * qmevo::trig::kPi * i / 40;
            input.features.push_back(
                qmevo_synth_feature{cx + radius * std::cos(t), cy + radius * std::sin(t), 0.0f, 1.0f, 1.0f, 1});
        }
    }
    return input;
}

TEST(FeaturesPicture, DotsShrinkAndFadeAsTheyCrowd) {
    // Points alone in their cells get the largest dots; crowding shrinks and
    // fades them, never below a visible floor.
    const PointStyle alone = pointStyleFor(50, 50), some = pointStyleFor(400, 100), crowded = pointStyleFor(1e6, 100);
    EXPECT_EQ(alone.radius, 2.5);
    EXPECT_EQ(alone.opacity, 0.9);
    EXPECT_LT(some.radius, alone.radius);
    EXPECT_LT(some.opacity, alone.opacity);
    EXPECT_LT(crowded.radius, some.radius);
    EXPECT_EQ(crowded.radius, 0.6);
    EXPECT_EQ(crowded.opacity, 0.3);

    // In a picture: 12 scattered points against 3000 on a line of the same extent.
    Input sparse, dense;
    for (int i = 0; i < 12; ++i) sparse.features.push_back(qmevo_synth_feature{i * 40.0, (i % 3) * 150.0, 0, 1, 1, 1});
    for (int i = 0; i < 3000; ++i) dense.features.push_back(qmevo_synth_feature{i * 440.0 / 2999, 0.0, 0, 1, 1, 1});
    dense.features.push_back(qmevo_synth_feature{0.0, 300.0, 0, 1, 1, 1});
    const std::string a = draw(sparse, false).svg, b = draw(dense, false).svg;
    auto radius = [](const std::string& svg) {
        return attribute(elements(svg, "<circle class=\"taken\" [^>]*>")[0], "r");
    };
    auto opacity = [](const std::string& svg) {
        return attribute(elements(svg, "<g class=\"points\"[^>]*>")[0], "fill-opacity");
    };
    EXPECT_EQ(radius(a), 2.5);
    EXPECT_LT(radius(b), 1.0);
    EXPECT_LT(opacity(b), opacity(a));
}

TEST(FeaturesPicture, ResultsAreOutlinesOverWhichChainsAndPhotoShow) {
    Background photo;
    photo.mime = "image/png";
    photo.bytes = "not decoded here";
    photo.width = 600;
    photo.height = 400;
    const Drawn d = draw(rings(24, 50.0, 10.0), true, &photo);
    const std::string& svg = d.svg;
    // No rectangle is filled: the classes they use all say fill:none, and no
    // element sets a fill of its own over the photo.
    for (const char* cls : {"casing", "box", "rect", "chainrect"}) {
        EXPECT_NE(svg.find(std::string(".") + cls + "{fill:none"), std::string::npos) << cls;
    }
    const auto shapes = elements(svg, "<(polygon|rect)[^>]*>");
    ASSERT_GT(shapes.size(), 24u);
    for (const std::string& e : shapes) {
        if (e == "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>") continue;  // the page, under the photo
        EXPECT_TRUE(std::regex_search(e, std::regex("class=\"(casing|box|rect|chainrect)\""))) << e;
        EXPECT_EQ(e.find("fill"), std::string::npos) << e;
    }
    // The page comes before the photo, the points after it; the chains lie
    // over the points, the results over the chains.
    const size_t image = svg.find("<image "), points = svg.find("<g class=\"points\""),
                 pointsEnd = svg.find("</g>", points), chain = svg.find("<polyline class=\"chain\""),
                 rect = svg.find("<polygon class=\"rect\"");
    ASSERT_NE(image, std::string::npos);
    EXPECT_LT(svg.find("<rect width=\"100%\""), image);
    EXPECT_LT(image, points);
    EXPECT_LT(pointsEnd, chain);
    EXPECT_EQ(svg.find("<circle class=\"taken\"", pointsEnd), svg.rfind("<circle class=\"taken\""));  // the legend's
    EXPECT_LT(chain, rect);
}

TEST(FeaturesPicture, EachLegendSymbolIsDrawnAsTheMarkItNames) {
    const Drawn d = draw(rings(3, 80.0, 25.0), false);
    std::map<std::string, std::string> symbolOf;
    const std::regex entry("<g transform=\"translate\\(0 [-0-9.]+\\)\">(.*?)</g><text [^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(d.svg.begin(), d.svg.end(), entry); it != std::sregex_iterator(); ++it) {
        symbolOf[(*it)[2].str().substr(0, 12)] = (*it)[1].str();
    }
    struct Case {
        const char* text;     // how the entry starts
        const char* pattern;  // its symbol
        const char* drawn;    // the mark it stands for, in the picture
    };
    for (const Case& c : {Case{"bounding box", "<line class=\"box\" ", "<rect class=\"box\" "},
                          Case{"principal re", "<line class=\"rect\" ", "<polygon class=\"rect\" "},
                          Case{"first axis, ", "<line class=\"axis1\" marker-end=\"url\\(#arrow\\)\" ",
                               "<line class=\"axis1\" marker-end=\"url(#arrow)\" x1"},
                          Case{"second axis", "<line class=\"axis2\" ", "<line class=\"axis2\" x1"},
                          Case{"chains (3)", "<line class=\"chain\" ", "<polyline class=\"chain\" "}}) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(symbolOf.count(c.text), 1u);
        EXPECT_TRUE(std::regex_search(symbolOf[c.text], std::regex("^" + std::string(c.pattern)))) << symbolOf[c.text];
        EXPECT_NE(d.svg.find(c.drawn), std::string::npos);
    }
    // The second axis is dashed and the first is not; the legend's styles are the drawing's.
    EXPECT_NE(d.svg.find(".axis2{fill:none;stroke:#9467bd;stroke-width:2;stroke-dasharray"), std::string::npos);
    EXPECT_EQ(d.svg.find(".axis1{fill:none;stroke:#d62728;stroke-width:2;stroke-dasharray"), std::string::npos);
}

TEST(FeaturesPicture, ManyChainsReadInDistinctColoursWithoutCornerNumbers) {
    // 120 small rings: a thin outline each, in a colour of its own, shared
    // with the ring's line, and no corner numbers.
    const Drawn d = draw(rings(120, 30.0, 8.0), true);
    const auto rects = elements(d.svg, "<polygon class=\"chainrect\" style=\"stroke:#[0-9a-f]{6}\"");
    const auto lines = elements(d.svg, "<polyline class=\"chain\" style=\"stroke:#[0-9a-f]{6}\"");
    ASSERT_EQ(rects.size(), 120u);
    ASSERT_EQ(lines.size(), 120u);
    std::set<std::string> colours;
    for (size_t k = 0; k < rects.size(); ++k) {
        const std::string colour = rects[k].substr(rects[k].size() - 8, 7);
        colours.insert(colour);
        EXPECT_EQ(lines[k].substr(lines[k].size() - 8, 7), colour) << "chain " << k;
        if (k > 0) {
            EXPECT_NE(colour, rects[k - 1].substr(rects[k - 1].size() - 8, 7)) << "chains " << k - 1 << ", " << k;
        }
    }
    EXPECT_GE(colours.size(), 100u);
    std::smatch width;
    ASSERT_TRUE(std::regex_search(d.svg, width, std::regex("\\.chainrect\\{fill:none;stroke-width:([0-9.]+)\\}")));
    EXPECT_LE(std::stod(width[1]), 1.0);
    EXPECT_EQ(elements(d.svg, "<text class=\"corner\" style=").size(), 0u);
    EXPECT_EQ(elements(d.svg, "<text class=\"corner\" x=").size(), 4u);  // the whole set's rectangle

    // A chain large on screen keeps its numbers.
    const Drawn big = draw(rings(2, 400.0, 150.0), true);
    EXPECT_EQ(elements(big.svg, "<text class=\"corner\" style=").size(), 8u);
}

Drawn drawWith(Input input, bool weighted, bool angles, int64_t rasterAbove) {
    Drawn d{std::move(input), {}, {}};
    report::RunOptions options;
    options.weighted = weighted;
    report::run(d.input, options, &d.results);
    Picture picture{d.results.set.get(), &d.input, weighted, &d.results.all, nullptr, nullptr};
    picture.angles = angles;
    picture.rasterAbove = rasterAbove;
    d.svg = renderSvg(picture);
    return d;
}

// The part of the picture above the legend.
std::string body(const std::string& svg) {
    return svg.substr(0, svg.find("<g font-family=\"sans-serif\""));
}

TEST(FeaturesPicture, CoordinatesResolveASixteenthOfAnImagePixel) {
    struct Case {
        double scale;  // picture pixels per image pixel
        int decimals;
    };
    for (const Case& c : {Case{0.225, 2}, Case{1.0, 2}, Case{1.6, 1}, Case{16.0, 1}, Case{0.0009, 5}, Case{1e-7, 9}}) {
        EXPECT_EQ(coordinateDecimals(c.scale), c.decimals) << c.scale;
        EXPECT_LE(std::pow(10.0, -c.decimals) / c.scale, 1.0 / 16 + 1e-12) << c.scale;
    }
    // On a set 4000 pixels wide, x = 1000.0 and 1000.2 are drawn apart.
    Input input;
    for (double x : {0.0, 4000.0, 1000.0, 1000.2}) input.features.push_back(qmevo_synth_feature{x, 0.0, 0, 1, 1, 1});
    const auto circles =
        elements(drawWith(input, false, false, kRasterAbovePoints).svg, "<circle class=\"taken\" [^>]*>");
    ASSERT_GE(circles.size(), 4u);
    EXPECT_GT(attribute(circles[3], "cx") - attribute(circles[2], "cx"), 0.03);
}

TEST(FeaturesPicture, TheFeaturesThatFixEachSideAreTheQueriesOwn) {
    // A tilted cloud with a left-out feature beyond it, and ties on the left
    // and on the right.
    Input input;
    input.features = {qmevo_synth_feature{0, 0, 0, 1, 1, 1},   qmevo_synth_feature{10, 5, 0, 1, 1, 1},
                      qmevo_synth_feature{20, 11, 0, 1, 1, 1}, qmevo_synth_feature{4, 4, 0, 1, 1, 1},
                      qmevo_synth_feature{0, 2, 0, 1, 1, 1},   qmevo_synth_feature{-50, 90, 0, 0, 1, 1},
                      qmevo_synth_feature{14, 6, 0, 1, 1, 1},  qmevo_synth_feature{20, 9, 0, 1, 1, 1}};
    for (bool weighted : {false, true}) {
        SCOPED_TRACE(weighted);
        const Drawn d = drawWith(input, weighted, false, kRasterAbovePoints);
        const Extremes e = extremesOf(*d.results.set, weighted, d.results.all);
        if (!weighted) {
            EXPECT_EQ(e.box[0], 5);
            EXPECT_EQ(e.box[3], 5);
        } else {
            EXPECT_EQ(e.box[0], 0);  // x = 0 twice: the first
            EXPECT_EQ(e.box[1], 2);  // x = 20 twice: the first
            EXPECT_EQ(e.box[2], 0);
            EXPECT_EQ(e.box[3], 2);
        }
        // Each rectangle side passes through its feature: the feature's
        // projection is the side's, and every other one lies inside.
        const report::Queries& q = d.results.all;
        double ux = 0, uy = 0;
        qmevo::trig::sincos(q.angle, &uy, &ux);
        const double cp = ux * q.center.x + uy * q.center.y, cq = -uy * q.center.x + ux * q.center.y;
        const double sides[4] = {cp - q.xLength / 2, cp + q.xLength / 2, cq - q.yLength / 2, cq + q.yLength / 2};
        for (int k = 0; k < 4; ++k) {
            ASSERT_GE(e.rect[k], 0);
            const qmevo_synth_feature& f = input.features[static_cast<size_t>(e.rect[k])];
            const double proj = k < 2 ? ux * f.x + uy * f.y : -uy * f.x + ux * f.y;
            EXPECT_NEAR(proj, sides[k], 1e-9) << "side " << k;
        }
        // Drawn over everything else: after the rectangle, a ring each.
        const std::string svg = body(d.svg);
        EXPECT_LT(svg.find("<polygon class=\"rect\""), svg.find("<path class=\"fixcasing\""));
        EXPECT_LT(svg.rfind("<path class=\"fixcasing\""), svg.find("<path class=\"fix\""));
        EXPECT_GE(elements(svg, "<circle class=\"fix\" ").size(), 2u);
    }
}

TEST(FeaturesPicture, NothingTakingPartDrawsNoResult) {
    Input input;
    input.features = {qmevo_synth_feature{1, 2, 0, 0, 1, 1}, qmevo_synth_feature{5, 7, 0, -1, 1, 1}};
    const Drawn d = drawWith(input, true, false, kRasterAbovePoints);
    ASSERT_FALSE(d.results.all.haveRect());
    const std::string svg = body(d.svg);
    for (const char* drawn : {"class=\"rect\"", "class=\"box\"", "class=\"axis1\"", "class=\"axis2\"",
                              "class=\"corner\"", "class=\"fix", "class=\"taken\""}) {
        EXPECT_EQ(svg.find(drawn), std::string::npos) << drawn;
    }
    EXPECT_EQ(elements(svg, "<path class=\"left\"").size(), 2u);
    EXPECT_NE(d.svg.find("principal rectangle: none, no features take part"), std::string::npos);
    // No entry of nothing: no chains here, and no "(0)".
    EXPECT_EQ(d.svg.find("(0)"), std::string::npos);
    EXPECT_EQ(d.svg.find("chains"), std::string::npos);
}

TEST(FeaturesPicture, AnglesAsTicksWhenAsked) {
    Input input;
    for (int i = 0; i < 4; ++i) {
        input.features.push_back(qmevo_synth_feature{i * 100.0, i * 50.0, static_cast<float>(i * 0.5), 1, 1, 1});
    }
    EXPECT_EQ(drawWith(input, false, false, kRasterAbovePoints).svg.find("class=\"tick"), std::string::npos);
    const Drawn d = drawWith(input, false, true, kRasterAbovePoints);
    std::smatch tick;
    ASSERT_TRUE(std::regex_search(d.svg, tick, std::regex("<path class=\"tick\" d=\"([^\"]*)\"")));
    // One tick a feature, from the point along its angle.
    const std::regex step("M[-0-9.]+ [-0-9.]+l([-0-9.]+) ([-0-9.]+)");
    const std::string path = tick[1];
    int k = 0;
    for (auto it = std::sregex_iterator(path.begin(), path.end(), step); it != std::sregex_iterator(); ++it, ++k) {
        const double dx = std::stod((*it)[1]), dy = std::stod((*it)[2]);
        EXPECT_NEAR(std::atan2(dy, dx), k * 0.5, 0.01) << k;
    }
    EXPECT_EQ(k, 4);
    EXPECT_NE(d.svg.find("<path class=\"tickcasing\""), std::string::npos);
    EXPECT_NE(d.svg.find("feature angle: a tick"), std::string::npos);
}

TEST(FeaturesPicture, ManyPointsAreOneDensityImage) {
    Input input;
    for (int i = 0; i < 3000; ++i) {
        input.features.push_back(qmevo_synth_feature{i % 60 * 3.0, i / 60 * 2.0, 0, i % 7 == 0 ? 0.0f : 1.0f, 1, 1});
    }
    const Drawn vectors = drawWith(input, true, true, 3000), image = drawWith(input, true, true, 2999);
    EXPECT_EQ(elements(vectors.svg, "<circle class=\"taken\" ").size(), 3000u - 429u + 1u);  // and the legend's
    EXPECT_EQ(vectors.svg.find("class=\"density\""), std::string::npos);
    EXPECT_EQ(elements(body(image.svg), "<circle class=\"taken\" ").size(), 0u);
    EXPECT_EQ(elements(image.svg, "<image class=\"density\" ").size(), 1u);
    EXPECT_NE(image.svg.find("feature angles not drawn"), std::string::npos);
    // The marks stay: the box and rectangle are fixed by features.
    EXPECT_GE(elements(body(image.svg), "<path class=\"fix\" ").size(), 2u);
}

TEST(FeaturesPicture, DensityImageIsAPng) {
    const unsigned char rgba[] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::string png = encodePngRgba(3, 2, rgba);
    ASSERT_GT(png.size(), 8u + 25u + 12u + 12u);
    EXPECT_EQ(png.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
    EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
    EXPECT_EQ(encodePngRgba(0, 2, rgba), "");

    // Its pixels, inflated and unfiltered here: every byte as it was given.
    std::string idat;
    for (size_t at = 8; at + 12 <= png.size();) {
        const auto length = static_cast<size_t>(
            static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
            static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
        if (png.compare(at + 4, 4, "IDAT") == 0) idat += png.substr(at + 8, length);
        at += 12 + length;
    }
    std::vector<unsigned char> raw(2 * (1 + 3 * 4));
    uLongf rawSize = static_cast<uLongf>(raw.size());
    ASSERT_EQ(
        uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size())),
        Z_OK);
    ASSERT_EQ(rawSize, raw.size());
    for (size_t j = 0; j < 2; ++j) {
        unsigned char* row = &raw[j * 13];
        ASSERT_TRUE(row[0] == 0 || row[0] == 1) << "filter " << int(row[0]);
        for (size_t i = 0; i < 12; ++i) {
            const unsigned char left = row[0] == 1 && i >= 4 ? row[1 + i - 4] : 0;
            row[1 + i] = static_cast<unsigned char>(row[1 + i] + left);
            EXPECT_EQ(row[1 + i], rgba[j * 12 + i]) << "row " << j << ", byte " << i;
        }
    }
    SKIP_WITHOUT_IMAGE_DECODER();
    Background b;
    std::string error;
    ASSERT_TRUE(decodeBackground(png, "density.png", &b, &error)) << error;
    EXPECT_EQ(b.width, 3);
    EXPECT_EQ(b.height, 2);
}

TEST(FeaturesPicture, PerChainLegendKeysColoursToChainNumbers) {
    const Drawn d = draw(rings(30, 60.0, 20.0), true);
    std::map<std::string, std::string> colourOf;  // chain number -> colour, from the legend's key
    const std::regex key(
        "<line class=\"chain\" style=\"stroke:(#[0-9a-f]{6});stroke-width:3\" x1=\"[-0-9.]+\" "
        "y1=\"0\" x2=\"[-0-9.]+\" y2=\"0\"/><text [^>]*>([0-9]+)</text>");
    for (auto it = std::sregex_iterator(d.svg.begin(), d.svg.end(), key); it != std::sregex_iterator(); ++it) {
        colourOf[(*it)[2]] = (*it)[1];
    }
    ASSERT_EQ(colourOf.size(), static_cast<size_t>(kLegendChains));
    const auto rects = elements(d.svg, "<polygon class=\"chainrect\" style=\"stroke:#[0-9a-f]{6}\"");
    ASSERT_EQ(rects.size(), 30u);
    for (int k = 0; k < kLegendChains; ++k) {
        EXPECT_EQ(rects[static_cast<size_t>(k)].substr(rects[static_cast<size_t>(k)].size() - 8, 7),
                  colourOf[std::to_string(k)])
            << k;
    }
    EXPECT_NE(d.svg.find("the other 6 chains: by the numbers in the picture"), std::string::npos);
    // Rings 60 px apart in the picture's units leave room for every number,
    // each in its chain's colour.
    const auto numbers = elements(d.svg, "<text class=\"chainno\" style=\"fill:#[0-9a-f]{6}\"[^>]*>[0-9]+<");
    ASSERT_EQ(numbers.size(), 30u);
    EXPECT_EQ(numbers[7].substr(numbers[7].find("fill:") + 5, 7), colourOf["7"]);
}

TEST(FeaturesPicture, Base64OfEveryTailLength) {
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("M"), "TQ==");
    EXPECT_EQ(base64("Ma"), "TWE=");
    EXPECT_EQ(base64("Man"), "TWFu");
    EXPECT_EQ(base64(std::string("\xff\x00\x10", 3)), "/wAQ");
}

}  // namespace

namespace {

// Each chain's results are those of a set built from that chain's features
// alone, field for field.
TEST(FeaturesRun, PerChainResultsEqualSeparateSetsOfEachChain) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 500.0);
    Input input;
    for (int i = 0; i < 60; ++i) {
        input.features.push_back(qmevo_synth_feature{u(rng), u(rng), 0.5f, (i % 3 == 0) ? 0.0f : 1.0f, 1.0f, 1});
    }
    input.chains = {qmevo_synth_chain{0, 20, 0}, qmevo_synth_chain{20, 1, 1}, qmevo_synth_chain{21, 39, 0},
                    qmevo_synth_chain{5, 0, 0}};
    for (const bool weighted : {false, true}) {
        report::RunOptions options;
        options.weighted = weighted;
        options.perChain = true;
        report::Results all;
        ASSERT_TRUE(report::run(input, options, &all));
        ASSERT_EQ(all.perChain.size(), input.chains.size());
        for (size_t j = 0; j < input.chains.size(); ++j) {
            SCOPED_TRACE(testing::Message() << "chain " << j << (weighted ? " weighted" : ""));
            const qmevo_synth_chain& c = input.chains[j];
            Input alone;
            alone.features.assign(input.features.begin() + c.start, input.features.begin() + c.start + c.length);
            report::RunOptions single = options;
            single.perChain = false;
            report::Results separate;
            ASSERT_TRUE(report::run(alone, single, &separate));
            const report::Queries& a = all.perChain[j];
            const report::Queries& b = separate.all;
            EXPECT_EQ(a.numFeatures, b.numFeatures);
            EXPECT_EQ(a.takingPart, b.takingPart);
            EXPECT_EQ(a.boxStatus, b.boxStatus);
            EXPECT_EQ(std::memcmp(&a.box, &b.box, sizeof a.box), 0);
            EXPECT_EQ(std::memcmp(&a.boxExact, &b.boxExact, sizeof a.boxExact), 0);
            EXPECT_EQ(a.rectStatus, b.rectStatus);
            EXPECT_EQ(std::memcmp(a.corners, b.corners, sizeof a.corners), 0);
            EXPECT_EQ(a.angle, b.angle);
        }
    }
}

TEST(FeaturesPicture, EachChainHasASaturatedColourOfItsOwn) {
    // Hues a golden angle apart cover every sector of the colour wheel in 24
    // chains; each colour must be strong enough to read on a photo (its
    // channels far apart) and differ from every other.
    Input input;
    for (int32_t k = 0; k < 24; ++k) {
        for (int i = 0; i < 3; ++i) input.features.push_back(qmevo_synth_feature{10.0 * k + i, 2.0 * i, 0, 1, 1, 0});
        input.chains.push_back(qmevo_synth_chain{3 * k, 3, 0});
    }
    const Drawn d = draw(input, true);
    std::set<std::string> seen;
    for (const std::string& e : elements(d.svg, "<polyline class=\"chain\" style=\"stroke:#[0-9a-f]{6}")) {
        const std::string hex = e.substr(e.size() - 6);
        int channel[3];
        for (int c = 0; c < 3; ++c) channel[c] = std::stoi(hex.substr(2 * static_cast<size_t>(c), 2), nullptr, 16);
        EXPECT_GE(*std::max_element(channel, channel + 3) - *std::min_element(channel, channel + 3), 128) << hex;
        seen.insert(hex);
    }
    EXPECT_EQ(seen.size(), 24u);
}

// Without --featurelets the summary is summed over slices of the features
// converted one at a time; it is that of the whole set's conversion, bit
// for bit, and its box is what std::fmin and std::fmax give over every
// featurelet: over several slices and a part of one, and for no features.
TEST(FeaturesRun, TheFeatureletSummaryInSlicesIsTheWholeConversions) {
    std::mt19937 rng(27);
    std::uniform_real_distribution<double> u(-500.0, 500.0);
    const float magnitudes[] = {0.0f, -0.0f, 1.5f, -2.0f, NAN};
    for (const size_t n : {size_t{3} * 65536 + 17, size_t{0}}) {
        SCOPED_TRACE(n);
        Input input;
        for (size_t i = 0; i < n; ++i) {
            input.features.push_back(qmevo_synth_feature{u(rng), i % 7 == 0 ? -0.0 : u(rng), static_cast<float>(u(rng)),
                                                         1.0f, magnitudes[i % 5], static_cast<int32_t>(i % 3) - 1});
        }
        input.chains = {qmevo_synth_chain{0, 0, 1}, qmevo_synth_chain{0, 0, 0}};
        report::Results results[2];
        for (const bool keep : {false, true}) {
            report::RunOptions options;
            options.keepFeaturelets = keep;
            options.transform = qmevo::Transform{0.75, 0.3, 5.0, -7.0};
            ASSERT_TRUE(report::run(input, options, &results[keep ? 1 : 0]));
        }
        const report::Results& sliced = results[0];
        const report::Results& whole = results[1];
        EXPECT_EQ(sliced.chainSet, nullptr);
        ASSERT_NE(whole.chainSet, nullptr);
        EXPECT_EQ(sliced.convertStatus, whole.convertStatus);
        EXPECT_EQ(sliced.numFeaturelets, static_cast<int64_t>(n));
        EXPECT_EQ(sliced.numFeaturelets, whole.numFeaturelets);
        EXPECT_EQ(sliced.numChains, 2);
        EXPECT_EQ(whole.numChains, 2);
        EXPECT_EQ(std::memcmp(sliced.flagCounts, whole.flagCounts, sizeof sliced.flagCounts), 0);
        EXPECT_EQ(std::memcmp(&sliced.clientBox, &whole.clientBox, sizeof sliced.clientBox), 0);
        EXPECT_EQ(std::memcmp(&sliced.first, &whole.first, sizeof sliced.first), 0);
        double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
        for (const qfeat_featurelet& g : whole.chainSet->featurelets()) {
            minX = std::fmin(minX, g.x);
            maxX = std::fmax(maxX, g.x);
            minY = std::fmin(minY, g.y);
            maxY = std::fmax(maxY, g.y);
        }
        if (n > 0) {
            const qstd_rectD box{minX, minY, maxX - minX, maxY - minY};
            EXPECT_EQ(std::memcmp(&sliced.clientBox, &box, sizeof box), 0);
        }
    }
}

}  // namespace
