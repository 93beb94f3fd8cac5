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

// Binary mode keeps the bytes of a PNG unchanged on platforms that translate line ends. A file
// that cannot be opened gives an empty string, so a caller must check for that.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The space before the name in the pattern keeps "x" from matching inside "cx". The pattern takes
// plain decimals, not exponents. A missing attribute records a failure and yields 0.0, so the test
// goes on to its other checks.
double attribute(const std::string& element, const std::string& name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(element, m, std::regex(" " + name + "=\"([-0-9.]+)\""))) << name << " in " << element;
    return m.empty() ? 0.0 : std::stod(m[1]);
}

// Backgrounds need the image decoder, which a build may lack.
#define SKIP_WITHOUT_IMAGE_DECODER() \
    if (!haveImageDecoder()) GTEST_SKIP() << "this build has no image decoder (stb_image)"

TEST(FeaturesPicture, PixelCentresLieOnWholeImageCoordinates) {
    // The macro expands to GTEST_SKIP, which returns from the function it stands in, so it has to
    // be used directly in the test body and before the first call that needs the decoder.
    SKIP_WITHOUT_IMAGE_DECODER();
    Background b;
    std::string error;
    ASSERT_TRUE(loadBackground(QMEVO_TOOL_DATA "/background_3x2.png", &b, &error)) << error;
    EXPECT_EQ(b.width, 3);
    EXPECT_EQ(b.height, 2);
    EXPECT_EQ(b.mime, "image/png");

    // Features on the centres of pixels (0, 0) and (2, 1).
    Input input;
    // The two features are opposite corner pixels of the 3 x 2 image. A shift of half a pixel or a
    // wrong scale would therefore show at one of them at least.
    input.features = {qmevo_synth_feature{0.0, 0.0, 0.0f, 1.0f, 1.0f, 1},
                      qmevo_synth_feature{2.0, 1.0, 0.0f, 1.0f, 1.0f, 1}};
    report::RunOptions options;
    report::Results results;
    ASSERT_TRUE(report::run(input, options, &results));
    // The Picture holds plain pointers to the set, the input, the results and the background, so
    // these must outlive the call to renderSvg. The null is for per-chain results, which were not
    // asked for.
    const std::string svg = renderSvg(Picture{results.set.get(), &input, false, &results.all, nullptr, &b});

    std::smatch image;
    ASSERT_TRUE(std::regex_search(svg, image, std::regex("<image [^>]*>")));
    const double x = attribute(image.str(), "x"), y = attribute(image.str(), "y");
    // The size of an image pixel is measured from the drawn width, so the test does not depend on
    // the scale that the picture chooses.
    const double pixel = attribute(image.str(), "width") / 3.0;
    EXPECT_NEAR(attribute(image.str(), "height"), 2.0 * pixel, 1e-3);
    // The file's own bytes are embedded, not a new encoding of the decoded pixels.
    EXPECT_NE(image.str().find("href=\"data:image/png;base64," + base64(b.bytes) + "\""), std::string::npos);

    const std::regex circle("<circle class=\"taken\" cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\"");
    auto it = std::sregex_iterator(svg.begin(), svg.end(), circle);
    // An end iterator must not be dereferenced, hence an assertion here, not an expectation.
    ASSERT_NE(it, std::sregex_iterator());
    // Coordinate 0 names the centre of the first pixel, so it lies half a pixel inside the image's
    // left edge; coordinate 2 lies at 2 + 0.5 = 2.5 pixels. The tolerance of 0.1 leaves room for
    // the rounding of written coordinates.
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
    // The type is judged by the content; the name passed along serves to start the error message.
    EXPECT_FALSE(decodeBackground("x,y,angle\n", "t.csv", &b, &error));
    EXPECT_EQ(error, "t.csv: expected a PNG or JPEG image");
    // The first half of the file still has the PNG signature, so it passes the check of the type
    // and fails later, in the decoder, with the other message. Finding the text at position 0
    // checks how the message starts and leaves its end free.
    EXPECT_FALSE(decodeBackground(png.substr(0, png.size() / 2), "cut.png", &b, &error));
    EXPECT_EQ(error.rfind("cut.png: cannot decode the image", 0), 0u) << error;
}

// A picture of `input` through the tool's run, per chain when asked.
struct Drawn {
    // The input is stored next to its results because the Picture is given its address; draw and
    // drawWith move it in first and take pointers to this member afterwards.
    Input input;
    report::Results results;
    std::string svg;
};

// Runs the queries unweighted and then renders them. The input is taken by value, so a test can go
// on using its own copy.
Drawn draw(Input input, bool perChain, const Background* background = nullptr) {
    Drawn d{std::move(input), {}, {}};
    report::RunOptions options;
    options.perChain = perChain;
    EXPECT_TRUE(report::run(d.input, options, &d.results));
    // Per-chain results are passed when they were asked for; with null the chains are drawn
    // without a style of their own, as the legend test relies on.
    d.svg = renderSvg(Picture{d.results.set.get(), &d.input, false, &d.results.all,
                              perChain ? &d.results.perChain : nullptr, background});
    return d;
}

// Returns the matches in document order, and callers index them by feature or chain number. Each
// string ends where the pattern ends, so a pattern that stops right after a colour lets the caller
// cut that colour off the end.
std::vector<std::string> elements(const std::string& svg, const std::string& pattern) {
    std::vector<std::string> out;
    // The iterators refer to this regex for the whole loop, so it must be a named object and not a
    // temporary.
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
        // Twelve rings go in a row: ring 13 is in column 1 of row 1.
        const double cx = (k % 12) * spacing, cy = (k / 12) * spacing;
        // The chain's start is the number of features so far, so the chain must be added before
        // its own points. Ring 2, for example, starts at 80.
        input.chains.push_back(qmevo_synth_chain{static_cast<int32_t>(input.features.size()), 40, 1});
        for (int i = 0; i < 40; ++i) {
            // The angle stops one step short of a full turn. The last point does not repeat the
            // first, and the closed flag joins them.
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
    // Fifty points in fifty cells are one a cell, which gives the upper limit of size and opacity.
    EXPECT_EQ(alone.radius, 2.5);
    EXPECT_EQ(alone.opacity, 0.9);
    EXPECT_LT(some.radius, alone.radius);
    EXPECT_LT(some.opacity, alone.opacity);
    // The middle style has 400 / 100 = 4 points a cell and lies between the limits.
    EXPECT_LT(crowded.radius, some.radius);
    // At 10000 points a cell both values sit exactly on their floors, so even the densest picture
    // keeps visible dots.
    EXPECT_EQ(crowded.radius, 0.6);
    EXPECT_EQ(crowded.opacity, 0.3);

    // In a picture: 12 scattered points against 3000 on a line of the same extent.
    Input sparse, dense;
    // The x values run from 0 to 11 * 40 = 440 and the y values take 0, 150 and 300.
    for (int i = 0; i < 12; ++i) sparse.features.push_back(qmevo_synth_feature{i * 40.0, (i % 3) * 150.0, 0, 1, 1, 1});
    for (int i = 0; i < 3000; ++i) dense.features.push_back(qmevo_synth_feature{i * 440.0 / 2999, 0.0, 0, 1, 1, 1});
    // This one point stretches the line to the same 440 x 300 extent as the scattered set. Both
    // are then drawn at one scale, and just the crowding differs.
    dense.features.push_back(qmevo_synth_feature{0.0, 300.0, 0, 1, 1, 1});
    const std::string a = draw(sparse, false).svg, b = draw(dense, false).svg;
    // The first circle in the document is a drawn point, because the legend follows the points.
    // The radius stands on each circle, while the opacity is set once on their group.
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
    // The renderer embeds these bytes without reading them, so any text will do and the test also
    // runs in a build without the decoder.
    photo.bytes = "not decoded here";
    photo.width = 600;
    photo.height = 400;
    // The rings span 570 x 70 image pixels, so they overlap the top of the 600 x 400 photo.
    const Drawn d = draw(rings(24, 50.0, 10.0), true, &photo);
    const std::string& svg = d.svg;
    // No rectangle is filled: the classes they use all say fill:none, and no
    // element sets a fill of its own over the photo.
    for (const char* cls : {"casing", "box", "rect", "chainrect"}) {
        // The fill is switched off in the style sheet, so the check is on the class rule; the loop
        // further down checks that the elements do not override it.
        EXPECT_NE(svg.find(std::string(".") + cls + "{fill:none"), std::string::npos) << cls;
    }
    const auto shapes = elements(svg, "<(polygon|rect)[^>]*>");
    // There is one rectangle for each of the 24 chains and more besides, so the loop below cannot
    // pass for lack of shapes.
    ASSERT_GT(shapes.size(), 24u);
    for (const std::string& e : shapes) {
        // The white page is the one shape that may be filled. It is compared as a whole string, so
        // that a change to it is noticed here.
        if (e == "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>") continue;  // the page, under the photo
        EXPECT_TRUE(std::regex_search(e, std::regex("class=\"(casing|box|rect|chainrect)\""))) << e;
        // Searching for the bare word catches a fill given as an attribute as well as one inside a
        // style.
        EXPECT_EQ(e.find("fill"), std::string::npos) << e;
    }
    // The page comes before the photo, the points after it; the chains lie
    // over the points, the results over the chains.
    const size_t image = svg.find("<image "), points = svg.find("<g class=\"points\""),
                 pointsEnd = svg.find("</g>", points), chain = svg.find("<polyline class=\"chain\""),
                 rect = svg.find("<polygon class=\"rect\"");
    // npos is the largest size_t, so without this check a missing photo would count as lying after
    // the page.
    ASSERT_NE(image, std::string::npos);
    EXPECT_LT(svg.find("<rect width=\"100%\""), image);
    EXPECT_LT(image, points);
    EXPECT_LT(pointsEnd, chain);
    // The first circle after the points group is also the last in the document, so exactly one
    // follows the group.
    EXPECT_EQ(svg.find("<circle class=\"taken\"", pointsEnd), svg.rfind("<circle class=\"taken\""));  // the legend's
    EXPECT_LT(chain, rect);
}

TEST(FeaturesPicture, EachLegendSymbolIsDrawnAsTheMarkItNames) {
    const Drawn d = draw(rings(3, 80.0, 25.0), false);
    std::map<std::string, std::string> symbolOf;
    // An entry is a translated group that holds the symbol, followed at once by its text. The lazy
    // match ends the symbol at the first group end that a text follows.
    const std::regex entry("<g transform=\"translate\\(0 [-0-9.]+\\)\">(.*?)</g><text [^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(d.svg.begin(), d.svg.end(), entry); it != std::sregex_iterator(); ++it) {
        // Entries are keyed by their first 12 characters, which frees the test from the rest of
        // the wording. A text shorter than that is its own key, so "chains (3)" and "second axis"
        // must match in full.
        symbolOf[(*it)[2].str().substr(0, 12)] = (*it)[1].str();
    }
    struct Case {
        const char* text;     // how the entry starts
        const char* pattern;  // its symbol
        const char* drawn;    // the mark it stands for, in the picture
    };
    // The pattern is a regular expression and the drawn mark a plain string. That is why the
    // parentheses of url(#arrow) are escaped in one and not in the other.
    for (const Case& c : {Case{"bounding box", "<line class=\"box\" ", "<rect class=\"box\" "},
                          Case{"principal re", "<line class=\"rect\" ", "<polygon class=\"rect\" "},
                          Case{"first axis, ", "<line class=\"axis1\" marker-end=\"url\\(#arrow\\)\" ",
                               "<line class=\"axis1\" marker-end=\"url(#arrow)\" x1"},
                          Case{"second axis", "<line class=\"axis2\" ", "<line class=\"axis2\" x1"},
                          Case{"chains (3)", "<line class=\"chain\" ", "<polyline class=\"chain\" "}}) {
        SCOPED_TRACE(c.text);
        // Without this assertion the lookup by operator[] below would insert an empty symbol for a
        // missing entry.
        ASSERT_EQ(symbolOf.count(c.text), 1u);
        // The anchor asks that the mark is the first thing in the symbol, not just somewhere in
        // it.
        EXPECT_TRUE(std::regex_search(symbolOf[c.text], std::regex("^" + std::string(c.pattern)))) << symbolOf[c.text];
        EXPECT_NE(d.svg.find(c.drawn), std::string::npos);
    }
    // The second axis is dashed and the first is not; the legend's styles are the drawing's.
    EXPECT_NE(d.svg.find(".axis2{fill:none;stroke:#9467bd;stroke-width:2;stroke-dasharray"), std::string::npos);
    // The first axis is searched for with the same rule text up to the dash setting, so this check
    // depends on its colour and width staying as written here.
    EXPECT_EQ(d.svg.find(".axis1{fill:none;stroke:#d62728;stroke-width:2;stroke-dasharray"), std::string::npos);
}

TEST(FeaturesPicture, ManyChainsReadInDistinctColoursWithoutCornerNumbers) {
    // 120 small rings: a thin outline each, in a colour of its own, shared
    // with the ring's line, and no corner numbers.
    const Drawn d = draw(rings(120, 30.0, 8.0), true);
    // The pattern ends with the quote after the colour, so the last eight characters of a match
    // are "#rrggbb" and that quote. The code below relies on this when it cuts out the colour.
    const auto rects = elements(d.svg, "<polygon class=\"chainrect\" style=\"stroke:#[0-9a-f]{6}\"");
    const auto lines = elements(d.svg, "<polyline class=\"chain\" style=\"stroke:#[0-9a-f]{6}\"");
    // Equal counts make it valid to index both lists with k, and as both are in chain order, entry
    // k of each belongs to the same chain.
    ASSERT_EQ(rects.size(), 120u);
    ASSERT_EQ(lines.size(), 120u);
    std::set<std::string> colours;
    for (size_t k = 0; k < rects.size(); ++k) {
        const std::string colour = rects[k].substr(rects[k].size() - 8, 7);
        colours.insert(colour);
        EXPECT_EQ(lines[k].substr(lines[k].size() - 8, 7), colour) << "chain " << k;
        if (k > 0) {
            // Neighbouring chains lie side by side in the grid, where equal colours would be
            // hardest to tell apart.
            EXPECT_NE(colour, rects[k - 1].substr(rects[k - 1].size() - 8, 7)) << "chains " << k - 1 << ", " << k;
        }
    }
    // The limit is below 120, so that a few chains far apart in number may share a colour.
    EXPECT_GE(colours.size(), 100u);
    std::smatch width;
    ASSERT_TRUE(std::regex_search(d.svg, width, std::regex("\\.chainrect\\{fill:none;stroke-width:([0-9.]+)\\}")));
    EXPECT_LE(std::stod(width[1]), 1.0);
    // The corner numbers of a chain carry a style with its colour, while those of the whole set go
    // straight on to x. The attribute after the class is what tells the two kinds apart.
    EXPECT_EQ(elements(d.svg, "<text class=\"corner\" style=").size(), 0u);
    EXPECT_EQ(elements(d.svg, "<text class=\"corner\" x=").size(), 4u);  // the whole set's rectangle

    // A chain large on screen keeps its numbers.
    const Drawn big = draw(rings(2, 400.0, 150.0), true);
    // Two chains with four corners each give eight numbers.
    EXPECT_EQ(elements(big.svg, "<text class=\"corner\" style=").size(), 8u);
}

// Unlike draw, this asks for no per-chain results and no background, and lets a test choose the
// weighting, the angle ticks and the point count above which a density image replaces the single
// marks.
Drawn drawWith(Input input, bool weighted, bool angles, int64_t rasterAbove) {
    Drawn d{std::move(input), {}, {}};
    report::RunOptions options;
    options.weighted = weighted;
    report::run(d.input, options, &d.results);
    Picture picture{d.results.set.get(), &d.input, weighted, &d.results.all, nullptr, nullptr};
    // The first six members are set by position above; these two have to follow by name, before
    // the picture is rendered.
    picture.angles = angles;
    picture.rasterAbove = rasterAbove;
    d.svg = renderSvg(picture);
    return d;
}

// The part of the picture above the legend.
std::string body(const std::string& svg) {
    // The legend repeats the classes of the marks it explains, so counts of marks must leave it
    // out. If the legend's group is not found, the whole text is returned.
    return svg.substr(0, svg.find("<g font-family=\"sans-serif\""));
}

TEST(FeaturesPicture, CoordinatesResolveASixteenthOfAnImagePixel) {
    struct Case {
        double scale;  // picture pixels per image pixel
        int decimals;
    };
    // The expected count is the smallest, but at least one, whose step is no more than 1/16 of an
    // image pixel. At 1.6, one decimal gives 0.1 / 1.6 = 0.0625, just enough; at 1.0 it gives 0.1,
    // so two are needed. At 16 no decimals would do, yet one is kept.
    for (const Case& c : {Case{0.225, 2}, Case{1.0, 2}, Case{1.6, 1}, Case{16.0, 1}, Case{0.0009, 5}, Case{1e-7, 9}}) {
        EXPECT_EQ(coordinateDecimals(c.scale), c.decimals) << c.scale;
        // The small allowance is for the case of 1.6, where the step equals the limit but for
        // rounding.
        EXPECT_LE(std::pow(10.0, -c.decimals) / c.scale, 1.0 / 16 + 1e-12) << c.scale;
    }
    // On a set 4000 pixels wide, x = 1000.0 and 1000.2 are drawn apart.
    Input input;
    // The two ends come first and fix the scale, so the close pair are circles 2 and 3.
    for (double x : {0.0, 4000.0, 1000.0, 1000.2}) input.features.push_back(qmevo_synth_feature{x, 0.0, 0, 1, 1, 1});
    const auto circles =
        elements(drawWith(input, false, false, kRasterAbovePoints).svg, "<circle class=\"taken\" [^>]*>");
    ASSERT_GE(circles.size(), 4u);
    // At a scale of 0.225, for example, the pair is 0.2 * 0.225 = 0.045 apart. With a single
    // decimal both could round to the same place.
    EXPECT_GT(attribute(circles[3], "cx") - attribute(circles[2], "cx"), 0.03);
}

TEST(FeaturesPicture, TheFeaturesThatFixEachSideAreTheQueriesOwn) {
    // A tilted cloud with a left-out feature beyond it, and ties on the left
    // and on the right.
    Input input;
    // The fourth value is the weight. Feature 5, at (-50, 90), has weight 0: it takes part in the
    // unweighted run and is left out of the weighted one.
    input.features = {qmevo_synth_feature{0, 0, 0, 1, 1, 1},   qmevo_synth_feature{10, 5, 0, 1, 1, 1},
                      qmevo_synth_feature{20, 11, 0, 1, 1, 1}, qmevo_synth_feature{4, 4, 0, 1, 1, 1},
                      qmevo_synth_feature{0, 2, 0, 1, 1, 1},   qmevo_synth_feature{-50, 90, 0, 0, 1, 1},
                      qmevo_synth_feature{14, 6, 0, 1, 1, 1},  qmevo_synth_feature{20, 9, 0, 1, 1, 1}};
    for (bool weighted : {false, true}) {
        SCOPED_TRACE(weighted);
        const Drawn d = drawWith(input, weighted, false, kRasterAbovePoints);
        const Extremes e = extremesOf(*d.results.set, weighted, d.results.all);
        if (!weighted) {
            // The sides are in the order least x, greatest x, least y, greatest y. Unweighted,
            // feature 5 is both the leftmost and the one with the greatest y.
            EXPECT_EQ(e.box[0], 5);
            EXPECT_EQ(e.box[3], 5);
        } else {
            // Features 0 and 4 share x = 0, and features 2 and 7 share x = 20. The lower index
            // wins a tie, which keeps the marks the same from run to run.
            EXPECT_EQ(e.box[0], 0);  // x = 0 twice: the first
            EXPECT_EQ(e.box[1], 2);  // x = 20 twice: the first
            EXPECT_EQ(e.box[2], 0);
            EXPECT_EQ(e.box[3], 2);
        }
        // Each rectangle side passes through its feature: the feature's
        // projection is the side's, and every other one lies inside.
        const report::Queries& q = d.results.all;
        double ux = 0, uy = 0;
        // The sine is written first and the cosine second, so the pointers go in as uy, ux. The
        // first axis is (ux, uy) and the second, a quarter turn on, is (-uy, ux).
        qmevo::trig::sincos(q.angle, &uy, &ux);
        const double cp = ux * q.center.x + uy * q.center.y, cq = -uy * q.center.x + ux * q.center.y;
        // The centre's projection plus or minus half a length gives the four sides, in the same
        // order as the entries of e.rect: both ends along the first axis, then both along the
        // second.
        const double sides[4] = {cp - q.xLength / 2, cp + q.xLength / 2, cq - q.yLength / 2, cq + q.yLength / 2};
        for (int k = 0; k < 4; ++k) {
            // A negative index stands for no feature and would become a huge position in the cast
            // below, so the test stops here instead.
            ASSERT_GE(e.rect[k], 0);
            const qmevo_synth_feature& f = input.features[static_cast<size_t>(e.rect[k])];
            // Sides 0 and 1 are measured along the first axis, sides 2 and 3 along the second.
            const double proj = k < 2 ? ux * f.x + uy * f.y : -uy * f.x + ux * f.y;
            EXPECT_NEAR(proj, sides[k], 1e-9) << "side " << k;
        }
        // Drawn over everything else: after the rectangle, a ring each.
        const std::string svg = body(d.svg);
        EXPECT_LT(svg.find("<polygon class=\"rect\""), svg.find("<path class=\"fixcasing\""));
        // The last casing comes before the first ring, so the casing of one mark cannot cover the
        // ring of another.
        EXPECT_LT(svg.rfind("<path class=\"fixcasing\""), svg.find("<path class=\"fix\""));
        // One feature can fix several sides, as feature 0 does for the left and the least y of the
        // weighted box, so the count of rings is given a lower bound and not an exact value.
        EXPECT_GE(elements(svg, "<circle class=\"fix\" ").size(), 2u);
    }
}

TEST(FeaturesPicture, NothingTakingPartDrawsNoResult) {
    Input input;
    // Weight 0 and a negative weight are both left out, so a weighted run has nothing to enclose.
    input.features = {qmevo_synth_feature{1, 2, 0, 0, 1, 1}, qmevo_synth_feature{5, 7, 0, -1, 1, 1}};
    const Drawn d = drawWith(input, true, false, kRasterAbovePoints);
    ASSERT_FALSE(d.results.all.haveRect());
    const std::string svg = body(d.svg);
    // The entry class="fix has no closing quote on purpose: it covers the rings and their casings
    // alike.
    for (const char* drawn : {"class=\"rect\"", "class=\"box\"", "class=\"axis1\"", "class=\"axis2\"",
                              "class=\"corner\"", "class=\"fix", "class=\"taken\""}) {
        EXPECT_EQ(svg.find(drawn), std::string::npos) << drawn;
    }
    // The features themselves are still drawn, as crosses, so the picture shows why there is no
    // result.
    EXPECT_EQ(elements(svg, "<path class=\"left\"").size(), 2u);
    EXPECT_NE(d.svg.find("principal rectangle: none, no features take part"), std::string::npos);
    // No entry of nothing: no chains here, and no "(0)".
    EXPECT_EQ(d.svg.find("(0)"), std::string::npos);
    EXPECT_EQ(d.svg.find("chains"), std::string::npos);
}

TEST(FeaturesPicture, AnglesAsTicksWhenAsked) {
    Input input;
    for (int i = 0; i < 4; ++i) {
        // The angles are 0, 0.5, 1.0 and 1.5 radians, a different one for each feature, so a tick
        // in the wrong order would be found.
        input.features.push_back(qmevo_synth_feature{i * 100.0, i * 50.0, static_cast<float>(i * 0.5), 1, 1, 1});
    }
    // The open-ended search covers the ticks and their casings.
    EXPECT_EQ(drawWith(input, false, false, kRasterAbovePoints).svg.find("class=\"tick"), std::string::npos);
    const Drawn d = drawWith(input, false, true, kRasterAbovePoints);
    std::smatch tick;
    // The ticks share a single path element, which the loop below takes apart into one move and
    // one relative line for each feature.
    ASSERT_TRUE(std::regex_search(d.svg, tick, std::regex("<path class=\"tick\" d=\"([^\"]*)\"")));
    // One tick a feature, from the point along its angle.
    const std::regex step("M[-0-9.]+ [-0-9.]+l([-0-9.]+) ([-0-9.]+)");
    const std::string path = tick[1];
    int k = 0;
    for (auto it = std::sregex_iterator(path.begin(), path.end(), step); it != std::sregex_iterator(); ++it, ++k) {
        const double dx = std::stod((*it)[1]), dy = std::stod((*it)[2]);
        // The line is relative, so its two numbers are the direction itself. The angles stay below
        // pi, so atan2 returns them without a wrap.
        EXPECT_NEAR(std::atan2(dy, dx), k * 0.5, 0.01) << k;
    }
    // This also fails when the step pattern matches nothing and the loop never ran.
    EXPECT_EQ(k, 4);
    EXPECT_NE(d.svg.find("<path class=\"tickcasing\""), std::string::npos);
    EXPECT_NE(d.svg.find("feature angle: a tick"), std::string::npos);
}

TEST(FeaturesPicture, ManyPointsAreOneDensityImage) {
    Input input;
    for (int i = 0; i < 3000; ++i) {
        // The points form a grid of 60 columns and 50 rows. Those with an index divisible by 7
        // have weight 0: 0, 7, up to 2996, which makes 429.
        input.features.push_back(qmevo_synth_feature{i % 60 * 3.0, i / 60 * 2.0, 0, i % 7 == 0 ? 0.0f : 1.0f, 1, 1});
    }
    // The limit is exceeded strictly: 3000 points stay single marks at a limit of 3000 and become
    // an image at 2999.
    const Drawn vectors = drawWith(input, true, true, 3000), image = drawWith(input, true, true, 2999);
    // 3000 - 429 leaves 2571 circles in the picture, and the legend adds one.
    EXPECT_EQ(elements(vectors.svg, "<circle class=\"taken\" ").size(), 3000u - 429u + 1u);  // and the legend's
    EXPECT_EQ(vectors.svg.find("class=\"density\""), std::string::npos);
    EXPECT_EQ(elements(body(image.svg), "<circle class=\"taken\" ").size(), 0u);
    EXPECT_EQ(elements(image.svg, "<image class=\"density\" ").size(), 1u);
    // Ticks were asked for, but the image has no single points to hang them on, so the legend says
    // that they are missing.
    EXPECT_NE(image.svg.find("feature angles not drawn"), std::string::npos);
    // The marks stay: the box and rectangle are fixed by features.
    EXPECT_GE(elements(body(image.svg), "<path class=\"fix\" ").size(), 2u);
}

TEST(FeaturesPicture, DensityImageIsAPng) {
    // The six pixels include transparent and half-transparent ones with colours of their own. An
    // encoder that multiplied by alpha or cleared hidden colours would change them.
    const unsigned char rgba[] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::string png = encodePngRgba(3, 2, rgba);
    // The parts are the signature of 8 bytes, the header chunk of 12 + 13, and at least 12 bytes
    // each for a data chunk and the end chunk.
    ASSERT_GT(png.size(), 8u + 25u + 12u + 12u);
    // The expected text contains zero bytes, so its length is passed; without it the string would
    // end at the first zero.
    EXPECT_EQ(png.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
    // The end chunk has no data, so its checksum never varies and can be compared as fixed bytes.
    EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
    // An image without pixels gives an empty string instead of a PNG.
    EXPECT_EQ(encodePngRgba(0, 2, rgba), "");

    // Its pixels, inflated and unfiltered here: every byte as it was given.
    std::string idat;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so the next one
    // starts 12 + length bytes further on. The walk starts behind the 8-byte signature.
    for (size_t at = 8; at + 12 <= png.size();) {
        // The length has its high byte first. The casts to unsigned char keep a byte of 0x80 or
        // more from being extended with its sign.
        const auto length = static_cast<size_t>(
            static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
            static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
        // The data of several IDAT chunks is one compressed stream, so the pieces are joined
        // before they are inflated.
        if (png.compare(at + 4, 4, "IDAT") == 0) idat += png.substr(at + 8, length);
        at += 12 + length;
    }
    // Each of the two rows is a filter byte followed by 3 pixels of 4 bytes, 13 bytes in all.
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
            // Filter 1 stores the difference to the same channel of the pixel on the left, 4 bytes
            // back; the first pixel has none and counts from 0. The row is restored in place from
            // left to right, so the byte on the left is already final when it is read.
            const unsigned char left = row[0] == 1 && i >= 4 ? row[1 + i - 4] : 0;
            row[1 + i] = static_cast<unsigned char>(row[1 + i] + left);
            EXPECT_EQ(row[1 + i], rgba[j * 12 + i]) << "row " << j << ", byte " << i;
        }
    }
    // The skip comes this late so that the checks above run in every build. What follows asks the
    // decoder for a second, independent reading.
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
    // The width of 3 in the style is part of the pattern and separates the lines of the key from
    // the chains in the picture, which have the same class.
    const std::regex key(
        "<line class=\"chain\" style=\"stroke:(#[0-9a-f]{6});stroke-width:3\" x1=\"[-0-9.]+\" "
        "y1=\"0\" x2=\"[-0-9.]+\" y2=\"0\"/><text [^>]*>([0-9]+)</text>");
    for (auto it = std::sregex_iterator(d.svg.begin(), d.svg.end(), key); it != std::sregex_iterator(); ++it) {
        colourOf[(*it)[2]] = (*it)[1];
    }
    // The map has one entry for each number, so its size shows that the key's numbers are all
    // different. With 30 chains and 6 named as the others, the key holds 24.
    ASSERT_EQ(colourOf.size(), static_cast<size_t>(kLegendChains));
    const auto rects = elements(d.svg, "<polygon class=\"chainrect\" style=\"stroke:#[0-9a-f]{6}\"");
    ASSERT_EQ(rects.size(), 30u);
    for (int k = 0; k < kLegendChains; ++k) {
        // Chain numbers start at 0 and the rectangles are drawn in chain order, so rectangle k
        // must have the colour of number k.
        EXPECT_EQ(rects[static_cast<size_t>(k)].substr(rects[static_cast<size_t>(k)].size() - 8, 7),
                  colourOf[std::to_string(k)])
            << k;
    }
    EXPECT_NE(d.svg.find("the other 6 chains: by the numbers in the picture"), std::string::npos);
    // Rings 60 px apart in the picture's units leave room for every number,
    // each in its chain's colour.
    const auto numbers = elements(d.svg, "<text class=\"chainno\" style=\"fill:#[0-9a-f]{6}\"[^>]*>[0-9]+<");
    ASSERT_EQ(numbers.size(), 30u);
    // Five characters after the start of "fill:" the colour begins, and it is seven characters
    // long with its "#".
    EXPECT_EQ(numbers[7].substr(numbers[7].find("fill:") + 5, 7), colourOf["7"]);
}

// The density image of a picture, decoded: its place in the picture and its
// pixels, so that a test can say what a point or a chain became.
struct DensityImage {
    double x = 0, y = 0;  // picture coordinates of pixel (0, 0)'s corner
    int width = 0, height = 0;
    // Four bytes a pixel, row after row, with the PNG's filter bytes already removed.
    std::vector<unsigned char> rgba;
    // There is no check of the range: i must be below the width and j below the height.
    const unsigned char* at(int i, int j) const {
        return &rgba[(static_cast<size_t>(j) * static_cast<size_t>(width) + static_cast<size_t>(i)) * 4];
    }
    // The pixel under picture point (px, py).
    const unsigned char* under(double px, double py) const {
        // The image is laid down with one of its pixels to one picture unit, so the offset from
        // its corner needs no scaling. With x = 40, a point at 42.7 falls into column 2.
        return at(static_cast<int>(std::floor(px - x)), static_cast<int>(std::floor(py - y)));
    }
};

// Collects 6 bits a character and writes a byte as soon as 8 are there. For "TWE=" the counts go
// 6, 12 (writes M, 4 left), 10 (writes a, 2 left), and "=" ends it with the spare bits dropped.
std::string unbase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int have = 0;
    for (const char ch : text) {
        if (ch == '=') break;
        bits = bits << 6 | static_cast<uint32_t>(alphabet.find(ch));
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += static_cast<char>((bits >> have) & 0xFF);
        }
    }
    return out;
}

// Decodes what encodePngRgba writes: 8-bit RGBA, rows behind filter 0 or 1.
DensityImage densityImageOf(const std::string& svg) {
    DensityImage d;
    std::smatch m;
    if (!std::regex_search(svg, m,
                           std::regex("<image class=\"density\" x=\"([-0-9.]+)\" y=\"([-0-9.]+)\" width=\"([0-9]+)\" "
                                      "height=\"([0-9]+)\" [^>]*href=\"data:image/png;base64,([^\"]*)\""))) {
        ADD_FAILURE() << "no density image";
        // The empty image has width 0, and the callers assert a width above 0 before they read a
        // pixel.
        return d;
    }
    // The order of the groups follows the order of the attributes in the pattern, so the element
    // must be written with x, y, width and height in that order.
    d.x = std::stod(m[1]), d.y = std::stod(m[2]), d.width = std::stoi(m[3]), d.height = std::stoi(m[4]);
    const std::string png = unbase64(m[5]);
    std::string idat;
    for (size_t at = 8; at + 12 <= png.size();) {
        const auto length = static_cast<size_t>(
            static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
            static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
        if (png.compare(at + 4, 4, "IDAT") == 0) idat += png.substr(at + 8, length);
        at += 12 + length;
    }
    const size_t row = static_cast<size_t>(d.width) * 4;
    std::vector<unsigned char> raw((row + 1) * static_cast<size_t>(d.height));
    uLongf rawSize = static_cast<uLongf>(raw.size());
    // These are expectations because the fatal ASSERT macros return without a value, which a
    // function with a result does not allow.
    EXPECT_EQ(
        uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size())),
        Z_OK);
    EXPECT_EQ(rawSize, raw.size());
    d.rgba.resize(row * static_cast<size_t>(d.height));
    for (size_t j = 0; j < static_cast<size_t>(d.height); ++j) {
        const unsigned char* src = &raw[j * (row + 1)];
        unsigned char* dst = &d.rgba[j * row];
        EXPECT_TRUE(src[0] == 0 || src[0] == 1) << "filter " << int(src[0]);
        for (size_t i = 0; i < row; ++i) {
            // Reads the byte on the left from the output, where it is already restored, and not
            // from the filtered source.
            dst[i] = static_cast<unsigned char>(src[1 + i] + (src[0] == 1 && i >= 4 ? dst[i - 4] : 0));
        }
    }
    return d;
}

// Where the picture puts image point (x, y), from its bounding box outline.
struct Placement {
    // minX and minY are the corner of the bounding box in image coordinates, boxX and boxY the
    // same corner in the picture.
    double minX, minY, scale, boxX, boxY;
    double px(double x) const { return boxX + (x - minX) * scale; }
    double py(double y) const { return boxY + (y - minY) * scale; }
};

Placement placementOf(const Drawn& d) {
    const std::vector<std::string> box = elements(body(d.svg), "<rect class=\"box\" [^>]*>");
    EXPECT_EQ(box.size(), 1u);
    const report::Queries& q = d.results.all;
    // The expectation above has already failed by now. An identity placement keeps the code below
    // from reading an element that does not exist.
    if (box.empty()) return {0, 0, 1, 0, 0};
    // The scale comes from the width alone, so the box must have one, while its height may be 0,
    // as it is for features on one horizontal line.
    return {q.boxExact.x, q.boxExact.y, attribute(box[0], "width") / q.boxExact.width, attribute(box[0], "x"),
            attribute(box[0], "y")};
}

TEST(FeaturesPicture, DensityImageDotsGrowOpaqueWithTheirCountAndGreyWhereLeftOutFeaturesAreMost) {
    // On one line, apart: lone points, stacks of 2 to 100 points, and mixes
    // of features taking part and left out.
    struct Spot {
        double x;
        int taking, leftOut;
    };
    // The spots are at least 100 image pixels apart, so their dots cannot run into one another.
    // Each lists its x, the features taking part and those left out.
    const std::vector<Spot> spots = {{0, 1, 0},     {100, 1, 0}, {200, 2, 0}, {300, 8, 0}, {400, 64, 0},
                                     {500, 100, 0}, {600, 1, 3}, {700, 1, 1}, {900, 1, 0}};
    Input input;
    for (const Spot& spot : spots) {
        for (int i = 0; i < spot.taking + spot.leftOut; ++i) {
            // The first features of a spot get weight 1 and the rest weight 0, all at the same
            // place.
            input.features.push_back(qmevo_synth_feature{spot.x, 0.0, 0, i < spot.taking ? 1.0f : 0.0f, 1, 1});
        }
    }
    // A limit of 1 forces the density image, and the weighted run is what makes weight 0 count as
    // left out.
    const Drawn d = drawWith(input, true, false, 1);
    const DensityImage image = densityImageOf(d.svg);
    ASSERT_GT(image.width, 0);
    const Placement at = placementOf(d);
    // The alpha is returned as an int, so that a failure prints a number and not a character.
    const auto alpha = [&](double x) { return int(image.under(at.px(x), at.py(0))[3]); };
    const auto grey = [&](double x) {
        const unsigned char* p = image.under(at.px(x), at.py(0));
        return p[0] == p[1] && p[1] == p[2];
    };
    // A lone point is a dot at 55 %, full from 64 points on.
    EXPECT_NEAR(alpha(100) / 255.0, 0.55, 0.01);
    EXPECT_EQ(alpha(0), alpha(100));
    EXPECT_LT(alpha(100), alpha(200));
    EXPECT_LT(alpha(200), alpha(300));
    EXPECT_LT(alpha(300), alpha(400));
    EXPECT_EQ(alpha(400), 255);
    // A hundred points give the same 255 as 64, so the opacity stops at full and does not wrap
    // around.
    EXPECT_EQ(alpha(500), 255);
    // The spot at 700 has one feature of each kind. A tie stays green, and grey needs more left
    // out than taking part.
    for (const double x : {0.0, 100.0, 200.0, 500.0, 700.0}) EXPECT_FALSE(grey(x)) << x;  // green
    EXPECT_TRUE(grey(600));                                                               // three of the four left out
    // The spot at 600 has one feature taking part and three left out, and its opacity follows all
    // four.
    EXPECT_GT(alpha(600), alpha(200));  // four points: between two and eight
    EXPECT_LT(alpha(600), alpha(300));

    // Each dot is 3 x 3 pixels in a white ring one pixel wide.
    const int ci = static_cast<int>(std::floor(at.px(100) - image.x)),
              cj = static_cast<int>(std::floor(at.py(0) - image.y));
    for (int dj = -3; dj <= 3; ++dj) {
        for (int di = -3; di <= 3; ++di) {
            SCOPED_TRACE(testing::Message() << di << ", " << dj);
            const unsigned char* p = image.at(ci + di, cj + dj);
            // The larger of the two distances numbers the square rings around the centre: 0 and 1
            // are the 3 x 3 dot, 2 the white ring, 3 the surroundings.
            const int ring = std::max(std::abs(di), std::abs(dj));
            if (ring <= 1) {
                EXPECT_EQ(int(p[3]), alpha(100));
                EXPECT_FALSE(p[0] == p[1] && p[1] == p[2]);
            } else if (ring == 2) {
                // The AND of the three channels is 0xFF just when each of them is.
                EXPECT_EQ(p[0] & p[1] & p[2], 0xFF);
                EXPECT_GT(int(p[3]), 0);
            } else {
                // Beyond the ring the image is fully transparent, so whatever lies under it stays
                // visible.
                EXPECT_EQ(int(p[3]), 0);
            }
        }
    }
}

TEST(FeaturesPicture, ManyChainsAreDrawnIntoTheDensityImageWithoutGaps) {
    // 501 chains: an open line from the first feature, a closed triangle,
    // a slanted line of a fractional length, and single-feature chains.
    Input input;
    input.features = {qmevo_synth_feature{0, 0, 0, 1, 1, 1},        qmevo_synth_feature{900, 0, 0, 1, 1, 1},
                      qmevo_synth_feature{100, 100, 0, 1, 1, 1},    qmevo_synth_feature{300, 100, 0, 1, 1, 1},
                      qmevo_synth_feature{100, 300, 0, 1, 1, 1},    qmevo_synth_feature{400, 150, 0, 1, 1, 1},
                      qmevo_synth_feature{600.6, 283.3, 0, 1, 1, 1}};
    // A chain is its first feature, its length and whether it is closed. The added chains have one
    // feature each, the last one, so they raise the count to 501 without adding a line to look
    // for.
    input.chains = {qmevo_synth_chain{0, 2, 0}, qmevo_synth_chain{2, 3, 1}, qmevo_synth_chain{5, 2, 0}};
    while (input.chains.size() < 501) input.chains.push_back(qmevo_synth_chain{6, 1, 0});
    const Drawn d = drawWith(input, false, false, 1);
    // With the chains inside the image, none may be left as an element of its own.
    EXPECT_EQ(elements(d.svg, "<polyline ").size(), 0u);
    EXPECT_NE(d.svg.find("chains (501)</text>"), std::string::npos);
    const DensityImage image = densityImageOf(d.svg);
    ASSERT_GT(image.width, 0);
    const Placement at = placementOf(d);
    const auto chainAt = [&](double px, double py) {
        const unsigned char* p = image.under(px, py);
        // The exact colour at full opacity is asked for, so a pixel blended with a dot does not
        // pass as part of a chain.
        return p[0] == 0x00 && p[1] == 0xa6 && p[2] == 0xc8 && p[3] == 0xFF;
    };
    struct Segment {
        const char* what;
        double xa, ya, xb, yb;
    };
    // The closing side, from the triangle's last feature back to its first, exists just because of
    // the closed flag.
    for (const Segment& s :
         {Segment{"the first chain", 0, 0, 900, 0}, Segment{"the triangle's first side", 100, 100, 300, 100},
          Segment{"the triangle's closing side", 100, 300, 100, 100},
          Segment{"the slanted line", 400, 150, 600.6, 283.3}}) {
        SCOPED_TRACE(s.what);
        const double xa = at.px(s.xa), ya = at.py(s.ya), xb = at.px(s.xb), yb = at.py(s.yb);
        // The ends are features with dots of their own. Finding the chain's colour there shows
        // that the chains are painted over the dots.
        EXPECT_TRUE(chainAt(xa, ya)) << "its start";
        EXPECT_TRUE(chainAt(xb, yb)) << "its end";
        // Every pixel column (row, for a steep segment) that the segment
        // crosses holds a pixel of the line, at the segment or next to it:
        // no gap.
        const bool alongX = std::fabs(xb - xa) >= std::fabs(yb - ya);
        // The names are swapped for a steep segment, so that a always runs along the longer
        // direction and b across it. The loop then needs no second version.
        const double a0 = alongX ? xa : ya, a1 = alongX ? xb : yb, b0 = alongX ? ya : xa, b1 = alongX ? yb : xb;
        const double origin = alongX ? image.x : image.y, across = alongX ? image.y : image.x;
        int gaps = 0;
        for (int c = static_cast<int>(std::floor(std::min(a0, a1) - origin));
             c <= static_cast<int>(std::floor(std::max(a0, a1) - origin)); ++c) {
            // The centre of the first or last column can lie beyond the end of the segment, so the
            // position is held between 0 and 1. For a start at 10.7, column 10 has its centre at
            // 10.5 and would give a value below 0.
            const double t = std::clamp((c + 0.5 + origin - a0) / (a1 - a0), 0.0, 1.0);
            const int r = static_cast<int>(std::floor(b0 + (b1 - b0) * t - across));
            bool found = false;
            // One pixel to either side is allowed, since the drawing may round a position
            // differently than this test does.
            for (int dr = -1; dr <= 1 && !found; ++dr) {
                // The first argument is the column, so the two indices change places for a steep
                // segment.
                const unsigned char* p = alongX ? image.at(c, r + dr) : image.at(r + dr, c);
                found = p[0] == 0x00 && p[1] == 0xa6 && p[2] == 0xc8 && p[3] == 0xFF;
            }
            gaps += found ? 0 : 1;
        }
        EXPECT_EQ(gaps, 0);
    }
}

TEST(FeaturesPicture, LeftOutFeaturesAreNamedInTheLegendOnlyWhenWeighted) {
    Input input;
    // Every fourth of the 40 features has weight 0, so 30 take part in a weighted run.
    for (int i = 0; i < 40; ++i) {
        input.features.push_back(qmevo_synth_feature{i * 10.0, (i % 5) * 30.0, 0, i % 4 == 0 ? 0.0f : 1.0f, 1, 1});
    }
    struct Case {
        bool weighted;
        int64_t rasterAbove;
        const char* entry;  // the legend's entry for left-out features, or null
        const char* symbol;
    };
    // The cases pair both weightings with both ways of drawing. Single marks are explained by a
    // cross and the image by a grey line; unweighted, neither entry may appear.
    for (const Case& c : {Case{true, kRasterAbovePoints, "feature left out (weight 0 or below)",
                               "<path class=\"left\" stroke-width=\"1.5\" d=\"M2 -4l8 8m0 -8l-8 8\"/>"},
                          Case{true, 1, "grey where features left out (weight 0 or below) are most",
                               "<path class=\"left\" stroke-width=\"3\" stroke=\"#9a9a9a\" d=\"M2 0h10\"/>"},
                          Case{false, kRasterAbovePoints, nullptr, nullptr}, Case{false, 1, nullptr, nullptr}}) {
        SCOPED_TRACE(testing::Message() << (c.weighted ? "weighted" : "all") << ", raster above " << c.rasterAbove);
        const Drawn d = drawWith(input, c.weighted, false, c.rasterAbove);
        // Unweighted, the weights are ignored and the features with weight 0 count as taking part
        // too.
        const std::string taking = c.weighted ? "feature taking part (30 of 40)" : "feature taking part (40 of 40)";
        EXPECT_NE(d.svg.find(taking), std::string::npos);
        if (c.entry == nullptr) {
            EXPECT_EQ(d.svg.find("left out"), std::string::npos);
            continue;
        }
        // One entry: its symbol, then its words.
        const size_t symbol = d.svg.find(std::string(c.symbol) + "</g><text ");
        ASSERT_NE(symbol, std::string::npos);
        // The entry must start at the first text end after the symbol, less the entry's length and
        // one for the ">". Both positions agree just when the words belong to this symbol and not
        // to a later entry.
        EXPECT_EQ(d.svg.find(">" + std::string(c.entry) + "</text>", symbol),
                  d.svg.find("</text>", symbol) - std::strlen(c.entry) - 1);
        // The crosses, drawn one element each: both strokes through the point.
        for (const std::string& cross : elements(body(d.svg), "<path class=\"left\" [^>]*>")) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(cross, m,
                                          std::regex("d=\"M([-0-9.]+) ([-0-9.]+)l([-0-9.]+) ([-0-9.]+)m0 "
                                                     "([-0-9.]+)l([-0-9.]+) ([-0-9.]+)\"")))
                << cross;
            const double x0 = std::stod(m[1]), y0 = std::stod(m[2]), dx1 = std::stod(m[3]), dy1 = std::stod(m[4]);
            const double my = std::stod(m[5]), dx2 = std::stod(m[6]), dy2 = std::stod(m[7]);
            // The second stroke starts where the first one ended, moved straight up or down by my.
            // In the legend's "M2 -4l8 8m0 -8l-8 8" the strokes run from (2, -4) to (10, 4) and
            // from (10, -4) to (2, 4), both centred on (6, 0).
            const double x1 = x0 + dx1, y1 = y0 + dy1, x2 = x1, y2 = y1 + my;
            // The offsets are rounded one by one before they are written, so their sums can differ
            // a little from the exact centre.
            EXPECT_NEAR((x0 + x1) / 2, (x2 + x2 + dx2) / 2, 0.02) << cross;  // the same centre
            EXPECT_NEAR((y0 + y1) / 2, (y2 + y2 + dy2) / 2, 0.02) << cross;
            EXPECT_NEAR(std::fabs(dx1), std::fabs(dy1), 0.01) << cross;  // diagonals of one square
            EXPECT_NEAR(std::fabs(dx2), std::fabs(dx1), 0.01) << cross;
            EXPECT_NEAR(std::fabs(dy2), std::fabs(dy1), 0.01) << cross;
        }
    }
}

TEST(FeaturesPicture, AboveTwoHundredThousandPointsEveryKthIsDrawn) {
    struct Case {
        // The step is n / 200000 rounded up: 400000 still gives 2, and 400001 gives 3.
        int64_t n, step;
        const char* entry;  // the legend's, or null when every point is drawn
    };
    for (const Case& c :
         {Case{200000, 1, nullptr}, Case{200001, 2, "every 2nd of 200001 points drawn"},
          Case{400000, 2, "every 2nd of 400000 points drawn"}, Case{400001, 3, "every 3rd of 400001 points drawn"},
          Case{2400001, 13, "every 13th of 2400001 points drawn"}}) {
        SCOPED_TRACE(c.n);
        Input input;
        input.features.resize(static_cast<size_t>(c.n));
        for (int64_t i = 0; i < c.n; ++i) {
            input.features[static_cast<size_t>(i)] =
                qmevo_synth_feature{double(i % 2000), double(i / 2000), 0, 1, 1, 1};
        }
        // The largest limit keeps the density image away, so that the thinning of single marks can
        // be seen at all. The input is moved because it can hold millions of features.
        const Drawn d = drawWith(std::move(input), false, false, INT64_MAX);
        const std::string svg = body(d.svg);
        size_t circles = 0;
        // A plain search is used here, not the regex helper, because the text holds up to 200000
        // circles.
        for (size_t at = svg.find("<circle class=\"taken\""); at != std::string::npos;
             at = svg.find("<circle class=\"taken\"", at + 1)) {
            ++circles;
        }
        // Points 0, step, 2 * step and so on are drawn, which makes n / step rounded up: 100001
        // for 200001 points at a step of 2.
        EXPECT_EQ(circles, static_cast<size_t>((c.n + c.step - 1) / c.step));
        if (c.entry == nullptr) {
            EXPECT_EQ(d.svg.find(" points drawn<"), std::string::npos);
        } else {
            EXPECT_NE(d.svg.find(std::string(">") + c.entry + "</text>"), std::string::npos);
        }
    }
}

TEST(FeaturesPicture, AboveTwentyThousandFinitePointsByDefaultTheyAreADensityImage) {
    struct Case {
        int finite, nonFinite;
        bool image;
    };
    // The last case has 20003 features, but 20000 finite ones, so it must not become an image.
    for (const Case& c : {Case{20000, 0, false}, Case{20001, 0, true}, Case{20000, 3, false}}) {
        SCOPED_TRACE(testing::Message() << c.finite << " finite, " << c.nonFinite << " not");
        Input input;
        for (int i = 0; i < c.finite; ++i)
            input.features.push_back(qmevo_synth_feature{double(i % 200), double(i / 200), 0, 1, 1, 1});
        for (int i = 0; i < c.nonFinite; ++i) input.features.push_back(qmevo_synth_feature{NAN, 1.0, 0, 1, 1, 1});
        // The picture is built here and not by drawWith, which would set rasterAbove; this test is
        // about the default.
        Drawn d{std::move(input), {}, {}};
        report::run(d.input, report::RunOptions{}, &d.results);
        d.svg = renderSvg(Picture{d.results.set.get(), &d.input, false, &d.results.all, nullptr, nullptr});
        EXPECT_EQ(elements(d.svg, "<image class=\"density\" ").size(), c.image ? 1u : 0u);
        // The features with a NaN coordinate get no circle, so the count equals that of the finite
        // ones.
        EXPECT_EQ(elements(body(d.svg), "<circle class=\"taken\" ").size(), c.image ? 0u : size_t(c.finite));
    }
}

// Density is the mean count of drawn points in the occupied 8-pixel cells of
// the picture. Both sets span 900 image pixels, drawn at one picture pixel
// each, 40 pixels (five cells) in.
TEST(FeaturesPicture, DotsFollowTheMeanCountInTheOccupiedEightPixelCells) {
    Input alone, pairs;
    // The points are 8 pixels apart, so each falls into a cell of its own: 113 points in 113 cells
    // with the one at 900.
    for (int k = 0; k < 112; ++k) alone.features.push_back(qmevo_synth_feature{8.0 * k, 0, 0, 1, 1, 1});
    alone.features.push_back(qmevo_synth_feature{900, 0, 0, 1, 1, 1});
    for (int k = 0; k <= 56; ++k) {
        // The last pair is at 899 and 900, not at 896 and 897, so that this set also ends at 900
        // and is drawn at the same scale. That gives 114 points in 57 cells, a mean of 2.
        const double x = k < 56 ? 16.0 * k : 899.0;  // one pixel apart, in one cell
        pairs.features.push_back(qmevo_synth_feature{x, 0, 0, 1, 1, 1});
        pairs.features.push_back(qmevo_synth_feature{x + 1, 0, 0, 1, 1, 1});
    }
    struct Case {
        const char* what;
        const Input* input;
        const char* radius;
        const char* opacity;
        const char* legend;
    };
    // The values are compared as text, which also fixes the rounding: a radius of 2.26 is written
    // with two decimals on the dots and as 2.3 in the legend.
    for (const Case& c : {Case{"one a cell", &alone, "2.50", "0.90", "dots of 2.5 px at 90%"},
                          Case{"two a cell", &pairs, "2.26", "0.71", "dots of 2.3 px at 71%"}}) {
        SCOPED_TRACE(c.what);
        const Drawn d = drawWith(*c.input, false, false, kRasterAbovePoints);
        const auto group = elements(d.svg, "<g class=\"points\"[^>]*>");
        ASSERT_EQ(group.size(), 1u);
        EXPECT_NE(group[0].find(std::string("fill-opacity=\"") + c.opacity + "\""), std::string::npos) << group[0];
        const auto circles = elements(body(d.svg), "<circle class=\"taken\" [^>]*>");
        ASSERT_FALSE(circles.empty());
        EXPECT_NE(circles[0].find(std::string("r=\"") + c.radius + "\""), std::string::npos) << circles[0];
        EXPECT_NE(d.svg.find(c.legend), std::string::npos);
    }
}

TEST(FeaturesPicture, ChainCornersAreNumberedFromAShorterSideOfOneHundredPixels) {
    // Drawn at one picture pixel an image pixel: two chains' rectangles, the
    // shorter sides 100.5 and 99.5 pixels, mirror images about y = 50 as the
    // whole set is, so that every rectangle lies along the axes.
    Input input;
    for (const double h : {0.0, 0.5}) {
        // For h = 0 the rectangle runs from -0.25 to 100.25 and is 100.5 high; for h = 0.5 it runs
        // from 0.25 to 99.75 and is 99.5 high. Both are 200 wide, so the height is the shorter
        // side.
        const double x0 = h == 0.0 ? 0.0 : 300.0, top = -0.25 + h, bottom = 100.25 - h;
        input.chains.push_back(qmevo_synth_chain{static_cast<int32_t>(input.features.size()), 4, 1});
        for (const auto& [x, y] : {std::pair{x0, top}, {x0 + 200, top}, {x0 + 200, bottom}, {x0, bottom}}) {
            input.features.push_back(qmevo_synth_feature{x, y, 0, 1, 1, 1});
        }
    }
    // These two features belong to no chain. They widen the set to 900 image pixels, which brings
    // the scale to 1, and they keep it symmetric about y = 50.
    input.features.push_back(qmevo_synth_feature{900, -0.25, 0, 1, 1, 1});
    input.features.push_back(qmevo_synth_feature{900, 100.25, 0, 1, 1, 1});
    const Drawn d = draw(input, true);
    ASSERT_EQ(d.results.perChain.size(), 2u);
    EXPECT_NEAR(std::min(d.results.perChain[0].xLength, d.results.perChain[0].yLength), 100.5, 1e-9);
    EXPECT_NEAR(std::min(d.results.perChain[1].xLength, d.results.perChain[1].yLength), 99.5, 1e-9);
    const Placement at = placementOf(d);
    // The limit is measured in picture pixels, so the side lengths above mean something just at a
    // scale of 1.
    ASSERT_NEAR(at.scale, 1.0, 1e-6);
    const auto numbers = elements(d.svg, "<text class=\"corner\" style=\"fill:#[0-9a-f]{6}\"[^>]*>[1-4]<");
    ASSERT_EQ(numbers.size(), 4u);  // the first chain's alone
    // The first rectangle ends at x = 200 and the second begins at 300, so a number left of 250
    // belongs to the first.
    for (const std::string& e : numbers) EXPECT_LT(attribute(e, "x"), at.px(250.0)) << e;
}

TEST(FeaturesPicture, Base64OfEveryTailLength) {
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("M"), "TQ==");
    EXPECT_EQ(base64("Ma"), "TWE=");
    EXPECT_EQ(base64("Man"), "TWFu");
    // A byte of 0xFF must be read as unsigned, and the zero byte must not end the text, hence the
    // explicit length.
    EXPECT_EQ(base64(std::string("\xff\x00\x10", 3)), "/wAQ");
}

}  // namespace

namespace {

// Each chain's results are those of a set built from that chain's features
// alone, field for field.
TEST(FeaturesRun, PerChainResultsEqualSeparateSetsOfEachChain) {
    // A fixed seed gives the same points on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 500.0);
    Input input;
    for (int i = 0; i < 60; ++i) {
        input.features.push_back(qmevo_synth_feature{u(rng), u(rng), 0.5f, (i % 3 == 0) ? 0.0f : 1.0f, 1.0f, 1});
    }
    // The chains cover a long one, a single closed feature, another long one and an empty one
    // whose start lies inside the first chain.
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
            // For the empty chain both ends of the range are the same, and the separate set has no
            // features.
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
            // The bytes are compared, not the values. Two equal NaNs then count as the same, while
            // 0.0 and -0.0 do not.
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
        // Three points on a slanted line make an open chain; the next chain starts 10 image pixels
        // further right.
        for (int i = 0; i < 3; ++i) input.features.push_back(qmevo_synth_feature{10.0 * k + i, 2.0 * i, 0, 1, 1, 0});
        input.chains.push_back(qmevo_synth_chain{3 * k, 3, 0});
    }
    const Drawn d = draw(input, true);
    std::set<std::string> seen;
    // This pattern stops before the closing quote, so the last six characters of a match are the
    // hexadecimal digits.
    for (const std::string& e : elements(d.svg, "<polyline class=\"chain\" style=\"stroke:#[0-9a-f]{6}")) {
        const std::string hex = e.substr(e.size() - 6);
        int channel[3];
        for (int c = 0; c < 3; ++c) channel[c] = std::stoi(hex.substr(2 * static_cast<size_t>(c), 2), nullptr, 16);
        // Grey has equal channels, so the distance between the largest and the smallest measures
        // how far a colour is from grey.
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
    // Both zeros, a negative value and NaN go through the conversion, since these are the values
    // for which a different order or grouping of the work is most likely to show.
    const float magnitudes[] = {0.0f, -0.0f, 1.5f, -2.0f, NAN};
    // The first count is not a multiple of 65536, which leaves a remainder of 17 features; the
    // second checks the empty input.
    for (const size_t n : {size_t{3} * 65536 + 17, size_t{0}}) {
        SCOPED_TRACE(n);
        Input input;
        for (size_t i = 0; i < n; ++i) {
            input.features.push_back(qmevo_synth_feature{u(rng), i % 7 == 0 ? -0.0 : u(rng), static_cast<float>(u(rng)),
                                                         1.0f, magnitudes[i % 5], static_cast<int32_t>(i % 3) - 1});
        }
        // Chains of length 0 are valid even without features, so the same two can be used for both
        // counts.
        input.chains = {qmevo_synth_chain{0, 0, 1}, qmevo_synth_chain{0, 0, 0}};
        report::Results results[2];
        // Without keeping the featurelets the results go to index 0, with keeping them to index 1.
        for (const bool keep : {false, true}) {
            report::RunOptions options;
            options.keepFeaturelets = keep;
            options.transform = qmevo::Transform{0.75, 0.3, 5.0, -7.0};
            ASSERT_TRUE(report::run(input, options, &results[keep ? 1 : 0]));
        }
        const report::Results& sliced = results[0];
        const report::Results& whole = results[1];
        // The set of converted featurelets exists just in the run that was asked to keep it.
        EXPECT_EQ(sliced.chainSet, nullptr);
        ASSERT_NE(whole.chainSet, nullptr);
        EXPECT_EQ(sliced.convertStatus, whole.convertStatus);
        EXPECT_EQ(sliced.numFeaturelets, static_cast<int64_t>(n));
        EXPECT_EQ(sliced.numFeaturelets, whole.numFeaturelets);
        EXPECT_EQ(sliced.numChains, 2);
        EXPECT_EQ(whole.numChains, 2);
        EXPECT_EQ(std::memcmp(sliced.flagCounts, whole.flagCounts, sizeof sliced.flagCounts), 0);
        // A comparison of bytes is what makes this bit for bit: it tells -0.0 from 0.0 and accepts
        // a NaN that equals itself.
        EXPECT_EQ(std::memcmp(&sliced.clientBox, &whole.clientBox, sizeof sliced.clientBox), 0);
        EXPECT_EQ(std::memcmp(&sliced.first, &whole.first, sizeof sliced.first), 0);
        double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
        for (const qfeat_featurelet& g : whole.chainSet->featurelets()) {
            // std::fmin and std::fmax return the other operand when one is NaN, so a NaN
            // coordinate would not spoil the box. The infinities they start from give way to the
            // first number.
            minX = std::fmin(minX, g.x);
            maxX = std::fmax(maxX, g.x);
            minY = std::fmin(minY, g.y);
            maxY = std::fmax(maxY, g.y);
        }
        // Without features the limits are still infinite and make no box to compare with; the two
        // runs have been compared with each other above.
        if (n > 0) {
            const qstd_rectD box{minX, minY, maxX - minX, maxY - minY};
            EXPECT_EQ(std::memcmp(&sliced.clientBox, &box, sizeof box), 0);
        }
    }
}

}  // namespace
