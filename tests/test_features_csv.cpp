// The CSV reader of the command-line tool: values, sections and messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "features_csv.hpp"

namespace {

using qmevo::tool::Input;
using qmevo::tool::parseFeaturesCsv;

TEST(FeaturesCsv, ReadsFeaturesChainsCommentsAndSpecialValues) {
    const std::string text =
        "# comment\r\n"
        "x,y,angle,weight,magnitude,flag\r\n"
        " 1.5 , -2 ,0.25,nan,-0.0,7\n"
        "\n"
        "1e3,inf,0,-1,2,-3\n"
        "start,length,closed\n"
        "0,2,5\n";
    Input in;
    std::string error;
    double last = -1.0;
    qmevo::tool::CsvOptions options;
    options.allowNonfinite = true;
    options.progress = [&](double f) { last = f; };
    ASSERT_TRUE(parseFeaturesCsv(text, "t.csv", &in, &error, options)) << error;
    ASSERT_EQ(in.features.size(), 2u);
    EXPECT_EQ(in.features[0].x, 1.5);
    EXPECT_EQ(in.features[0].y, -2.0);
    EXPECT_TRUE(std::isnan(in.features[0].weight));
    EXPECT_TRUE(std::signbit(in.features[0].magnitude));
    EXPECT_EQ(in.features[0].flag, 7);
    EXPECT_TRUE(std::isinf(in.features[1].y));
    ASSERT_EQ(in.chains.size(), 1u);
    EXPECT_EQ(in.chains[0].closed, 5);
    EXPECT_EQ(last, 1.0);
}

TEST(FeaturesCsv, FaultsNameLineColumnAndWhatWasExpected) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "f.csv:1:1: empty input: expected the header 'x,y,angle,weight,magnitude,flag'"},
        {"x,y\n", "f.csv:1:1: expected the header 'x,y,angle,weight,magnitude,flag', found 'x,y'"},
        {"x,y,angle,weight,magnitude,flag\n1,2,3\n",
         "f.csv:2:6: expected 6 columns (x,y,angle,weight,magnitude,flag), found 3"},
        {"x,y,angle,weight,magnitude,flag\n1,2,3,4,5,6,7\n",
         "f.csv:2:13: expected 6 columns (x,y,angle,weight,magnitude,flag), found 7"},
        {"x,y,angle,weight,magnitude,flag\n1,,3,4,5,6\n", "f.csv:2:3: expected a number, found nothing"},
        {"x,y,angle,weight,magnitude,flag\n1,2,3,1e39,5,6\n",
         "f.csv:2:7: number out of range for a 32-bit float: '1e39'"},
        {"x,y,angle,weight,magnitude,flag\n1,2,3,4,5,1.5\n", "f.csv:2:11: expected an integer, found '1.5'"},
    };
    for (const Case& c : cases) {
        Input in;
        std::string error;
        EXPECT_FALSE(parseFeaturesCsv(c.text, "f.csv", &in, &error));
        EXPECT_EQ(error, c.message);
    }
}

}  // namespace
