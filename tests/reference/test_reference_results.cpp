// This build's results against the committed file, bit for bit: every
// processor and build must give the same. A mismatch names the case and the
// field, with both values.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reference_cases.hpp"

namespace {

namespace ref = qmevo::reference;

// A path that cannot be opened gives an empty string, because nothing is streamed in, and the
// caller turns that into a failure. Binary mode keeps line endings as they are stored.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Adds the note in brackets for the reader: value 409ffb9f2c6b0a5a with note 2046.86 prints as
// "409ffb9f2c6b0a5a (2046.86)", and an empty note adds nothing.
std::string shown(const ref::Result& r) {
    return r.value + (r.note.empty() ? "" : " (" + r.note + ")");
}

TEST(ReferenceResults, EveryResultHasTheCommittedBits) {
    const std::string text = readFile(QMEVO_REFERENCE_RESULTS);
    ASSERT_FALSE(text.empty()) << QMEVO_REFERENCE_RESULTS << ": missing or empty";
    std::vector<ref::Result> committed;
    std::string error;
    ASSERT_TRUE(ref::parseResults(text, &committed, &error)) << QMEVO_REFERENCE_RESULTS << ": " << error;
    const std::vector<ref::Result> computed = ref::computeResults(QMEVO_TOOL_DATA_DIR);
    // Stops here when nothing was computed, since every committed entry would otherwise be
    // reported as no longer computed.
    ASSERT_FALSE(computed.empty());

    // The map points into committed, so that vector must stay alive and unchanged while the map is
    // in use.
    std::map<std::pair<std::string, std::string>, const ref::Result*> expected;
    for (const ref::Result& r : committed) {
        // For a repeated key, emplace keeps the first entry and returns false, so the comparison
        // below uses the first.
        EXPECT_TRUE(expected.emplace(std::pair{r.caseName, r.field}, &r).second)
            << "the file holds " << r.caseName << " " << r.field << " twice";
    }
    int differing = 0;
    for (const ref::Result& r : computed) {
        const auto it = expected.find({r.caseName, r.field});
        if (it == expected.end()) {
            ADD_FAILURE() << "case " << r.caseName << ", field " << r.field << ": computed " << shown(r)
                          << ", not in the file (regenerate it: cmake --workflow --preset reference-results)";
            continue;
        }
        // Only the value strings decide; a changed note alone is not a difference.
        if (it->second->value != r.value) {
            ++differing;
            ADD_FAILURE() << "case " << r.caseName << ", field " << r.field << ": expected " << shown(*it->second)
                          << ", got " << shown(r);
        }
        // Matched entries leave the map, so what remains after the loop is no longer computed. A
        // key computed twice also shows up, because its second lookup finds nothing.
        expected.erase(it);
    }
    for (const auto& [key, r] : expected) {
        ADD_FAILURE() << "case " << key.first << ", field " << key.second << ": in the file, no longer computed";
    }
    EXPECT_EQ(differing, 0) << "of " << computed.size() << " results";
}

// The file and its reading: what is written reads back the same.
TEST(ReferenceResults, TheFileFormatReadsBackWhatItWrites) {
    const std::vector<ref::Result> results = {{"a/b", "rect.center.x", "409ffb9f2c6b0a5a", "2046.86"},
                                              {"c", "featurelets[0,512).angle", "fnv1a:0123456789abcdef", ""}};
    std::vector<ref::Result> back;
    std::string error;
    ASSERT_TRUE(ref::parseResults(ref::formatResults(results), &back, &error)) << error;
    ASSERT_EQ(back.size(), results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(back[i].caseName, results[i].caseName);
        EXPECT_EQ(back[i].field, results[i].field);
        EXPECT_EQ(back[i].value, results[i].value);
        EXPECT_EQ(back[i].note, results[i].note);
    }
    // A malformed line has to be refused with a message that gives its line number.
    EXPECT_FALSE(ref::parseResults("only two\n", &back, &error));
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
}

}  // namespace
