// The CSV reader of the command-line tool: values, sections and messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "features_csv.hpp"

namespace {

using qmevo::tool::Input;
using qmevo::tool::parseFeaturesCsv;

// One text carries comment lines, a blank line, CRLF and LF line ends, padded fields and both
// sections, so a rule that disturbs the next record shows up as a wrong count or value.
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
    // Starts outside the expected result, so the final check for 1.0 also fails if the callback
    // never runs.
    double last = -1.0;
    qmevo::tool::CsvOptions options;
    // The second record has inf as its y, and a position that is not finite is refused unless this
    // is set.
    options.allowNonfinite = true;
    options.progress = [&](double f) { last = f; };
    ASSERT_TRUE(parseFeaturesCsv(text, "t.csv", &in, &error, options)) << error;
    ASSERT_EQ(in.features.size(), 2u);
    EXPECT_EQ(in.features[0].x, 1.5);
    EXPECT_EQ(in.features[0].y, -2.0);
    // NaN compares unequal even to itself, and -0.0 equals 0.0, so these two values need isnan and
    // signbit rather than EXPECT_EQ.
    EXPECT_TRUE(std::isnan(in.features[0].weight));
    EXPECT_TRUE(std::signbit(in.features[0].magnitude));
    EXPECT_EQ(in.features[0].flag, 7);
    EXPECT_TRUE(std::isinf(in.features[1].y));
    ASSERT_EQ(in.chains.size(), 1u);
    // The number is kept as written: 5 stays 5 and is not reduced to 1.
    EXPECT_EQ(in.chains[0].closed, 5);
    EXPECT_EQ(last, 1.0);
}

// Positions are line:column, both counted from 1. With too few fields the column is one past the
// end of the line, so "1,2,3" gives 6; with too many it is the start of the first extra field, so
// the 7 in "1,2,3,4,5,6,7" gives 13. An empty field is reported where its text would begin.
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

namespace {

using qmevo::tool::Input;
using qmevo::tool::parseFeaturesCsv;

// The reader's own decimal path against strtod, over formats a file may
// hold: every value must be the same double, bit for bit.
TEST(FeaturesCsv, EveryNumberIsTheDoubleStrtodGives) {
    // The fixed seed makes every run with the same library build the same fields, so a mismatch
    // can be reproduced.
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> digits(0, 9);
    std::uniform_int_distribution<int> length(0, 9);
    // Covers signed zeros, a missing digit on either side of the point, exponents and long digit
    // strings. 9007199254740993 is 2^53 + 1, which no double holds, so it must round exactly as
    // strtod rounds it.
    std::vector<std::string> fields = {"0",
                                       "-0",
                                       "-0.0",
                                       "0.5",
                                       ".5",
                                       "5.",
                                       "-.5",
                                       "7",
                                       "1234567",
                                       "12345678",
                                       "1.2345678",
                                       "0.00000001",
                                       "4095.9999",
                                       "1e5",
                                       "1E-3",
                                       "-2.5e+2",
                                       "123456789012345678901234",
                                       "9007199254740993",
                                       "nan",
                                       "-inf"};
    for (int i = 0; i < 3000; ++i) {
        std::string s = (rng() & 1) ? "-" : "";
        const int before = length(rng);
        const int after = length(rng);
        for (int k = 0; k < before; ++k) s += static_cast<char>('0' + digits(rng));
        if (after > 0 || before == 0) s += '.';
        // With no digits drawn on either side, the second condition still adds one, giving ".4"
        // rather than a lone "."; with before = 3 and after = 0 the result is a plain integer such
        // as "123".
        for (int k = 0; k < after || (before == 0 && k == 0); ++k) s += static_cast<char>('0' + digits(rng));
        fields.push_back(s);
    }
    std::string text = "x,y,angle,weight,magnitude,flag\n";
    // Each field is written as both x and y, so it is read once at the start of a line and once
    // after a comma.
    for (const std::string& f : fields) text += f + "," + f + ",0,0,0,0\n";
    text += std::string(64, '#') + "\n";  // room after the last record
    Input in;
    std::string error;
    qmevo::tool::CsvOptions options;
    options.allowNonfinite = true;
    ASSERT_TRUE(parseFeaturesCsv(text, "n.csv", &in, &error, options)) << error;
    // Must stop the test on a mismatch, since the loop below indexes features by field number.
    ASSERT_EQ(in.features.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const double expected = std::strtod(fields[i].c_str(), nullptr);
        // Comparing bytes tells -0.0 from 0.0 and lets a NaN match, neither of which == would do.
        EXPECT_EQ(std::memcmp(&in.features[i].x, &expected, sizeof expected), 0)
            << fields[i] << " read as " << in.features[i].x;
        EXPECT_EQ(std::memcmp(&in.features[i].y, &expected, sizeof expected), 0) << fields[i];
    }
}

TEST(FeaturesCsv, StrictFaultsAndTheLeniencyKept) {
    const std::string h = "x,y,angle,weight,magnitude,flag\n";
    // An empty second string means the text must be accepted. A chain may end exactly at the
    // feature count: start 1 with length 0 fits one feature, start 1 with length 1 does not. Start
    // 2147483647 with length 1 would overflow a 32-bit sum, yet must still be refused.
    const std::string cases[][2] = {
        {h + "1.2.3,0,0,0,0,0\n", "f.csv:2:1: expected a number, found '1.2.3'"},
        {h + "--1,0,0,0,0,0\n", "f.csv:2:1: expected a number, found '--1'"},
        {h + "+1,+2,0,0,0,+1\n", ""},
        {h + " 1 ,\t2\t, 0,0,0,0\n", ""},
        {h + "1e-400,0,0,0,0,0\n", ""},
        {h + "1,0,0,0,0,0\n1,2,3,4,5,6\r\n", ""},
        {"\xEF\xBB\xBF" + h + "1,0,0,0,0,0\n", ""},
        {h + "1,nan,0,0,0,0\n", "f.csv:2:3: expected a finite position, found 'nan' (--allow-nonfinite accepts it)"},
        {h + "1,0,0,nan,nan,0\n", ""},
        {"# a\rx,y,angle,weight,magnitude,flag\r1,0,0,0,0,0\r",
         "f.csv:1:4: expected a line end of LF or CRLF, found a lone carriage return (CR-only line endings?)"},
        {h + "1,0,0,0,0,0\nstart,length,closed\n0,1,0\n1,0,0\n", ""},
        {h + "1,0,0,0,0,0\nstart,length,closed\n1,1,0\n",
         "f.csv:4:1: expected a chain within the 1 features, found start 1 + length 1"},
        {h + "1,0,0,0,0,0\nstart,length,closed\n2147483647,1,0\n",
         "f.csv:4:1: expected a chain within the 1 features, found start 2147483647 + length 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        Input in;
        std::string error;
        const bool ok = parseFeaturesCsv(c[0], "f.csv", &in, &error);
        EXPECT_EQ(ok, c[1].empty()) << error;
        if (!c[1].empty()) {
            EXPECT_EQ(error, c[1]);
        }
    }
}

TEST(FeaturesCsv, MessagesQuoteAtMostFortyCharactersEscaped) {
    EXPECT_EQ(qmevo::tool::quoteForMessage("abc"), "'abc'");
    // The explicit length of 6 keeps the bytes after the embedded NUL, where a plain C string
    // would end after "a".
    EXPECT_EQ(qmevo::tool::quoteForMessage(std::string_view("a\0b\n'\\", 6)), "'a\\x00b\\x0a\\x27\\x5c'");
    // The limit counts the quoted text alone; the dots and quotes come on top of the 40
    // characters.
    EXPECT_EQ(qmevo::tool::quoteForMessage(std::string(100, 'z')), "'" + std::string(40, 'z') + "...'");
}

}  // namespace
