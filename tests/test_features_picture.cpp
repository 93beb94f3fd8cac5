// The tool's picture: where a background image lies under the points, the
// image decoding and embedding behind it, and what makes it read: dots that
// follow the density, outlines that leave a photo's colours, chains over the
// points, a legend that shows what is drawn, and per-chain colours.
#include <gtest/gtest.h>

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

}  // namespace
