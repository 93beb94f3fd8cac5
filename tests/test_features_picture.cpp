// The tool's picture: where a background image lies under the points, and the
// image decoding and embedding behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>

#include "features_image.hpp"
#include "features_run.hpp"
#include "features_svg.hpp"

namespace {

using namespace qmevo::tool;

// Checks the picture tool from image bytes to finished SVG, and the per-chain results of a run.
// The drawing test loads an image, runs two features, renders them and reads the numbers back out
// of the SVG text with regular expressions, so it depends on how elements and attributes are
// written there. Image decoding and base64 are also tested alone. The last test compares results
// within one run against separate runs over the same features.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes the number from name="..." within one element. The blank before the name keeps "x" from
// matching the end of a longer name such as "cx". A missing attribute is recorded as a failure and
// read as 0.0, so the caller carries on. Exponent forms do not match the pattern.
double attribute(const std::string& element, const std::string& name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(element, m, std::regex(" " + name + "=\"([-0-9.]+)\""))) << name << " in " << element;
    return m.empty() ? 0.0 : std::stod(m[1]);
}

TEST(FeaturesPicture, PixelCentresLieOnWholeImageCoordinates) {
#if !defined(QMEVO_TOOL_HAVE_STB)
    GTEST_SKIP() << "built without stb_image (libstb-dev): the tool has no image decoder";
#endif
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
    RunOptions options;
    Results results;
    ASSERT_TRUE(run(input, options, &results));
    // Picture holds plain pointers to the input, results and background, so all of them must
    // outlive this call.
    const std::string svg = renderSvg(Picture{results.set.get(), &input, false, &results.all, nullptr, &b});

    std::smatch image;
    ASSERT_TRUE(std::regex_search(svg, image, std::regex("<image [^>]*>")));
    const double x = attribute(image.str(), "x"), y = attribute(image.str(), "y");
    // The image is 3 pixels wide, so a third of its drawn width is one pixel. The height check
    // then shows that pixels are drawn square.
    const double pixel = attribute(image.str(), "width") / 3.0;
    EXPECT_NEAR(attribute(image.str(), "height"), 2.0 * pixel, 1e-3);
    // The original file bytes are embedded, not a re-encoded copy of the decoded image.
    EXPECT_NE(image.str().find("href=\"data:image/png;base64," + base64(b.bytes) + "\""), std::string::npos);

    // The radius picks out the circles that stand for features. They are expected in input order.
    const std::regex circle("<circle cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\" r=\"2.5\"");
    auto it = std::sregex_iterator(svg.begin(), svg.end(), circle);
    ASSERT_NE(it, std::sregex_iterator());
    // Coordinate 0 is the centre of the first pixel, not its edge, so the image starts half a
    // pixel before it. If a pixel were 100 units wide, the features would lie 50 and 250 units
    // from the left edge.
    EXPECT_NEAR(std::stod((*it)[1]), x + 0.5 * pixel, 0.1);  // the centre of pixel (0, 0)
    EXPECT_NEAR(std::stod((*it)[2]), y + 0.5 * pixel, 0.1);
    ++it;
    ASSERT_NE(it, std::sregex_iterator());
    EXPECT_NEAR(std::stod((*it)[1]), x + 2.5 * pixel, 0.1);  // the centre of pixel (2, 1)
    EXPECT_NEAR(std::stod((*it)[2]), y + 1.5 * pixel, 0.1);
}

TEST(FeaturesPicture, OnlyWholePngAndJpegImagesAreTaken) {
#if !defined(QMEVO_TOOL_HAVE_STB)
    GTEST_SKIP() << "built without stb_image (libstb-dev): the tool has no image decoder";
#endif
    const std::string png = readFile(QMEVO_TOOL_DATA "/background_3x2.png");
    ASSERT_FALSE(png.empty());
    Background b;
    std::string error;
    EXPECT_FALSE(decodeBackground("x,y,angle\n", "t.csv", &b, &error));
    EXPECT_EQ(error, "t.csv: expected a PNG or JPEG image");
    // Half of the file still begins with the PNG signature, so it passes as a PNG and has to fail
    // later, in decoding.
    EXPECT_FALSE(decodeBackground(png.substr(0, png.size() / 2), "cut.png", &b, &error));
    EXPECT_EQ(error.rfind("cut.png: cannot decode the image", 0), 0u) << error;
}

TEST(FeaturesPicture, Base64OfEveryTailLength) {
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("M"), "TQ==");
    EXPECT_EQ(base64("Ma"), "TWE=");
    EXPECT_EQ(base64("Man"), "TWFu");
    // The bytes include a NUL, hence the explicit length, and 0xff, which is negative where char
    // is signed and would spoil the result if it were sign-extended.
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
        // Every third feature, starting with the first, has weight 0, so the weighted pass has
        // weights that differ.
        input.features.push_back(qmevo_synth_feature{u(rng), u(rng), 0.5f, (i % 3 == 0) ? 0.0f : 1.0f, 1.0f, 1});
    }
    // The first three chains cover all 60 features without overlap: 0 to 19, 20 alone, and 21 to
    // 59. The last is empty, for which a run over no features must also succeed.
    input.chains = {qmevo_synth_chain{0, 20, 0}, qmevo_synth_chain{20, 1, 1}, qmevo_synth_chain{21, 39, 0},
                    qmevo_synth_chain{5, 0, 0}};
    for (const bool weighted : {false, true}) {
        RunOptions options;
        options.weighted = weighted;
        options.perChain = true;
        Results all;
        ASSERT_TRUE(run(input, options, &all));
        ASSERT_EQ(all.perChain.size(), input.chains.size());
        for (size_t j = 0; j < input.chains.size(); ++j) {
            SCOPED_TRACE(testing::Message() << "chain " << j << (weighted ? " weighted" : ""));
            const qmevo_synth_chain& c = input.chains[j];
            Input alone;
            alone.features.assign(input.features.begin() + c.start, input.features.begin() + c.start + c.length);
            // Copies the options so that both runs agree on weighting; only the per-chain part is
            // turned off.
            RunOptions single = options;
            single.perChain = false;
            Results separate;
            ASSERT_TRUE(run(alone, single, &separate));
            const Queries& a = all.perChain[j];
            const Queries& b = separate.all;
            EXPECT_EQ(a.numFeatures, b.numFeatures);
            EXPECT_EQ(a.takingPart, b.takingPart);
            EXPECT_EQ(a.boxStatus, b.boxStatus);
            // Compared as bytes, so even a zero of the other sign counts as a difference.
            EXPECT_EQ(std::memcmp(&a.box, &b.box, sizeof a.box), 0);
            EXPECT_EQ(std::memcmp(&a.boxExact, &b.boxExact, sizeof a.boxExact), 0);
            EXPECT_EQ(a.rectStatus, b.rectStatus);
            EXPECT_EQ(std::memcmp(a.corners, b.corners, sizeof a.corners), 0);
            EXPECT_EQ(a.theta, b.theta);
        }
    }
}

}  // namespace
