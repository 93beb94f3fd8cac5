// The feature file readers: CSV values, sections, columns and messages; the
// same text in pieces of any size; .npy files of known values in both byte
// orders and the headers they refuse; gzip; standard input; endless input;
// a file that changes while it is read; and the table of formats: a file of
// each under each of its names, --chains, and docs/formats.md held to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "csv_reader.hpp"
#include "input_reader.hpp"
#include "npy_reader.hpp"
#include "npz_reader.hpp"
#include "set_store.hpp"

#ifndef QMEVO_READERS_DATA
#error "QMEVO_READERS_DATA names the folder of the readers' test files"
#endif
#ifndef QMEVO_FORMATS_PAGE
#error "QMEVO_FORMATS_PAGE names docs/formats.md"
#endif

namespace {

using qmevo::readers::CsvOptions;
using qmevo::readers::CsvStream;
using qmevo::readers::Input;
using qmevo::readers::InputOptions;
using qmevo::readers::parseFeaturesCsv;

const std::string kHeader = "x,y,angle,weight,magnitude,flag\n";

// Bit for bit, so that -0.0 and NaN compare as what they are.
template <typename T>
bool same(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

::testing::AssertionResult sameFeature(const qmevo_synth_feature& a, const qmevo_synth_feature& b) {
    if (same(a.x, b.x) && same(a.y, b.y) && same(a.angle, b.angle) && same(a.weight, b.weight) &&
        same(a.magnitude, b.magnitude) && a.flag == b.flag) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.angle << ", " << a.weight << ", "
                                         << a.magnitude << ", " << a.flag << ") vs (" << b.x << ", " << b.y << ", "
                                         << b.angle << ", " << b.weight << ", " << b.magnitude << ", " << b.flag << ")";
}

// `text` deflated with zlib's window bits `windowBits` (16 + MAX_WBITS: a
// gzip member; -MAX_WBITS: raw, as a zip holds it).
std::string deflated(std::string_view text, int level, int windowBits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gzip(std::string_view text) {
    return deflated(text, 6, 16 + MAX_WBITS);
}

// A scratch folder of the test's own.
class Scratch {
public:
    Scratch() {
        std::string pattern = ::testing::TempDir() + "qmevo-readers-XXXXXX";
        dir_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~Scratch() {
        if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string write(const std::string& name, std::string_view bytes) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

private:
    std::string dir_;
};

// ---------------------------------------------------------------- CSV

// Each text, read as f.csv, is refused with exactly its message.
template <typename Cases>
void expectRefused(const Cases& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0].substr(0, 80));
        Input in;
        std::string error;
        EXPECT_FALSE(parseFeaturesCsv(c[0], "f.csv", &in, &error));
        EXPECT_EQ(error, c[1]);
    }
}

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
    CsvOptions options;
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

// Columns by name in any order, the others as the Python package defaults
// them; numpy.savetxt's commented header and integral floats; numbers below
// the smallest double. Each feature is compared whole.
TEST(FeaturesCsv, ColumnsByNameSavetxtHeadersAndTheValuesRead) {
    const std::string tinyDigits = "0." + std::string(400, '0') + "1";
    struct Case {
        std::string text;
        std::vector<qmevo_synth_feature> expected;
    };
    const Case cases[] = {
        {"x,y\n1,2\n", {{1, 2, 0, 1, 1, 0}}},
        {"x,y\n", {}},
        {"flag , y,x\n3,2,1\n", {{1, 2, 0, 1, 1, 3}}},
        {"weight,x,magnitude,y,angle\n0.5,1,-3,2,0.25\n", {{1, 2, 0.25f, 0.5f, -3, 0}}},
        {"# written by numpy\n# x,y,angle,weight,magnitude,flag\n"
         "1.500000000000000000e+00,-2.250000000000000000e+00,5.000000000000000000e-01,1.000000000000000000e+00,"
         "2.000000000000000000e+00,1.000000000000000000e+00\n",
         {{1.5, -2.25, 0.5f, 1, 2, 1}}},
        {"# x,y\n\n-0.0,1\n", {{-0.0, 1, 0, 1, 1, 0}}},
        {"# x,y\n", {}},
        {"# x,y,flag\nx,y\n1,2\n", {{1, 2, 0, 1, 1, 0}}},
        {kHeader + "1e-400,-1e-400,1e-50,0,0,-0.0e0\n", {{0.0, -0.0, 0.0f, 0, 0, 0}}},
        {"x,y\n" + tinyDigits + ",-" + tinyDigits + "\n", {{0.0, -0.0, 0, 1, 1, 0}}},
        {kHeader + "1,2,0,0,0,-2147483648\n", {{1, 2, 0, 0, 0, INT32_MIN}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        Input in;
        std::string error;
        ASSERT_TRUE(parseFeaturesCsv(c.text, "c.csv", &in, &error)) << error;
        ASSERT_EQ(in.features.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_TRUE(sameFeature(in.features[i], c.expected[i]));
    }
}

TEST(FeaturesCsv, FaultsNameLineColumnAndWhatWasExpected) {
    const std::string h = kHeader;
    const std::string cases[][2] = {
        {"", "f.csv:1:1: empty input: expected the header 'x,y,angle,weight,magnitude,flag'"},
        {"1,2\n",
         "f.csv:1:1: expected the header 'x,y,angle,weight,magnitude,flag' (or some of its columns) before the data, "
         "found a line of 2 numbers separated by commas (numpy.savetxt writes one with header='x,y,...'; pandas "
         "with header=True): '1,2'"},
        {"x;y\n1;2\n",
         "f.csv:1:1: expected the header 'x,y,angle,weight,magnitude,flag' (or some of its columns), found 'x;y'"},
        {"x,y,colour\n",
         "f.csv:1:5: expected a column name (x, y, angle, weight, magnitude, flag), found the column 'colour' "
         "(--ignore-columns, ignore_unknown=True, skips it)"},
        {"x,y, x\n", "f.csv:1:6: expected each column once, found 'x' again"},
        {"x,angle\n", "f.csv:1:1: expected the columns x and y in the header, found 'x,angle'"},
        // Only the last comment before the data is the header.
        {"# x,y\n# a note\n1,2\n",
         "f.csv:3:1: expected the header 'x,y,angle,weight,magnitude,flag' (or some of its columns) before the data, "
         "found a line of 2 numbers separated by commas (numpy.savetxt writes one with header='x,y,...'; pandas "
         "with header=True): '1,2'"},
        {"x,y\n1,2,3\n", "f.csv:2:5: expected 2 columns (x,y), found 3"},
        {"y,flag,x\n1,2\n", "f.csv:2:4: expected 3 columns (y,flag,x), found 2"},
        {h + "1,2,3\n", "f.csv:2:6: expected 6 columns (x,y,angle,weight,magnitude,flag), found 3"},
        {h + "1,2,3,4,5,6,7\n", "f.csv:2:13: expected 6 columns (x,y,angle,weight,magnitude,flag), found 7"},
        {h + "1,,3,4,5,6\n",
         "f.csv:2:3: y: expected a number, found nothing (an empty field, NaN as pandas writes it: --allow-nonfinite "
         "accepts it)"},
        {h + "1,2,3,4,5,\n", "f.csv:2:11: flag: expected an integer, found nothing"},
        {h + "1,2,3,1e39,5,6\n", "f.csv:2:7: weight: number out of range for a 32-bit float: '1e39'"},
        {h + "1e309,2,3,4,5,6\n", "f.csv:2:1: x: number out of range: '1e309'"},
        {h + "1,2,3,4,5,1.5\n", "f.csv:2:11: flag: expected an integer, found '1.5'"},
        {h + "1,2,3,4,5,2.500000000000000000e+00\n",
         "f.csv:2:11: flag: expected an integer, found '2.500000000000000000e+00'"},
        {h + "1,2,3,4,5,3e9\n", "f.csv:2:11: flag: integer out of range for 32 bits: '3e9'"},
        {h + "1,2,3,4,5,nan\n", "f.csv:2:11: flag: expected an integer, found 'nan'"},
        // A number that underflows is still checked to the end of its field.
        {h + "1e-400junk,0,0,0,0,0\n", "f.csv:2:1: x: expected a number, found '1e-400junk'"},
        {h + "1,2,0,1e-999 oops,1,1\n", "f.csv:2:7: weight: expected a number, found '1e-999 oops'"},
        {"x,y\n0.0000000000001e-400x,1\n", "f.csv:2:1: x: expected a number, found '0.0000000000001e-400x'"},
        {"x,y\n1,2\n#" + std::string(size_t{2} << 20, 'c') + "\n",
         "f.csv:3:1048577: expected a line of at most 1048576 bytes, found a longer one, starting "
         "'#ccccccccccccccccccccccccccccccccccccccc...'"},
        // Cut mid-field by the limit: told as the long line it is.
        {"x,y\n1,2\n3," + std::string(size_t{2} << 20, '4') + "\n",
         "f.csv:3:1048577: expected a line of at most 1048576 bytes, found a longer one, starting "
         "'3,44444444444444444444444444444444444444...'"},
        {"x,y\n1," + std::string(qmevo::readers::kMaxLineBytes - 3, '4') + "\r5\n",
         "f.csv:2:1048576: expected a line end of LF or CRLF, found a lone carriage return (CR-only line endings?)"},
        {std::string(size_t{3} << 20, '\0'),
         "f.csv:1:1: expected the header 'x,y,angle,weight,magnitude,flag' (or some of its columns), found "
         "'\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
         "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00...'"},
    };
    expectRefused(cases);
}

// What numpy.savetxt, pandas' to_csv() and spreadsheets write: a delimiter
// of commas, tabs or spaces told from the header, quoted names, pandas'
// index column skipped and its NaN (an empty field) read as NaN where NaN
// is allowed; unknown columns skipped when asked.
TEST(FeaturesCsv, WhatNumpyAndPandasWriteReadsAsItsValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto nanf = std::numeric_limits<float>::quiet_NaN();
    const std::string e1 = "1.000000000000000000e+00", e2 = "2.000000000000000000e+00";
    struct Case {
        std::string text;
        CsvOptions options;
        std::vector<qmevo_synth_feature> expected;
    };
    CsvOptions nonfinite;
    nonfinite.allowNonfinite = true;
    CsvOptions ignoring;
    ignoring.ignoreUnknown = true;
    const Case cases[] = {
        // numpy.savetxt(f, a, header='x y'): its default delimiter, one space.
        {"# x y\n" + e1 + " " + e2 + "\n" + e2 + " -" + e1 + "\n", {}, {{1, 2, 0, 1, 1, 0}, {2, -1, 0, 1, 1, 0}}},
        {"x y flag\n  1   2  3 \n", {}, {{1, 2, 0, 1, 1, 3}}},
        {"x\ty\tflag\n1\t2\t3\n4 \t 5\t6\n", {}, {{1, 2, 0, 1, 1, 3}, {4, 5, 0, 1, 1, 6}}},
        {"x y\n1 2\nstart length closed\n0 1 0\n", {}, {{1, 2, 0, 1, 1, 0}}},
        {"\"x\",\"y\",\"flag\"\n1,2,3\n", {}, {{1, 2, 0, 1, 1, 3}}},
        // pandas' to_csv() with its index, and a file read with it and written again.
        {",x,y,angle\n0,1.5,2,0.5\n1,3,4,0\n", {}, {{1.5, 2, 0.5f, 1, 1, 0}, {3, 4, 0, 1, 1, 0}}},
        {"Unnamed: 0,x,y\nrow a,1,2\n", {}, {{1, 2, 0, 1, 1, 0}}},
        {"\tx\ty\n7\t1\t2\n", {}, {{1, 2, 0, 1, 1, 0}}},
        // pandas' NaN, an empty field.
        {"x,y,angle,weight,magnitude\n1,2,,,\n", {}, {{1, 2, nanf, nanf, nanf, 0}}},
        {",x,y\n0,,2\n1,1,\n", nonfinite, {{nan, 2, 0, 1, 1, 0}, {1, nan, 0, 1, 1, 0}}},
        {"x,label,y,score\n1,a b,2,0.5\n", ignoring, {{1, 2, 0, 1, 1, 0}}},
        {"# x y label\n1 2 cat\n", ignoring, {{1, 2, 0, 1, 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        Input in;
        std::string error;
        ASSERT_TRUE(parseFeaturesCsv(c.text, "c.csv", &in, &error, c.options)) << error;
        ASSERT_EQ(in.features.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_TRUE(sameFeature(in.features[i], c.expected[i]));
    }
    // The chain section in the file's own delimiter.
    Input in;
    std::string error;
    ASSERT_TRUE(parseFeaturesCsv("x\ty\n1\t2\n3\t4\nstart\tlength\tclosed\n0\t2\t1\n", "c.csv", &in, &error)) << error;
    ASSERT_EQ(in.chains.size(), 1U);
    EXPECT_EQ(in.chains[0].length, 2);
    EXPECT_EQ(in.chains[0].closed, 1);
}

TEST(FeaturesCsv, WhatItCannotReadItSaysWhy) {
    const std::string cases[][2] = {
        // One delimiter per file.
        {"x y\n1,2\n",
         "f.csv:2:1: x: expected a number, found '1,2' (the header's fields are separated by spaces, this line's by "
         "commas)"},
        {"x,y\n1 2\n",
         "f.csv:2:1: x: expected a number, found '1 2' (the header's fields are separated by commas, this line's by "
         "spaces)"},
        {"x\ty\n1,5\t2\n",
         "f.csv:2:1: x: expected a number, found '1,5' (the header's fields are separated by tabs, "
         "this line's by commas)"},
        {"x y\n1\n", "f.csv:2:2: expected 2 columns (x,y), found 1"},
        {"x,y,label\n1,2,a\n",
         "f.csv:1:5: expected a column name (x, y, angle, weight, magnitude, flag), found the column 'label' "
         "(--ignore-columns, ignore_unknown=True, skips it)"},
        {"\"x\" \"score\" \"y\"\n",
         "f.csv:1:5: expected a column name (x, y, angle, weight, magnitude, flag), found the column 'score' "
         "(--ignore-columns, ignore_unknown=True, skips it)"},
        // pandas with header=False: its index and the values, no names.
        {"0\t1.5\t2\n",
         "f.csv:1:1: expected the header 'x,y,angle,weight,magnitude,flag' (or some of its columns) before the data, "
         "found a line of 3 numbers separated by tabs (numpy.savetxt writes one with header='x,y,...'; pandas with "
         "header=True): '0\\x091.5\\x092'"},
        {"a b c\n",
         "f.csv:1:1: expected a column name (x, y, angle, weight, magnitude, flag), found the column 'a' "
         "(--ignore-columns, ignore_unknown=True, skips it)"},
        {"x,,y\n1,2,3\n",
         "f.csv:1:1: expected the header 'x,y,angle,weight,magnitude,flag' (or some of its columns), found 3 fields "
         "separated by commas: 'x,,y'"},
        {",x,y\n0,,2\n",
         "f.csv:2:3: x: expected a number, found nothing (an empty field, NaN as pandas writes it: --allow-nonfinite "
         "accepts it)"},
    };
    expectRefused(cases);
}

// The reader's own decimal path against strtod, over formats a file may
// hold: every value must be the same double, bit for bit.
TEST(FeaturesCsv, EveryNumberIsTheDoubleStrtodGives) {
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> digits(0, 9);
    std::uniform_int_distribution<int> length(0, 9);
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
                                       "4.9e-324",
                                       "2.5e-324",
                                       "2.4e-324",
                                       "-1e-330",
                                       "nan",
                                       "-inf"};
    for (int i = 0; i < 3000; ++i) {
        std::string s = (rng() & 1) ? "-" : "";
        const int before = length(rng);
        const int after = length(rng);
        for (int k = 0; k < before; ++k) s += static_cast<char>('0' + digits(rng));
        if (after > 0 || before == 0) s += '.';
        for (int k = 0; k < after || (before == 0 && k == 0); ++k) s += static_cast<char>('0' + digits(rng));
        fields.push_back(s);
    }
    // Beside the fast path's 15-digit boundary, both sides, and numpy's text
    // of the largest float.
    for (const char* f : {"99999999999.5", "999999999999999", "9999999999999999", "99999999999999.5",
                          "999999999999999.5", "0.000000000000001", "3.4028235e+38", "-3.4028235e+38"}) {
        fields.emplace_back(f);
    }
    std::string text = kHeader;
    // The 32-bit columns too: each the float nearest the decimal, as strtof
    // rounds it (once, not through a double).
    for (const std::string& f : fields) text += f + "," + f + "," + f + "," + f + "," + f + ",0\n";
    text += std::string(64, '#') + "\n";  // room after the last record
    Input in;
    std::string error;
    CsvOptions options;
    options.allowNonfinite = true;
    ASSERT_TRUE(parseFeaturesCsv(text, "n.csv", &in, &error, options)) << error;
    ASSERT_EQ(in.features.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const double expected = std::strtod(fields[i].c_str(), nullptr);
        EXPECT_TRUE(same(in.features[i].x, expected)) << fields[i] << " read as " << in.features[i].x;
        EXPECT_TRUE(same(in.features[i].y, expected)) << fields[i];
        const float narrow = std::strtof(fields[i].c_str(), nullptr);
        EXPECT_TRUE(same(in.features[i].angle, narrow)) << fields[i] << " read as " << in.features[i].angle;
        EXPECT_TRUE(same(in.features[i].weight, narrow)) << fields[i];
        EXPECT_TRUE(same(in.features[i].magnitude, narrow)) << fields[i];
    }
}

// Each number rounded once, to its own type, and refused only when that is
// not finite: the float columns decided from the decimal at FLT_MAX + half
// an ulp (the midpoint itself rounds to even: infinity), and a decimal of any
// length keeps its order of magnitude.
TEST(FeaturesCsv, NumbersRoundOnceAndOverflowOnlyPastTheirType) {
    const std::string ones = "1" + std::string(100400, '0');
    struct Case {
        std::string field;
        const char* column;  // x or angle
        double value;        // when read
        std::string error;   // or its message after "n.csv:2:C: "
    };
    const std::string tooLarge = "number out of range: '" + ones.substr(0, 40) + "...'";
    const Case cases[] = {
        {ones + "e-100001", "x", 0, tooLarge},
        {ones + "e-100400", "x", 1.0, ""},
        {"0." + std::string(100400, '0') + "1e100400", "x", 0.1, ""},
        {"3.4028235e+38", "angle", 0x1.fffffep+127, ""},
        {"-3.4028235e+38", "angle", -0x1.fffffep+127, ""},
        {"340282356779733661637539395458142568447.9", "angle", 0x1.fffffep+127, ""},
        {"340282356779733661637539395458142568448", "angle", 0,
         "number out of range for a 32-bit float: '340282356779733661637539395458142568448'"},
        {"3.4028236e38", "angle", 0, "number out of range for a 32-bit float: '3.4028236e38'"},
        // Just above the midpoint between 1 and the next float: up, though
        // its nearest double is the midpoint, which would round to even.
        {"1.00000005960464477539062500000000001", "angle", 0x1.000002p+0, ""},
        {"1.000000059604644775390625", "angle", 1.0, ""},
        {"1e-46", "angle", 0.0, ""},
        // The flag's fast path takes 9 digits; beyond, the careful parser.
        {"999999999", "flag", 999999999, ""},
        {"-999999999", "flag", -999999999, ""},
        {"2147483647", "flag", 2147483647, ""},
        {"-2147483648", "flag", -2147483648.0, ""},
        {"2147483648", "flag", 0, "integer out of range for 32 bits: '2147483648'"},
        {"9999999999", "flag", 0, "integer out of range for 32 bits: '9999999999'"},
        {"-9999999999", "flag", 0, "integer out of range for 32 bits: '-9999999999'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field.substr(0, 60));
        if (std::string(c.column) == "flag") {
            // The whole record, so that the line takes the fast path where it can.
            Input in;
            std::string error;
            const bool ok = parseFeaturesCsv(kHeader + "1,2,0,1,1," + c.field + "\n", "n.csv", &in, &error);
            if (!c.error.empty()) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(error, "n.csv:2:11: flag: " + c.error);
            } else {
                ASSERT_TRUE(ok) << error;
                EXPECT_EQ(in.features[0].flag, static_cast<int32_t>(c.value));
            }
            continue;
        }
        const bool x = std::string(c.column) == "x";
        const std::string text =
            std::string(x ? "x,y\n" : "x,y,angle\n") + (x ? c.field + ",0\n" : "0,0," + c.field + "\n");
        Input in;
        std::string error;
        const bool ok = parseFeaturesCsv(text, "n.csv", &in, &error);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, std::string("n.csv:2:") + (x ? "1: x: " : "5: angle: ") + c.error);
            continue;
        }
        ASSERT_TRUE(ok) << error;
        if (x) {
            EXPECT_EQ(in.features[0].x, c.value);
        } else {
            EXPECT_TRUE(same(in.features[0].angle, static_cast<float>(c.value))) << in.features[0].angle;
        }
    }
}

TEST(FeaturesCsv, StrictFaultsAndTheLeniencyKept) {
    const std::string h = kHeader;
    const std::string cases[][2] = {
        {h + "1.2.3,0,0,0,0,0\n", "f.csv:2:1: x: expected a number, found '1.2.3'"},
        {h + "--1,0,0,0,0,0\n", "f.csv:2:1: x: expected a number, found '--1'"},
        {h + "+1,+2,0,0,0,+1\n", ""},
        {h + " 1 ,\t2\t, 0,0,0,0\n", ""},
        {h + "1,0,0,0,0,0\n1,2,3,4,5,6\r\n", ""},
        {"\xEF\xBB\xBF" + h + "1,0,0,0,0,0\n", ""},
        {h + "1,nan,0,0,0,0\n", "f.csv:2:3: y: expected a finite position, found 'nan' (--allow-nonfinite accepts it)"},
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

// Text that arrives in pieces, cut anywhere (a byte order mark, a CRLF, a
// number, a header), reads as the whole text does: the same records or the
// same message.
TEST(FeaturesCsv, PiecesOfAnySizeReadAsTheWholeText) {
    std::string manyLines = kHeader;
    for (int i = 0; i < 5000; ++i) manyLines += std::to_string(i) + ".5,1,2,3,4," + std::to_string(i % 7) + "\n";
    const std::string texts[] = {
        "\xEF\xBB\xBF" + kHeader + "1.5,-2,0.25,1,2,3\r\n4,5,6,7,8,9\nstart,length,closed\n0,2,1\n",
        "# note\n# y,x\n\n2,1\n4,3",
        kHeader + "1,2,3,4,5,6\n1,2,3,4,5,1.5\n",
        "x,y\n1,2\n#" + std::string(size_t{1} << 20, 'c') + "\n",
        "x,y\n1,2\n#" + std::string((size_t{1} << 20) - 1, 'c') + "\n3,4\n",
        "\xEF\xBB",
        "x,y\n1,2\nstart,length,closed\n0,3,0\n",
        manyLines,  // more records than one block holds
    };
    for (const std::string& text : texts) {
        Input whole;
        std::string wholeError;
        const bool wholeOk = parseFeaturesCsv(text, "p.csv", &whole, &wholeError);
        for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, (size_t{1} << 20) + 1}) {
            SCOPED_TRACE(text.substr(0, 40) + " in pieces of " + std::to_string(piece));
            if (piece == 1 && text.size() > 100000) continue;  // slow, and 2 cuts the same places
            Input in;
            std::string error;
            CsvStream stream("p.csv", &in);
            bool ok = true;
            for (size_t pos = 0; ok && pos < text.size(); pos += piece) {
                ok = stream.feed(std::string_view(text).substr(pos, piece), &error);
            }
            ok = ok && stream.finish(&error);
            EXPECT_EQ(ok, wholeOk);
            EXPECT_EQ(error, wholeError);
            ASSERT_EQ(in.features.size(), whole.features.size());
            for (size_t i = 0; i < in.features.size(); ++i) EXPECT_TRUE(sameFeature(in.features[i], whole.features[i]));
            EXPECT_EQ(in.chains.size(), whole.chains.size());
        }
    }
}

TEST(FeaturesCsv, MessagesQuoteAtMostFortyCharactersEscaped) {
    EXPECT_EQ(qmevo::readers::quoteForMessage("abc"), "'abc'");
    EXPECT_EQ(qmevo::readers::quoteForMessage(std::string_view("a\0b\n'\\", 6)), "'a\\x00b\\x0a\\x27\\x5c'");
    EXPECT_EQ(qmevo::readers::quoteForMessage(std::string(100, 'z')), "'" + std::string(40, 'z') + "...'");
    EXPECT_EQ(qmevo::readers::showForMessage("{'a': 1}\n"), "{'a': 1}\\x0a");
}

// ---------------------------------------------------------------- .npy

// The values the committed .npy files hold, written by numpy in both byte
// orders.
const qmevo_synth_feature kKnown[] = {
    {1.5, -2.25, 0.5f, 1.0f, 2.0f, 1},
    {1e300, 3.0, -3.25f, 0.0f, -0.0f, -7},
    {4096.125, 5e-324, 1.0f, 0.25f, 100.0f, 0},
};

TEST(FeaturesNpy, FilesOfKnownValuesInBothByteOrders) {
    const std::string dir = QMEVO_READERS_DATA;
    for (const char* name :
         {"features_records_le.npy", "features_records_be.npy", "features_columns_le.npy", "features_columns_be.npy",
          "features_fortran_be.npy", "savetxt.csv", "columns.csv", "columns.csv.gz", "features_xy_le.npy"}) {
        SCOPED_TRACE(name);
        Input in;
        std::string error;
        ASSERT_TRUE(qmevo::readers::readInput(dir + "/" + name, InputOptions{}, &in, &error)) << error;
        ASSERT_EQ(in.features.size(), 3u);
        const bool onlyXy = std::string(name).find("_xy_") != std::string::npos;
        const bool columns = std::string(name).rfind("columns.csv", 0) == 0;
        for (size_t i = 0; i < 3; ++i) {
            qmevo_synth_feature expected = kKnown[i];
            if (onlyXy || columns) {
                expected.angle = 0.0f;
                expected.weight = 1.0f;
                expected.magnitude = 1.0f;
                if (onlyXy) expected.flag = 0;
            }
            EXPECT_TRUE(sameFeature(in.features[i], expected)) << "row " << i;
        }
    }
    for (const char* chains : {"chains_le.npy", "chains_be.npy"}) {
        SCOPED_TRACE(chains);
        Input in;
        std::string error;
        InputOptions options;
        options.chainsPath = dir + "/" + chains;
        ASSERT_TRUE(qmevo::readers::readInput(dir + "/features_records_be.npy", options, &in, &error)) << error;
        ASSERT_EQ(in.chains.size(), 2u);
        EXPECT_EQ(in.chains[0].start, 0);
        EXPECT_EQ(in.chains[0].length, 2);
        EXPECT_EQ(in.chains[0].closed, 1);
        EXPECT_EQ(in.chains[1].start, 2);
        EXPECT_EQ(in.chains[1].length, 1);
        EXPECT_EQ(in.chains[1].closed, 0);
    }
}

// A version 1.0 .npy of `header` (padded as numpy pads it) and `data`.
std::string npy(const std::string& header, std::string_view data) {
    std::string h = header;
    while ((10 + h.size() + 1) % 64 != 0) h += ' ';
    h += '\n';
    std::string out = "\x93NUMPY\x01";
    out += '\0';
    out += static_cast<char>(h.size() & 0xff);
    out += static_cast<char>(h.size() >> 8);
    return out + h + std::string(data);
}

std::string doubles(std::initializer_list<double> values) {
    std::string out;
    for (const double v : values) {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof v);
        for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);  // little-endian
    }
    return out;
}

// What OpenCV and numpy give for points: cv2.findNonZero's int32 (N, 1, 2),
// np.argwhere's int64 (N, 2), the small integer types, float16, and a bool
// flag field.
TEST(FeaturesNpy, IntegerHalfAndBoolArraysReadAsTheirValues) {
    struct Case {
        std::string bytes;
        std::vector<qmevo_synth_feature> expected;
    };
    const std::string le32 = std::string("\x05\0\0\0\xfd\xff\xff\xff\x07\0\0\0\x08\0\0\0", 16);
    const std::string i64("\0\0\0\0\0\0\x20\0\0\0\0\0\0\0\xe0\xff", 16);  // 2^53 and -2^53, '<i8'
    const Case cases[] = {
        {npy("{'descr': '<i4', 'fortran_order': False, 'shape': (2, 1, 2), }", le32),
         {{5, -3, 0, 1, 1, 0}, {7, 8, 0, 1, 1, 0}}},
        {npy("{'descr': '<i4', 'fortran_order': True, 'shape': (2, 1, 2), }", le32),
         {{5, 7, 0, 1, 1, 0}, {-3, 8, 0, 1, 1, 0}}},
        {npy("{'descr': '>i2', 'fortran_order': False, 'shape': (1, 2), }", std::string("\xff\xfe\x01\x00", 4)),
         {{-2, 256, 0, 1, 1, 0}}},
        {npy("{'descr': '|i1', 'fortran_order': False, 'shape': (1, 2), }", "\x80\x7f"), {{-128, 127, 0, 1, 1, 0}}},
        {npy("{'descr': '|u1', 'fortran_order': False, 'shape': (1, 2), }", "\xff\x01"), {{255, 1, 0, 1, 1, 0}}},
        {npy("{'descr': '<u4', 'fortran_order': False, 'shape': (1, 2), }", std::string("\xff\xff\xff\xff\0\0\0\0", 8)),
         {{4294967295.0, 0, 0, 1, 1, 0}}},
        {npy("{'descr': '<i8', 'fortran_order': False, 'shape': (1, 2), }", i64),
         {{9007199254740992.0, -9007199254740992.0, 0, 1, 1, 0}}},
        // float16: 1.5, -2, the smallest subnormal, 65504; then infinity and NaN.
        {npy("{'descr': '<f2', 'fortran_order': False, 'shape': (2, 2), }",
             std::string("\x00\x3e\x00\xc0\x01\x00\xff\x7b", 8)),
         {{1.5, -2, 0, 1, 1, 0}, {0x1p-24, 65504, 0, 1, 1, 0}}},
        {npy("{'descr': [('x', '<f2'), ('y', '<f2'), ('angle', '<f2'), ('flag', '|b1')], 'fortran_order': False, "
             "'shape': (1,), }",
             std::string("\x00\x3c\x00\x00\x00\x7e\x01", 7)),
         {{1, 0, std::numeric_limits<float>::quiet_NaN(), 1, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(10, 70));
        Input in;
        std::string error;
        ASSERT_TRUE(qmevo::readers::parseFeaturesNpy(c.bytes, "f.npy", &in, &error)) << error;
        ASSERT_EQ(in.features.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_TRUE(sameFeature(in.features[i], c.expected[i]));
    }
}

TEST(FeaturesNpy, RefusesWhatItCannotReadAndSaysWhatItFound) {
    const std::string row = doubles({1, 2, 0, 1, 1, 1});
    const std::string cases[][2] = {
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (-2, 2), }", doubles({1, 2, 3, 4})),
         "f.npy: expected a shape of sizes 0 or more, found (-2, 2)"},
        {npy("{'descr': '<f8', 'fortran_order': Tru, 'shape': (1, 6), }", row),
         "f.npy: unreadable .npy header {'descr': '<f8', 'fortran_order': Tru, 'shape': (1, 6), }"},
        {npy("{'descr': '<f8', 'fortran_order': 0, 'shape': (1, 6), }", row),
         "f.npy: expected fortran_order True or False, found 0 in the .npy header {'descr': '<f8', "
         "'fortran_order': 0, 'shape': (1, 6), }"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 6), 'shape': (1, 2), }", row),
         "f.npy: key 'shape' given twice in the .npy header {'descr': '<f8', 'fortran_order': False, 'shape': (1, "
         "6), 'shape': (1, 2), }"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 6), 'extra': 1}", row),
         "f.npy: unexpected key 'extra' in the .npy header {'descr': '<f8', 'fortran_order': False, 'shape': (1, "
         "6), 'extra': 1}"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 6), }", doubles({1, 2, 1e39, 1, 1, 1})),
         "f.npy: row 0, angle: expected a number within the 32-bit float range, found 1e+39"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 6), }", doubles({1, 2, 0, 1, 1, 2.7})),
         "f.npy: row 0, flag: expected an integer within 32 bits, found 2.7"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 6), }", row + doubles({1, 2, 0, 1, 1, NAN})),
         "f.npy: row 1, flag: expected an integer within 32 bits, found nan"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 6), }", doubles({1, 2, 0, 1, 1, 3e9})),
         "f.npy: row 0, flag: expected an integer within 32 bits, found 3e+09"},
        // An int64 beyond 2^53, which a double would round (the doubles' bits read as int64s).
        {npy("{'descr': '<i8', 'fortran_order': False, 'shape': (1, 6), }", row),
         "f.npy: row 0, x: expected an integer of at most 2^53 in magnitude, which a double holds exactly"},
        {npy("{'descr': '<u8', 'fortran_order': False, 'shape': (1, 2), }", std::string(16, '\0')),
         "f.npy: expected a structured array with fields named as the CSV columns (x, y, and any of angle, "
         "weight, magnitude, flag), or a float or integer array of shape (N, 2), (N, 1, 2) or (N, 6); found descr "
         "'<u8' and shape (1, 2)"},
        {npy("{'descr': '|b1', 'fortran_order': False, 'shape': (1, 2), }", std::string(2, '\1')),
         "f.npy: expected a structured array with fields named as the CSV columns (x, y, and any of angle, "
         "weight, magnitude, flag), or a float or integer array of shape (N, 2), (N, 1, 2) or (N, 6); found descr "
         "'|b1' and shape (1, 2)"},
        {npy("{'descr': [('x', '|b1'), ('y', '<f8')], 'fortran_order': False, 'shape': (1,), }",
             std::string(1, '\1') + doubles({2})),
         "f.npy: expected a number for field 'x', found a bool (only the flag may be one); found descr "
         "[('x', '|b1'), ('y', '<f8')] and shape (1,)"},
        {npy("{'descr': '<i4', 'fortran_order': False, 'shape': (1, 2, 1), }", std::string(8, '\0')),
         "f.npy: expected a structured array with fields named as the CSV columns (x, y, and any of angle, "
         "weight, magnitude, flag), or a float or integer array of shape (N, 2), (N, 1, 2) or (N, 6); found descr "
         "'<i4' and shape (1, 2, 1)"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }", doubles({1, 2, 3})),
         "f.npy: expected a structured array with fields named as the CSV columns (x, y, and any of angle, "
         "weight, magnitude, flag), or a float or integer array of shape (N, 2), (N, 1, 2) or (N, 6); found descr "
         "'<f8' and shape (3,)"},
        {npy("{'descr': '=f8', 'fortran_order': False, 'shape': (1, 2), }", doubles({1, 2})),
         "f.npy: expected a structured array with fields named as the CSV columns (x, y, and any of angle, "
         "weight, magnitude, flag), or a float or integer array of shape (N, 2), (N, 1, 2) or (N, 6); found descr "
         "'=f8' and shape (1, 2)"},
        {npy("{'descr': [('x', '<f8'), ('z', '<f8')], 'fortran_order': False, 'shape': (1,), }", doubles({1, 2})),
         "f.npy: expected fields named x, y, angle, weight, magnitude or flag, found field 'z'; found descr "
         "[('x', '<f8'), ('z', '<f8')] and shape (1,)"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }", doubles({1, 2, 3})),
         "f.npy: expected 32 bytes of data for shape (2, 2), found 24 (truncated)"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2), }", doubles({1, 2, 3})),
         "f.npy: expected 16 bytes of data for shape (1, 2), found more"},
        {npy("{'descr': '|O', 'fortran_order': False, 'shape': (1, 2), }", doubles({1, 2})),
         "f.npy: expected a structured array with fields named as the CSV columns (x, y, and any of angle, "
         "weight, magnitude, flag), or a float or integer array of shape (N, 2), (N, 1, 2) or (N, 6); found descr '|O' "
         "and shape (1, 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[1]);
        Input in;
        std::string error;
        EXPECT_FALSE(qmevo::readers::parseFeaturesNpy(c[0], "f.npy", &in, &error));
        EXPECT_EQ(error, c[1]);
    }
    // Accepted beside them: a Fortran-order (N, 2), and fields in any order;
    // a float64 angle just above FLT_MAX, which rounds to it.
    Input in;
    std::string error;
    ASSERT_TRUE(qmevo::readers::parseFeaturesNpy(
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 6), }", doubles({1, 2, 3.4028235e38, 1, 1, 1})),
        "f.npy", &in, &error))
        << error;
    EXPECT_EQ(in.features[0].angle, 0x1.fffffep+127f);
    in = {};
    ASSERT_TRUE(qmevo::readers::parseFeaturesNpy(
        npy("{'descr': '<f8', 'fortran_order': True, 'shape': (2, 2), }", doubles({1, 2, 3, 4})), "f.npy", &in, &error))
        << error;
    ASSERT_EQ(in.features.size(), 2u);
    EXPECT_TRUE(sameFeature(in.features[1], {2, 4, 0, 1, 1, 0}));
}

// ---------------------------------------------------------------- .npz

// The files numpy wrote (np.savez and savez_compressed, with the zip64
// extra fields numpy always writes): each holds the same three features,
// named as a FeatureSet's arrays, as np.savez's unnamed arr_0, and as one
// array per column (a weight of shape (), a bool flag).
TEST(FeaturesNpz, WhatNumpySavesReadsAsItsValues) {
    const qmevo_synth_feature records[] = {
        {1.5, -2, 0.25f, 1, 1, 0}, {3, 4, 0, 2, 0.5f, 1}, {-7.25, 0.5, -1, 0, 3, -1}};
    struct Case {
        const char* file;
        std::vector<qmevo_synth_feature> features;
        std::vector<qmevo_synth_chain> chains;
    };
    const Case cases[] = {
        {"savez_compressed_features.npz", {records[0], records[1], records[2]}, {{0, 2, 1}, {2, 1, 0}}},
        {"savez_contour.npz", {{1, -2, 0, 1, 1, 0}, {3, 4, 0, 1, 1, 0}, {-7, 0, 0, 1, 1, 0}}, {}},
        {"savez_columns.npz", {{1.5, -2, 0.25f, 2, 1, 0}, {3, 4, 0, 2, 1, 1}, {-7.25, 0.5, -1, 2, 1, 1}}, {{0, 3, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Input in;
        std::string error;
        ASSERT_TRUE(
            qmevo::readers::readInput(std::string(QMEVO_READERS_DATA) + "/" + c.file, InputOptions{}, &in, &error))
            << error;
        ASSERT_EQ(in.features.size(), c.features.size());
        for (size_t i = 0; i < in.features.size(); ++i) EXPECT_TRUE(sameFeature(in.features[i], c.features[i]));
        ASSERT_EQ(in.chains.size(), c.chains.size());
        for (size_t j = 0; j < in.chains.size(); ++j) {
            EXPECT_EQ(in.chains[j].start, c.chains[j].start);
            EXPECT_EQ(in.chains[j].length, c.chains[j].length);
            EXPECT_EQ(in.chains[j].closed, c.chains[j].closed);
        }
    }
}

uint32_t crcOf(std::string_view data) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string rawDeflate(std::string_view data) {
    return deflated(data, 9, -MAX_WBITS);
}

void putLe(std::string* s, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) *s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void patchLe(std::string* s, size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

struct ZipMember {
    std::string name;
    std::string data;
    bool deflated = false;
};

// A zip of `members`; with `zip64`, the directory's sizes and the end
// record in their zip64 forms, as a writer does for arrays of 4 GiB, after
// the extra fields `extra` (as Info-ZIP writes its timestamps).
std::string zip(const std::vector<ZipMember>& members, bool zip64 = false, const std::string& extra = "") {
    std::string out;
    std::string directory;
    for (const ZipMember& m : members) {
        const std::string stored = m.deflated ? rawDeflate(m.data) : m.data;
        const size_t local = out.size();
        out += "PK\x03\x04";
        putLe(&out, 20, 2);
        putLe(&out, 0, 2);
        putLe(&out, m.deflated ? 8 : 0, 2);
        putLe(&out, 0, 4);
        putLe(&out, crcOf(m.data), 4);
        putLe(&out, stored.size(), 4);
        putLe(&out, m.data.size(), 4);
        putLe(&out, m.name.size(), 2);
        putLe(&out, 0, 2);
        out += m.name + stored;
        directory += "PK\x01\x02";
        putLe(&directory, 20, 2);
        putLe(&directory, 20, 2);
        putLe(&directory, 0, 2);
        putLe(&directory, m.deflated ? 8 : 0, 2);
        putLe(&directory, 0, 4);
        putLe(&directory, crcOf(m.data), 4);
        putLe(&directory, zip64 ? 0xFFFFFFFF : stored.size(), 4);
        putLe(&directory, zip64 ? 0xFFFFFFFF : m.data.size(), 4);
        putLe(&directory, m.name.size(), 2);
        putLe(&directory, zip64 ? 28 + extra.size() : 0, 2);
        putLe(&directory, 0, 2);  // comment length
        putLe(&directory, 0, 2);  // disk
        putLe(&directory, 0, 2);  // internal attributes
        putLe(&directory, 0, 4);  // external attributes
        putLe(&directory, zip64 ? 0xFFFFFFFF : local, 4);
        directory += m.name;
        if (zip64) {
            directory += extra;
            putLe(&directory, 1, 2);
            putLe(&directory, 24, 2);
            putLe(&directory, m.data.size(), 8);
            putLe(&directory, stored.size(), 8);
            putLe(&directory, local, 8);
        }
    }
    const size_t at = out.size();
    out += directory;
    if (zip64) {
        const size_t record = out.size();
        out += "PK\x06\x06";
        putLe(&out, 44, 8);
        putLe(&out, 45, 2);
        putLe(&out, 45, 2);
        putLe(&out, 0, 8);
        putLe(&out, members.size(), 8);
        putLe(&out, members.size(), 8);
        putLe(&out, directory.size(), 8);
        putLe(&out, at, 8);
        out += "PK\x06\x07";
        putLe(&out, 0, 4);
        putLe(&out, record, 8);
        putLe(&out, 1, 4);
    }
    out += "PK\x05\x06";
    putLe(&out, 0, 4);
    putLe(&out, zip64 ? 0xFFFF : members.size(), 2);
    putLe(&out, zip64 ? 0xFFFF : members.size(), 2);
    putLe(&out, zip64 ? 0xFFFFFFFF : directory.size(), 4);
    putLe(&out, zip64 ? 0xFFFFFFFF : at, 4);
    putLe(&out, 0, 2);
    return out;
}

std::string npyOf(const std::string& descr, const std::string& shape, std::string_view data) {
    return npy("{'descr': " + descr + ", 'fortran_order': False, 'shape': " + shape + ", }", data);
}

bool readNpz(std::string_view bytes, Input* in, std::string* error, bool ignoreUnknown = false, uint64_t limit = 0) {
    qmevo::readers::MemoryLimit memory;
    memory.bytes = limit;
    return qmevo::readers::parseFeaturesNpz(bytes, "f.npz", ignoreUnknown, memory, in, error);
}

// Which members are taken: the features as one array under any of its
// three names, or one array per column; chains beside either; any other
// name refused by it, or skipped when asked.
TEST(FeaturesNpz, TheMembersTakenByTheirNames) {
    const std::string points = npyOf("'<f8'", "(2, 2)", doubles({1.5, -2, 3, 4}));
    const std::string chains = npyOf("'<i4'", "(1, 3)", std::string("\0\0\0\0\2\0\0\0\1\0\0\0", 12));
    const std::string xs = npyOf("'<f8'", "(2,)", doubles({1.5, 3}));
    const std::string ys = npyOf("'>f4'", "(2,)", std::string("\xc0\0\0\0\x40\x80\0\0", 8));
    const std::string flags = npyOf("'|b1'", "(2,)", std::string("\0\1", 2));
    const std::string weight = npyOf("'<f8'", "()", doubles({0.5}));
    const std::vector<qmevo_synth_feature> plain = {{1.5, -2, 0, 1, 1, 0}, {3, 4, 0, 1, 1, 0}};
    struct Case {
        std::vector<ZipMember> members;
        std::vector<qmevo_synth_feature> features;
        size_t chains;
    };
    const Case cases[] = {
        {{{"features.npy", points}}, plain, 0},
        {{{"points.npy", points, true}, {"chains.npy", chains, true}}, plain, 1},
        {{{"chains.npy", chains}, {"arr_0.npy", points}}, plain, 1},
        {{{"y.npy", ys}, {"x.npy", xs, true}, {"flag.npy", flags}, {"weight.npy", weight}},
         {{1.5, -2, 0, 0.5f, 1, 0}, {3, 4, 0, 0.5f, 1, 1}},
         0},
    };
    for (const Case& c : cases) {
        for (const bool zip64 : {false, true}) {
            SCOPED_TRACE(c.members[0].name + (zip64 ? " zip64" : ""));
            Input in;
            std::string error;
            ASSERT_TRUE(readNpz(zip(c.members, zip64), &in, &error)) << error;
            ASSERT_EQ(in.features.size(), c.features.size());
            for (size_t i = 0; i < in.features.size(); ++i) EXPECT_TRUE(sameFeature(in.features[i], c.features[i]));
            EXPECT_EQ(in.chains.size(), c.chains);
        }
    }
    const std::string taken =
        "f.npz: expected the arrays features (or points, or arr_0) and optionally chains, or x, y, and any of "
        "angle, weight, magnitude, flag, chains; found ";
    const std::pair<std::vector<ZipMember>, std::string> refused[] = {
        {{{"x.npy", xs}, {"label.npy", xs}, {"y.npy", xs}},
         taken + "the member 'label.npy' (--ignore-columns, ignore_unknown=True, skips it)"},
        {{{"features", points}}, taken + "'features'"},
        {{{"featurelets.npy", points}, {"chainStart.npy", xs}}, taken + "'featurelets.npy', 'chainStart.npy'"},
        {{{"a.npy", xs},
          {"b.npy", xs},
          {"c.npy", xs},
          {"d.npy", xs},
          {"a_name_longer_than_twenty.npy", xs},
          {"f.npy", xs}},
         taken + "'a.npy', 'b.npy', 'c.npy', 'd.npy' and 2 more"},
        {{{"x.npy", xs}}, taken + "'x.npy'"},
        {{}, taken + "no arrays"},
        {{{"features.npy", points}, {"x.npy", xs}, {"y.npy", xs}}, taken + "features.npy and per-column arrays both"},
        {{{"arr_0.npy", points}, {"points.npy", points}}, taken + "both arr_0.npy and points.npy"},
        {{{"x.npy", xs}, {"x.npy", xs}}, "f.npz: member 'x.npy' given twice"},
        {{{"x.npy", xs}, {"y.npy", npyOf("'<f8'", "(3,)", doubles({1, 2, 3}))}},
         "f.npz: y.npy: expected 2 values (the length of x), found 3"},
        {{{"x.npy", points}, {"y.npy", xs}},
         "f.npz: x.npy: expected a 1-D array of numbers, found descr '<f8' and shape (2, 2)"},
        {{{"x.npy", xs}, {"y.npy", weight}},
         "f.npz: y.npy: expected a 1-D array of numbers, found descr '<f8' and shape ()"},
        {{{"x.npy", xs}, {"y.npy", xs}, {"angle.npy", npyOf("'<f8'", "(2,)", doubles({1}))}},
         "f.npz: angle.npy: expected 16 bytes of data, found 8"},
        {{{"x.npy", xs}, {"y.npy", xs}, {"angle.npy", npyOf("'<f8'", "(2,)", doubles({1, 1e39}))}},
         "f.npz: row 1, angle: expected a number within the 32-bit float range, found 1e+39"},
        {{{"points.npy", npyOf("'<f8'", "(2, 3)", doubles({1, 2, 3, 4, 5, 6}))}},
         "f.npz: points.npy: expected a structured array with fields named as the CSV columns (x, y, and any of "
         "angle, weight, magnitude, flag), or a float or integer array of shape (N, 2), (N, 1, 2) or (N, 6); found "
         "descr '<f8' and shape (2, 3)"},
        // A fault in the chains leaves the features unread.
        {{{"points.npy", points}, {"chains.npy", points}},
         "f.npz: chains.npy: expected integer chains of shape (M, 3) or fields start, length, closed (integers); "
         "found descr '<f8' and shape (2, 2)"},
    };
    for (const auto& [members, message] : refused) {
        SCOPED_TRACE(message);
        Input in;
        std::string error;
        EXPECT_FALSE(readNpz(zip(members), &in, &error));
        EXPECT_EQ(error, message);
        EXPECT_TRUE(in.features.empty() && in.chains.empty());
    }
    Input in;
    std::string error;
    ASSERT_TRUE(readNpz(zip(refused[0].first), &in, &error, true)) << error;
    EXPECT_EQ(in.features.size(), 2U);
}

// A damaged or hostile archive is refused with what is wrong, before any
// size it declares is allocated: cut short, offsets out of the file, sizes
// that no compressed bytes can hold, a member that inflates past its size,
// a CRC that does not match, what zip can hold and .npz does not use.
TEST(FeaturesNpz, ADamagedOrHostileArchiveIsRefused) {
    const std::string points = npyOf("'<f8'", "(2, 2)", doubles({1.5, -2, 3, 4}));
    const std::string good = zip({{"points.npy", points, true}});
    const std::string good64 = zip({{"points.npy", points, true}}, true);
    const size_t entry = good.find("PK\x01\x02");
    const size_t end = good.rfind("PK\x05\x06");
    const size_t entry64 = good64.find("PK\x01\x02");
    const size_t compressed = rawDeflate(points).size();
    auto patched = [](std::string bytes, size_t at, uint64_t v, size_t n) {
        patchLe(&bytes, at, v, n);
        return bytes;
    };
    const std::string member = "f.npz: member 'points.npy': ";
    const std::string bad = "f.npz: not a .npz file (a zip of .npy arrays): ";
    const std::pair<std::string, std::string> cases[] = {
        {good.substr(0, 21), bad + "truncated, no end of its directory"},
        {good.substr(0, good.size() - 1), bad + "no end of its directory (truncated?)"},
        {good.substr(0, good.size() - 3), bad + "no end of its directory (truncated?)"},
        {good.substr(5), bad + "its directory lies outside the file (truncated?)"},
        {patched(good, end + 16, 0xFFFFFF00, 4), bad + "its directory lies outside the file (truncated?)"},
        {patched(good, end + 12, 0x7FFFFFFF, 4), bad + "its directory lies outside the file (truncated?)"},
        {patched(patched(good, end + 8, 0xFFFE, 2), end + 10, 0xFFFE, 2),
         bad + "its directory is too short for its 65534 members"},
        {patched(good, end + 8, 0, 2), bad + "an archive of several disks"},
        {patched(good, end + 10, 0xFFFF, 2), bad + "expected a zip64 locator before the end of its directory"},
        {patched(good, entry + 42, 0xFFFFFFFF, 4),
         member + "expected its local header where the directory says, found none"},
        {patched(good, entry + 42, 1, 4), member + "expected its local header where the directory says, found none"},
        {patched(good, entry + 24, 0xFFFFFFF0, 4), member + "declares 4294967280 bytes, more than its " +
                                                       std::to_string(compressed) + " compressed bytes can hold"},
        {patched(good, entry + 20, 0xFFFFFF, 4),
         member + "its 16777215 compressed bytes run past the start of the directory (truncated?)"},
        {patched(good, entry + 24, 100, 4), "f.npz: points.npy: inflates to more than its declared 100 bytes"},
        {patched(good, entry + 24, points.size() + 1, 4),
         "f.npz: points.npy: inflates to " + std::to_string(points.size()) + " bytes, not its declared " +
             std::to_string(points.size() + 1)},
        {patched(good, entry + 16, crcOf(points) ^ 1, 4),
         "f.npz: points.npy: its data does not match its CRC (corrupt)"},
        {patched(good, entry + 8, 1, 2), "f.npz: member 'points.npy' is encrypted"},
        {patched(good, entry + 10, 12, 2), member + "expected it stored or deflated, found compression method 12"},
        {patched(good, entry + 10, 0, 2), member + "declares " + std::to_string(points.size()) +
                                              " bytes, more than its " + std::to_string(compressed) +
                                              " compressed bytes can hold"},
        {patched(good, entry + 46, 'q', 1),
         member.substr(0, 15) + "qoints.npy': its local header does not match the directory"},
        // zip64: sizes of 2^62 in the extra field, a record not where its locator says.
        {patched(good64, entry64 + 46 + 10 + 4, uint64_t{1} << 62, 8),
         member + "declares 4611686018427387904 bytes, more than its " + std::to_string(compressed) +
             " compressed bytes can hold"},
        {patched(good64, entry64 + 46 + 10 + 20, uint64_t{1} << 62, 8),
         member + "expected its local header where the directory says, found none"},
        {patched(good64, good64.size() - 22 - 20 + 8, 3, 8),
         bad + "its zip64 end record is not where its locator says"},
        {patched(good64, entry64 + 46 + 10 + 2, 8, 2), bad + "a short zip64 field for 'points.npy'"},
    };
    for (const auto& [bytes, message] : cases) {
        SCOPED_TRACE(message);
        Input in;
        std::string error;
        EXPECT_FALSE(readNpz(bytes, &in, &error));
        EXPECT_EQ(error, message);
        EXPECT_TRUE(in.features.empty());
    }
    // The zip64 field found after another; the end record found before an
    // archive comment.
    {
        Input in;
        std::string error;
        std::string commented = patched(good, end + 20, 7, 2) + "PK\x05\x06 hi";
        ASSERT_TRUE(readNpz(commented, &in, &error)) << error;
        EXPECT_EQ(in.features.size(), 2U);
        in = {};
        const std::string timestamp("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
        ASSERT_TRUE(readNpz(zip({{"points.npy", points, true}}, true, timestamp), &in, &error)) << error;
        EXPECT_EQ(in.features.size(), 2U);
    }
    // Corrupt deflate data, whatever zlib calls it.
    std::string corrupt = good;
    corrupt[30 + 10] = '\xff';
    Input in;
    std::string error;
    EXPECT_FALSE(readNpz(corrupt, &in, &error));
    EXPECT_EQ(error.rfind("f.npz: points.npy: ", 0), 0U) << error;
}

// The memory limit holds what inflating and reading take before either
// starts: a bomb of zeros is refused by its declared size, and a member
// whose records would pass the limit by its header.
TEST(FeaturesNpz, TheMemoryLimitHoldsBeforeAMemberIsInflated) {
    const size_t rows = 200000;
    const std::string zeros = npyOf("'<f8'", "(" + std::to_string(rows) + ", 2)", std::string(rows * 16, '\0'));
    const std::string bomb = zip({{"points.npy", zeros, true}});
    ASSERT_LT(bomb.size(), 10000U);
    Input in;
    std::string error;
    EXPECT_FALSE(readNpz(bomb, &in, &error, false, 1 << 20));
    EXPECT_EQ(error, "f.npz: inflating " + std::to_string(zeros.size()) +
                         " bytes exceeds the memory limit of 1 MiB (--max-memory)");
    EXPECT_FALSE(readNpz(bomb, &in, &error, false, 8 << 20));
    EXPECT_EQ(error, "f.npz: reading 200000 features exceeds the memory limit of 8 MiB (--max-memory)");
    ASSERT_TRUE(readNpz(bomb, &in, &error, false, 32 << 20)) << error;
    EXPECT_EQ(in.features.size(), rows);
    // Through readInput, a stored archive larger than the limit is refused as it comes.
    Scratch scratch;
    InputOptions options;
    options.maxMemory = 1 << 20;
    in = {};
    const std::string stored = scratch.write("s.npz", zip({{"points.npy", zeros}}));
    EXPECT_FALSE(qmevo::readers::readInput(stored, options, &in, &error));
    EXPECT_EQ(error, stored + ": holding the .npz whole exceeds the memory limit of 1 MiB (--max-memory)");
}

// ---------------------------------------------------------------- inputs

TEST(FeaturesInput, GzipFilesAndStreamsReadAsTheirText) {
    Scratch scratch;
    const std::string text = "# x,y,flag\n" + std::string("1.25,-2,1\n3,4,0\n");
    Input plain;
    std::string error;
    ASSERT_TRUE(parseFeaturesCsv(text, "t.csv", &plain, &error)) << error;
    ASSERT_EQ(plain.features.size(), 2u);
    const std::string gz = gzip(text);
    struct Case {
        std::string bytes;
        size_t records;  // 0: refused with `message`
        std::string message;
    };
    const std::string half = gzip(text.substr(0, 11));  // "# x,y,flag\n"
    const std::string rest = gzip(text.substr(11));
    const Case cases[] = {
        {gz, 2, ""},
        {half + rest, 2, ""},  // two members, as `cat a.gz b.gz` makes
        {gz.substr(0, gz.size() - 5), 0, "g.gz: truncated gzip data"},
        {gz + "junk", 0, "g.gz: expected the end of the gzip data, found more bytes"},
        {gz.substr(0, 10) + std::string(20, '\xff'), 0, "g.gz: corrupt gzip data ("},
        {gzip(npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }", doubles({1.25, -2, 3, 4}))), 2, ""},
        {gzip("x,y\n1,2,3\n"), 0, "g.gz:2:5: expected 2 columns (x,y), found 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = scratch.write("g.gz", c.bytes);
        for (const bool fromFile : {true, false}) {
            Input in;
            error.clear();
            bool ok = false;
            if (fromFile) {
                ok = qmevo::readers::readInput(path, InputOptions{}, &in, &error);
                EXPECT_EQ(error.rfind(path, 0) == 0 || ok, true);
                error = ok ? error : "g.gz" + error.substr(path.size());
            } else {
                ok = qmevo::readers::readInputBytes(c.bytes, "g.gz", InputOptions{}, &in, &error);
            }
            EXPECT_EQ(ok, c.records != 0) << error;
            if (c.records == 0) {
                EXPECT_EQ(error.substr(0, c.message.size()), c.message);
                continue;
            }
            ASSERT_EQ(in.features.size(), c.records);
            EXPECT_EQ(in.features[0].x, 1.25);
            EXPECT_EQ(in.features[1].y, 4.0);
        }
    }
    // Through a pipe, in small writes.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        for (const char c : gz) (void)!write(fds[1], &c, 1);
        close(fds[1]);
    });
    Input in;
    EXPECT_TRUE(qmevo::readers::readInputFd(fds[0], "pipe", InputOptions{}, &in, &error)) << error;
    writer.join();
    close(fds[0]);
    ASSERT_EQ(in.features.size(), 2u);
    EXPECT_TRUE(sameFeature(in.features[0], plain.features[0]));
}

// Standard input that is a regular file is read from where it stands, as
// `{ read -r first; qmevo-features -; } < file` leaves it.
TEST(FeaturesInput, StandardInputFromItsCurrentPosition) {
    Scratch scratch;
    const std::string path = scratch.write("s.csv", "not a header\nx,y\n1,2\n");
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 13, SEEK_SET), 13);
    const int saved = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    Input in;
    std::string error;
    const bool ok = qmevo::readers::readInput("-", InputOptions{}, &in, &error);
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(fd);
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(in.features.size(), 1u);
    EXPECT_EQ(in.features[0].x, 1.0);
}

// Endless input with no header stops at line 1, having read a few pieces of
// it, not all that arrives.
TEST(FeaturesInput, EndlessInputStopsAtItsFirstFault) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr size_t kCap = size_t{256} << 20;  // what a reader that reads it all gets, then the end
    size_t written = 0;
    std::thread writer([&] {
        const std::vector<char> zeros(size_t{1} << 16, '\0');
        while (written < kCap) {
            const ssize_t n = write(fds[1], zeros.data(), zeros.size());
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    Input in;
    std::string error;
    EXPECT_FALSE(qmevo::readers::readInputFd(fds[0], "zeros", InputOptions{}, &in, &error));
    close(fds[0]);
    writer.join();
    EXPECT_EQ(error.substr(0, 30), "zeros:1:1: expected the header");
    EXPECT_LT(written, size_t{16} << 20);
    // A piece larger than a line may be is refused as it is fed, not kept.
    CsvStream stream("big", &in);
    EXPECT_FALSE(stream.feed(std::string(size_t{3} << 20, '7'), &error));
    EXPECT_EQ(error.substr(0, 30), "big:1:1: expected the header '");
    // And the device itself.
    error.clear();
    EXPECT_FALSE(qmevo::readers::readInput("/dev/zero", InputOptions{}, &in, &error));
    EXPECT_EQ(error.substr(0, 34), "/dev/zero:1:1: expected the header");
}

// A regular file cut short, or grown, while it is read: a message, never a
// crash (a mapped file cut short is a SIGBUS) nor a silently short read. The
// change is made between two pieces, from the progress report.
TEST(FeaturesInput, AFileThatChangesWhileReadIsAFault) {
    Scratch scratch;
    std::string text = "x,y\n";
    while (text.size() < (size_t{3} << 20)) text += "1.5,2.5\n";
    for (const off_t size : {off_t{0}, off_t{3} << 19, off_t{4} << 20}) {
        SCOPED_TRACE(size);
        const std::string path = scratch.write("live.csv", text);
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        InputOptions options;
        int reports = 0;
        options.onProgress = [&](double) {
            if (reports++ == 0) {
                EXPECT_EQ(ftruncate(fd, size), 0);
            }
        };
        Input in;
        std::string error;
        EXPECT_FALSE(qmevo::readers::readInput(path, options, &in, &error));
        EXPECT_NE(error.find("live.csv: changed while it was read"), std::string::npos) << error;
        EXPECT_GE(reports, 1);
        close(fd);
    }
    // Left alone, the same file reads whole, with reports up to the end.
    const std::string path = scratch.write("still.csv", text);
    InputOptions options;
    double last = 0.0;
    options.onProgress = [&](double fraction) { last = fraction; };
    Input in;
    std::string error;
    ASSERT_TRUE(qmevo::readers::readInput(path, options, &in, &error)) << error;
    EXPECT_EQ(in.features.size(), (text.size() - 4) / 8);
    EXPECT_EQ(last, 1.0);
}

// ---------------------------------------------------------------- the table of formats

// A file of each format of the table and the features it holds (the same
// in each): a new format adds its row here.
struct FormatSample {
    std::string_view format;
    std::string bytes;
};

std::vector<FormatSample> formatSamples() {
    return {
        {"CSV", "x,y\n1.5,-2\n3,4\n"},
        {".npy", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }", doubles({1.5, -2, 3, 4}))},
        {".npz",
         zip({{"arr_0.npy",
               npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }", doubles({1.5, -2, 3, 4})), true}})},
    };
}

// Positions alone, which every format holds; the other columns defaulted.
const qmevo_synth_feature kSampleFeatures[] = {{1.5, -2, 0, 1, 1, 0}, {3, 4, 0, 1, 1, 0}};

TEST(InputFormats, EveryFormatReadsUnderEachOfItsNamesPlainAndGzipped) {
    Scratch scratch;
    const auto samples = formatSamples();
    std::set<std::string> named;
    for (const qmevo::readers::InputFormat& format : qmevo::readers::inputFormats()) {
        SCOPED_TRACE(std::string(format.name));
        const auto sample = std::find_if(samples.begin(), samples.end(),
                                         [&](const FormatSample& s) { return s.format == format.name; });
        ASSERT_NE(sample, samples.end()) << "no sample of this format in formatSamples()";
        ASSERT_FALSE(format.suffixes.empty());
        for (const std::string_view suffix : format.suffixes) {
            for (const bool compressed : {false, true}) {
                const std::string name = "sample" + std::string(suffix) + (compressed ? ".gz" : "");
                SCOPED_TRACE(name);
                EXPECT_TRUE(named.insert(name.substr(6)).second) << "a suffix of two formats";
                EXPECT_EQ(qmevo::readers::chooseFormat(sample->bytes, "sample" + std::string(suffix)).name,
                          format.name);
                const std::string bytes = compressed ? gzip(sample->bytes) : sample->bytes;
                Input in;
                std::string error;
                ASSERT_TRUE(qmevo::readers::readInput(scratch.write(name, bytes), InputOptions{}, &in, &error))
                    << error;
                ASSERT_EQ(in.features.size(), std::size(kSampleFeatures));
                for (size_t i = 0; i < in.features.size(); ++i) {
                    EXPECT_TRUE(sameFeature(in.features[i], kSampleFeatures[i]));
                }
            }
        }
    }
    // The Python package's folders take exactly these names.
    const auto suffixes = qmevo::readers::inputSuffixes();
    EXPECT_EQ(std::set<std::string>(suffixes.begin(), suffixes.end()), named);
}

// --ignore-columns reaches the CSV reader from readInput, plain and gzipped.
TEST(FeaturesInput, UnknownColumnsAreSkippedOnlyWhenAsked) {
    Scratch scratch;
    const std::string text = "x,label,y\n1,cat,2\n";
    for (const std::string& path : {scratch.write("l.csv", text), scratch.write("l.csv.gz", gzip(text))}) {
        SCOPED_TRACE(path);
        Input in;
        std::string error;
        EXPECT_FALSE(qmevo::readers::readInput(path, InputOptions{}, &in, &error));
        EXPECT_NE(error.find("found the column 'label' (--ignore-columns"), std::string::npos) << error;
        InputOptions options;
        options.ignoreUnknownColumns = true;
        ASSERT_TRUE(qmevo::readers::readInput(path, options, &in, &error)) << error;
        ASSERT_EQ(in.features.size(), 1U);
        EXPECT_TRUE(sameFeature(in.features[0], {1, 2, 0, 1, 1, 0}));
    }
}

TEST(InputFormats, ChainsFilesGoWithTheFormatsThatTakeThem) {
    Scratch scratch;
    const std::string csv = scratch.write("c.csv", "x,y\n1,2\nstart,length,closed\n0,1,0\n");
    const std::string npyFile =
        scratch.write("f.npy", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2), }", doubles({1, 2})));
    struct Case {
        std::string features, chains, message;
    };
    const Case cases[] = {
        {csv, npyFile, csv + ": --chains goes with a .npy feature file; a CSV file holds its own chains"},
        {npyFile, csv, csv + ": expected a .npy file of chains"},
    };
    for (const Case& c : cases) {
        InputOptions options;
        options.chainsPath = c.chains;
        Input in;
        std::string error;
        EXPECT_FALSE(qmevo::readers::readInput(c.features, options, &in, &error));
        EXPECT_EQ(error, c.message);
    }
}

// docs/formats.md's table, row by row, as the table of formats has it.
TEST(InputFormats, TheFormatsPageHasARowForEachFormat) {
    std::ifstream page(QMEVO_FORMATS_PAGE);
    ASSERT_TRUE(page) << QMEVO_FORMATS_PAGE;
    std::vector<std::string> rows;
    std::string line;
    bool inTable = false;
    while (std::getline(page, line)) {
        if (line.rfind("| Format |", 0) == 0) {
            inTable = true;
        } else if (inTable && line.rfind("| ---", 0) != 0) {
            if (line.rfind("| ", 0) != 0) break;
            rows.push_back(line);
        }
    }
    std::vector<std::string> expected;
    for (const qmevo::readers::InputFormat& f : qmevo::readers::inputFormats()) {
        std::string suffixes;
        for (const std::string_view s : f.suffixes) {
            for (const char* gz : {"", ".gz"}) suffixes += (suffixes.empty() ? "`" : ", `") + std::string(s) + gz + "`";
        }
        const std::string chains = f.chains == qmevo::readers::ChainsFrom::TheFile ? "in the file"
                                   : f.chains == qmevo::readers::ChainsFrom::ChainsFile
                                       ? "`--chains FILE`: " + std::string(f.chainsFileHelp)
                                       : "none";
        expected.push_back("| " + std::string(f.name) + " | " + suffixes + " | " + std::string(f.recognisedBy) + " | " +
                           chains + " | " + std::string(f.help) + " |");
    }
    EXPECT_EQ(rows, expected);
}

// ---------------------------------------------------------------- streams and limits

// `read` on a thread of its own; a read that has not returned after 20 s is
// a hang, which ends the run (the thread cannot be stopped).
template <typename F>
void withinSeconds(const std::string& what, F read) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread reader([&] {
        read();
        const std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(20), [&] { return finished; })) {
        std::fprintf(stderr, "%s: still reading after 20 s\n", what.c_str());
        std::_Exit(1);
    }
    lock.unlock();
    reader.join();
}

// A fault is reported at once: on a pipe whose writer keeps it open (the
// read-ahead thread, blocked in a read, must not be waited for), on a gzip
// file whose read-ahead thread waits for room (its reader slow to take the
// pieces), and on a file that fails to read (EIO).
TEST(FeaturesInput, AFaultIsReportedAtOnceWhateverTheWriterDoes) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string badCsv = "x,y\n1,2\nbad\n";
    const std::string badHeader = npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2), 'x': 1}", "");
    // The fault in the second piece: by then the read-ahead thread has gone
    // on to the next read, or filled every buffer.
    std::string badLater = "x,y\n";
    while (badLater.size() < (size_t{3} << 19)) badLater += "1.25,2.5\n";
    const std::string lateLine = std::to_string(std::count(badLater.begin(), badLater.end(), '\n') + 1);
    badLater += "bad\n";
    std::string badLaterThenMore = badLater;
    while (badLaterThenMore.size() < (size_t{24} << 20)) badLaterThenMore += "1.25,2.5\n";
    struct Case {
        const char* name;
        std::string bytes;
        bool pipe;  // else a file
        bool slow;  // its reader waits after the first piece
        std::string error;
    };
    const Case cases[] = {
        {"bad.csv", badCsv, true, false, "s:3:1: x: expected a number, found 'bad'"},
        {"bad.csv.gz", gzip(badCsv), true, false, "s:3:1: x: expected a number, found 'bad'"},
        {"late.csv.gz", gzip(badLater), true, false, "s:" + lateLine + ":1: x: expected a number, found 'bad'"},
        {"bad.npy.gz", gzip(badHeader), true, false, "s: unexpected key 'x' in the .npy header"},
        {"long.csv.gz", gzip(badLaterThenMore), false, true, ":" + lateLine + ":1: x: expected a number, found 'bad'"},
        {"/proc/self/mem", "", false, false, "/proc/self/mem: read error: " + std::string(std::strerror(EIO))},
    };
    Scratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Input in;
        std::string error;
        bool ok = true;
        InputOptions options;
        if (c.slow) {
            options.onProgress = [](double /*fraction*/) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            };
        }
        if (c.pipe) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_LT(c.bytes.size(), size_t{60000});  // within the pipe's buffer
            ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
            withinSeconds(c.name, [&] { ok = qmevo::readers::readInputFd(fds[0], "s", options, &in, &error); });
            close(fds[1]);  // only now: the writer holds it open all along
            close(fds[0]);
        } else {
            const std::string path = c.bytes.empty() ? c.name : scratch.write(c.name, c.bytes);
            withinSeconds(c.name, [&] { ok = qmevo::readers::readInput(path, options, &in, &error); });
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// `pieces` from a stream whose every read returns exactly one of them (a
// socket of packets), as a pipe may cut a file.
bool readInPieces(const std::vector<std::string>& pieces, const std::string& name, Input* in, std::string* error) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    std::thread writer([&] {
        for (const std::string& piece : pieces) {
            if (send(ends[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        }
        close(ends[1]);
    });
    const bool ok = qmevo::readers::readInputFd(ends[0], name, InputOptions{}, in, error);
    shutdown(ends[0], SHUT_RDWR);
    writer.join();
    close(ends[0]);
    return ok;
}

// Every format reads the same whatever the pieces its bytes come in: a .npy
// whose first 6 to 9 bytes come alone, a gzip of two members cut in them.
TEST(FeaturesInput, AnInputReadsTheSameInPiecesOfAnySize) {
    const std::string file =
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3, 2), }", doubles({1, 2, 3, 4, 5, 6}));
    const std::string members = gzip(file.substr(0, 8)) + gzip(file.substr(8));
    struct Case {
        const char* what;
        std::string bytes;
        size_t cut;
    };
    const Case cases[] = {
        {"magic alone", file, 6},
        {"magic and version", file, 7},
        {"all but the header length", file, 9},
        {"two members, cut at 8", members, 8},
        {"two members, cut at 30", members, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Input in;
        std::string error;
        ASSERT_TRUE(readInPieces({c.bytes.substr(0, c.cut), c.bytes.substr(c.cut)}, "-", &in, &error)) << error;
        ASSERT_EQ(in.features.size(), 3u);
        EXPECT_TRUE(sameFeature(in.features[2], {5, 6, 0, 1, 1, 0}));
    }
}

// A .npy longer than its data says how much it holds, not how much had
// been read when the fault was seen, where its size is known (a file, bytes
// in memory); a gzip or a stream is not read on to count it, as its writer
// may keep it open, and says "more" whatever its pieces. Its header's other
// faults come first.
TEST(FeaturesInput, ANpyLongerThanItsDataSaysHowMuchItHolds) {
    const std::string file = npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2), }", doubles({1, 2})) +
                             std::string(size_t{3} << 20, 'j');
    const std::string longer = ": expected 16 bytes of data for shape (1, 2), found " + std::to_string(16 + (3 << 20));
    Scratch scratch;
    const std::string plain = scratch.write("l.npy", file);
    const std::string gz = scratch.write("l.npy.gz", gzip(file));
    const std::string more = ": expected 16 bytes of data for shape (1, 2), found more";
    for (const auto& [path, expected] : {std::pair{plain, longer}, std::pair{gz, more}}) {
        Input in;
        std::string error;
        EXPECT_FALSE(qmevo::readers::readInput(path, InputOptions{}, &in, &error));
        EXPECT_EQ(error, path + expected);
    }
    Input in;
    std::string error;
    EXPECT_FALSE(qmevo::readers::readInputBytes(file, "m", InputOptions{}, &in, &error));
    EXPECT_EQ(error, "m" + longer);
    std::vector<std::string> pieces = {file.substr(0, 100)};
    for (size_t at = 100; at < file.size(); at += 65536) pieces.push_back(file.substr(at, 65536));
    EXPECT_FALSE(readInPieces(pieces, "s", &in, &error));
    EXPECT_EQ(error, "s" + more);
    const std::string threeColumns =
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 3), }", doubles({1, 2, 3})) + "more";
    EXPECT_FALSE(qmevo::readers::readInputBytes(threeColumns, "m", InputOptions{}, &in, &error));
    EXPECT_EQ(error.find("m: expected a structured array"), 0U) << error;
}

// What the memory limit refuses, with its message, before the data that
// would exceed it is read; and what it lets through.
std::string repeated(std::string_view text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

TEST(FeaturesInput, TheMemoryLimitRefusesWhatWouldExceedIt) {
    std::string lines = "x,y\n";
    for (int i = 0; i < 600000; ++i) lines += "1,2\n";
    std::string deep =
        "{'descr': " + std::string(9, '[') + "'x'" + std::string(9, ']') + ", 'fortran_order': False, 'shape': (0,), }";
    std::string longHeader = "{'descr': '<f8', 'fortran_order': False, 'shape': (0, 2), }";
    longHeader += std::string(10001 - longHeader.size(), ' ');
    struct Case {
        const char* what;
        std::string bytes;
        uint64_t limit;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {"a shape beyond the limit, without its data",
         npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1000000000, 2), }", ""), uint64_t{1} << 30,
         "s: reading 1000000000 records of 16000000128 bytes exceeds the memory limit of 1 GiB (--max-memory)"},
        {"a gzip of lines beyond the limit", gzip(lines), uint64_t{9} << 20,
         "s:16386:1: reading more than 16384 features exceeds the memory limit of 9 MiB (--max-memory)"},
        {"the same within it", gzip(lines), uint64_t{64} << 20, ""},
        {"a header longer than numpy reads", npy(longHeader, ""), 0,
         "s: expected a .npy header of at most 10000 bytes, as numpy reads, found one of 10038 bytes"},
        {"a header nested deeper than a .npy's", npy(deep, ""), 0, "s: unreadable .npy header"},
        {"an empty array", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (0, 2), }", ""), 0, ""},
        // Each record counted at its own size, once, as it is decoded
        // straight into the set's block: 200,000 features take 6.4 MB,
        // beyond 8 MiB with the buffers; 100,000 chains (below), held as
        // bytes and records twice, 4.8 MB, within it.
        {"features counted at their size",
         npy("{'descr': '<f8', 'fortran_order': False, 'shape': (200000, 2), }", std::string(3200000, '\0')),
         uint64_t{8} << 20,
         "s: reading 200000 records of 3200128 bytes exceeds the memory limit of 8 MiB (--max-memory)"},
        // The limit is exact: 2 MiB for the piece that may run past the
        // data's end, and the records once, 65,536 features in all.
        {"a .npy at the limit exactly",
         npy("{'descr': '<f8', 'fortran_order': False, 'shape': (65536, 2), }", std::string(1048576, '\0')),
         (uint64_t{2} << 20) + 65536 * 32, ""},
        {"a byte beyond it",
         npy("{'descr': '<f8', 'fortran_order': False, 'shape': (65536, 2), }", std::string(1048576, '\0')),
         (uint64_t{2} << 20) + 65536 * 32 - 1,
         "s: reading 65536 records of 1048704 bytes exceeds the memory limit of 4.0 MiB (--max-memory)"},
        // Lines of one byte a column (empty positions, allowed as NaN): the
        // records are counted against the limit as they are read.
        {"more lines than the room reserved", "x,y\n" + repeated(",\n", 200000), uint64_t{16} << 20,
         "s:131074:1: reading more than 131072 features exceeds the memory limit of 16 MiB (--max-memory)"},
        {"the same within the limit", "x,y\n" + repeated(",\n", 200000), uint64_t{32} << 20, ""},
        // Chains count too: as a vector that doubles, with where each was read.
        {"chains beyond the limit", "x,y\n1,2\nstart,length,closed\n" + repeated("0,1,0\n", 100000), uint64_t{9} << 20,
         "s:32772:1: reading more than 1 features and 32768 chains exceeds the memory limit of 9 MiB (--max-memory)"},
        {"the same within it", "x,y\n1,2\nstart,length,closed\n" + repeated("0,1,0\n", 100000), uint64_t{16} << 20, ""},
    };
    Scratch scratch;
    const std::string chains = scratch.write(
        "c.npy", npy("{'descr': '<i4', 'fortran_order': False, 'shape': (100000, 3), }", std::string(1200000, '\0')));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InputOptions options;
        options.maxMemory = c.limit;
        options.allowNonfinite = true;
        Input in;
        std::string error;
        const bool ok = qmevo::readers::readInputBytes(c.bytes, "s", options, &in, &error);
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << error;
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(qmevo::readers::exceedsMemoryLimit(error), c.limit != 0) << error;
    }
    InputOptions options;
    options.maxMemory = uint64_t{8} << 20;
    options.chainsPath = chains;
    Input in;
    std::string error;
    ASSERT_TRUE(qmevo::readers::readInputBytes(
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2), }", doubles({1, 2})), "s", options, &in, &error))
        << error;
    EXPECT_EQ(in.chains.size(), 100000U);
}

// A larger limit never refuses what a smaller one reads: a file whose size
// would let the reader reserve room for twice its records, read under each
// limit from 8 MiB to 48 MiB.
TEST(FeaturesInput, WhatTheLimitReadsGrowsWithTheLimit) {
    Scratch scratch;
    std::string text = "x,y\n";
    while (text.size() < (size_t{3} << 20)) text += "1.5,2.5\n";
    const std::string path = scratch.write("m.csv", text);
    bool readOnce = false;
    int refused = 0;
    for (uint64_t mib = 8; mib <= 48; ++mib) {
        SCOPED_TRACE(mib);
        InputOptions options;
        options.maxMemory = mib << 20;
        Input in;
        std::string error;
        const bool ok = qmevo::readers::readInput(path, options, &in, &error);
        if (!ok) {
            ++refused;
            EXPECT_TRUE(qmevo::readers::exceedsMemoryLimit(error)) << error;
        }
        EXPECT_FALSE(readOnce && !ok) << "refused under " << mib << " MiB, read under less: " << error;
        readOnce = readOnce || ok;
    }
    EXPECT_TRUE(readOnce);
    EXPECT_GT(refused, 0);
}

// ---------------------------------------------------------------- records held once

// Little-endian bytes of `values`, each of `T`.
template <typename T>
std::string bytesOf(std::initializer_list<T> values) {
    std::string out;
    for (const T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);  // a little-endian host
    return out;
}

// A .npy read in pieces is decoded as they come, straight into the block the
// header sized: the same records, and the same first fault, as the whole
// file read at once, wherever the pieces are cut (within a row, within a
// value, within the header), for each layout the decoder tells apart.
TEST(RecordsHeldOnce, NpyDecodedAsItsBytesComeReadsAsTheWholeFile) {
    // Valid read in either order: what is a flag or an angle in one is a
    // number of the same kind in the other.
    const std::string rows6 = doubles({5e-324, 4e300, 0.5, 1, 2, 1, 3, -0.0, -1, 0, NAN, 0, -7.5, 0.25, 3, 1, 7, -3});
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;  // empty: read
    };
    const Case cases[] = {
        {"(N, 6) in C order", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3, 6), }", rows6), ""},
        {"(N, 6) in Fortran order", npy("{'descr': '<f8', 'fortran_order': True, 'shape': (3, 6), }", rows6), ""},
        {"the record's own layout, copied as it is",
         npy("{'descr': [('x', '<f8'), ('y', '<f8'), ('angle', '<f4'), ('weight', '<f4'), ('magnitude', '<f4'), "
             "('flag', '<i4')], 'fortran_order': False, 'shape': (2,), }",
             doubles({1.25, -3}) + bytesOf<float>({0.5f, 2, -1}) + bytesOf<int32_t>({7}) + doubles({9, 1e-300}) +
                 bytesOf<float>({-0.0f, 0, 3}) + bytesOf<int32_t>({-2})),
         ""},
        {"fields in another order and width",
         npy("{'descr': [('flag', '<i2'), ('y', '<f4'), ('x', '>f8')], 'fortran_order': False, 'shape': (2,), }",
             bytesOf<int16_t>({3}) + bytesOf<float>({2.5f}) + std::string("\x3f\xf0\0\0\0\0\0\0", 8) +
                 bytesOf<int16_t>({-1}) + bytesOf<float>({-4}) + std::string("\xc0\x00\0\0\0\0\0\0", 8)),
         ""},
        {"an int32 contour",
         npy("{'descr': '<i4', 'fortran_order': False, 'shape': (3, 1, 2), }",
             bytesOf<int32_t>({1, 2, -3, 4, 5, 2147483647})),
         ""},
        // Columns come one after the other: the angle's fault in row 2 is met
        // before the flag's in row 1, which comes first in row order.
        {"two faults in Fortran order",
         npy("{'descr': '<f8', 'fortran_order': True, 'shape': (3, 6), }",
             doubles({1, 2, 3, 1, 2, 3, 0, 0, 1e39, 1, 1, 1, 1, 1, 1, 0, 2.5, 0})),
         "p: row 1, flag: expected an integer"},
        {"a fault in a file cut short: its size is told first",
         npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 6), }", doubles({1, 2, 1e39, 1, 1, 0, 3, 4})),
         "p: expected 96 bytes of data for shape (2, 6), found 64 (truncated)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Input whole;
        std::string wholeError;
        const bool wholeOk = qmevo::readers::parseFeaturesNpy(c.bytes, "p", &whole, &wholeError);
        ASSERT_EQ(wholeOk, *c.error == 0) << wholeError;
        if (!wholeOk) {
            EXPECT_EQ(wholeError.substr(0, std::strlen(c.error)), c.error);
        }
        std::vector<std::vector<std::string>> cuts;
        for (size_t cut = 1; cut < c.bytes.size(); ++cut) cuts.push_back({c.bytes.substr(0, cut), c.bytes.substr(cut)});
        for (const size_t size : {size_t{1}, size_t{3}, size_t{7}}) {
            std::vector<std::string> pieces;
            for (size_t at = 0; at < c.bytes.size(); at += size) pieces.push_back(c.bytes.substr(at, size));
            cuts.push_back(pieces);
        }
        for (const auto& pieces : cuts) {
            SCOPED_TRACE("first piece of " + std::to_string(pieces[0].size()) + " bytes, " +
                         std::to_string(pieces.size()) + " pieces");
            Input in = qmevo::readers::inputInSet();
            std::string error;
            const bool ok = readInPieces(pieces, "p", &in, &error);
            ASSERT_EQ(ok, wholeOk) << error;
            if (!ok) {
                EXPECT_EQ(error, wholeError);
                EXPECT_TRUE(in.features.empty());
                continue;
            }
            ASSERT_EQ(in.features.size(), whole.features.size());
            for (size_t i = 0; i < in.features.size(); ++i) EXPECT_TRUE(sameFeature(in.features[i], whole.features[i]));
        }
    }
}

// Read for the tool, every format and path writes its records into the
// blocks of the set that the queries then run on: the set's blocks are the
// input's, with its exact counts, and hold what a plain read gives. An input
// of plain memory is copied into a set of its own.
TEST(RecordsHeldOnce, ReadForTheToolTheRecordsAreTheSetsBlocks) {
    Scratch scratch;
    const std::string csv =
        kHeader + "1,2,0.5,1,2,1\n3,4,0,0,0,0\n-5,6.25,1,1,1,1\nstart,length,closed\n0,2,1\n2,1,0\n";
    const std::string rows = doubles({1, 2, 3, 4, 5, 6, 7, 8});
    const std::string npyFile = npy("{'descr': '<f8', 'fortran_order': False, 'shape': (4, 2), }", rows);
    struct Case {
        const char* what;
        std::string path;   // read as a file, or as bytes when empty
        std::string bytes;  // the bytes, for those
        size_t features, chains;
    };
    const Case cases[] = {
        {"CSV file", scratch.write("a.csv", csv), csv, 3, 2},
        {"gzip CSV file", scratch.write("a.csv.gz", gzip(csv)), gzip(csv), 3, 2},
        {".npy file", scratch.write("a.npy", npyFile), npyFile, 4, 0},
        {"gzip .npy file", scratch.write("a.npy.gz", gzip(npyFile)), gzip(npyFile), 4, 0},
        {"CSV bytes", "", csv, 3, 2},
        {".npy bytes", "", npyFile, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Input plain;
        Input in = qmevo::readers::inputInSet();
        std::string error;
        ASSERT_TRUE(c.path.empty() ? qmevo::readers::readInputBytes(c.bytes, "b", InputOptions{}, &in, &error)
                                   : qmevo::readers::readInput(c.path, InputOptions{}, &in, &error))
            << error;
        ASSERT_TRUE(qmevo::readers::readInputBytes(c.bytes, "b", InputOptions{}, &plain, &error)) << error;
        ASSERT_EQ(in.features.size(), c.features);
        ASSERT_EQ(in.chains.size(), c.chains);
        const qmevo_synth_feature* features = in.features.data();
        const std::shared_ptr<qmevo::FeatureSet> set = qmevo::readers::shareSet(in);
        EXPECT_EQ(set->raw()->features, features);
        EXPECT_EQ(set->raw()->chains, c.chains > 0 ? in.chains.data() : nullptr);
        EXPECT_EQ(set->numFeatures(), static_cast<int32_t>(c.features));
        EXPECT_EQ(set->numChains(), static_cast<int32_t>(c.chains));
        for (size_t i = 0; i < c.features; ++i) EXPECT_TRUE(sameFeature(set->features()[i], plain.features[i]));
        for (size_t j = 0; j < c.chains; ++j) {
            EXPECT_EQ(std::memcmp(&set->chains()[j], &plain.chains[j], sizeof(qmevo_synth_chain)), 0);
        }
        const std::shared_ptr<qmevo::FeatureSet> copy = qmevo::readers::shareSet(plain);
        EXPECT_NE(copy->raw()->features, plain.features.data());
        EXPECT_EQ(std::memcmp(copy->raw()->features, set->raw()->features, c.features * sizeof(qmevo_synth_feature)),
                  0);
        // Taken out of the input, the set keeps its blocks and the input is empty.
        const qmevo::FeatureSet taken = qmevo::readers::takeSet(in);
        EXPECT_EQ(taken.raw()->features, features);
        EXPECT_TRUE(in.features.empty());
    }
}

// Records made one by one grow their block by doubling, through the set's
// sizing, which need not keep what a block held: every record survives each
// growth, and the set ends with exactly the records made.
TEST(RecordsHeldOnce, RecordsMadeOneByOneSurviveTheSetsGrowth) {
    Input in = qmevo::readers::inputInSet();
    for (int i = 0; i < 1000; ++i) {
        in.features.push_back(qmevo_synth_feature{i * 1.0, -i * 1.0, 0, 1, 1, i});
        if (i % 10 == 0) in.chains.push_back(qmevo_synth_chain{i, 10, i % 3});
    }
    const std::vector<qmevo_synth_feature> more = {{-1, -2, 0, 1, 1, 0}, {-3, -4, 0, 1, 1, 0}};
    in.features.insert(in.features.end(), more.begin(), more.end());
    const std::shared_ptr<qmevo::FeatureSet> set = qmevo::readers::shareSet(in);
    ASSERT_EQ(set->numFeatures(), 1002);
    EXPECT_TRUE(sameFeature(set->features()[1001], more[1]));
    ASSERT_EQ(set->numChains(), 100);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(sameFeature(set->features()[static_cast<size_t>(i)], {i * 1.0, -i * 1.0, 0, 1, 1, i}));
    }
    for (size_t j = 0; j < 100; ++j) EXPECT_EQ(set->chains()[j].start, static_cast<int32_t>(10 * j));
}

}  // namespace
