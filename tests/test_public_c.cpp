// The public interface as a C caller sees it, against the production libraries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "qmevo/synth_featureSet.h"

// Each gives the text of the first check that failed, or null.
extern "C" const char* qmevo_test_c_signedness(void);
extern "C" const char* qmevo_test_c_roundTrip(void);
// The header's selection rule compiled as C11, and as C with -ffast-math.
extern "C" int32_t qmevo_test_c_takesPart(const qmevo_synth_feature* feature, int32_t weightedOnly);
extern "C" int32_t qmevo_test_fastmath_takesPart(const qmevo_synth_feature* feature, int32_t weightedOnly);

TEST(PublicC, RecordWidthsAndSignednessMatchTheInterface) {
    EXPECT_STREQ(qmevo_test_c_signedness(), nullptr);
}

TEST(PublicC, TypicalUseFromCSucceedsEndToEnd) {
    EXPECT_STREQ(qmevo_test_c_roundTrip(), nullptr);
}

namespace {

qmevo_synth_feature weighing(uint32_t bits) {
    qmevo_synth_feature f{};
    std::memcpy(&f.weight, &bits, sizeof bits);
    return f;
}

// The rule in its own words: a feature takes part unless its weight is <= 0.
int32_t byTheWording(const qmevo_synth_feature& f, int32_t weightedOnly) {
    return weightedOnly == 0 || !(f.weight <= 0.0f) ? 1 : 0;
}

}  // namespace

TEST(PublicC, TheSelectionRuleTakesPositiveAndNaNWeightsOnly) {
    const struct {
        const char* what;
        uint32_t bits;
        int32_t takesPart;
    } cases[] = {
        {"1.0", 0x3F800000u, 1},
        {"smallest subnormal", 0x00000001u, 1},
        {"FLT_MAX", 0x7F7FFFFFu, 1},
        {"+inf", 0x7F800000u, 1},
        {"quiet NaN", 0x7FC00000u, 1},
        {"signalling NaN, smallest payload", 0x7F800001u, 1},
        {"NaN with the sign bit set", 0xFFC00000u, 1},
        {"negative signalling NaN, smallest payload", 0xFF800001u, 1},
        {"all bits set (a negative NaN)", 0xFFFFFFFFu, 1},
        {"+0.0", 0x00000000u, 0},
        {"-0.0", 0x80000000u, 0},
        {"negative smallest subnormal", 0x80000001u, 0},
        {"-1.0", 0xBF800000u, 0},
        {"-FLT_MAX", 0xFF7FFFFFu, 0},
        {"-inf", 0xFF800000u, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qmevo_synth_feature f = weighing(c.bits);
        for (const int32_t weightedOnly : {1, 256, -1, INT32_MIN}) {
            SCOPED_TRACE(weightedOnly);
            EXPECT_EQ(qmevo_synth_feature_takesPart(&f, weightedOnly), c.takesPart);
            EXPECT_EQ(qmevo_test_c_takesPart(&f, weightedOnly), c.takesPart);
            EXPECT_EQ(qmevo_test_fastmath_takesPart(&f, weightedOnly), c.takesPart);
        }
        EXPECT_EQ(qmevo_synth_feature_takesPart(&f, 0), 1);
        EXPECT_EQ(qmevo_test_c_takesPart(&f, 0), 1);
        EXPECT_EQ(qmevo_test_fastmath_takesPart(&f, 0), 1);
    }
}

// Every sign and exponent with several mantissas at both ends, and random
// patterns: the integer tests on the bits agree with the comparison.
TEST(PublicC, TheSelectionRuleAgreesWithTheComparisonOnEveryKindOfWeight) {
    std::mt19937 rng(5);
    int64_t mismatches = 0;
    auto check = [&](uint32_t bits) {
        const qmevo_synth_feature f = weighing(bits);
        const int32_t want = byTheWording(f, 1);
        if (qmevo_synth_feature_takesPart(&f, 1) != want || qmevo_test_fastmath_takesPart(&f, 1) != want) {
            if (++mismatches <= 5) ADD_FAILURE() << std::hex << "weight bits 0x" << bits;
        }
    };
    for (uint32_t high = 0; high < 0x1000u; ++high) {
        for (const uint32_t low : {0x0u, 0x1u, 0x2u, 0x7FFFFu, 0x80000u, 0xFFFFFu}) check((high << 20) | low);
    }
    for (int i = 0; i < 100000; ++i) check(static_cast<uint32_t>(rng()));
    EXPECT_EQ(mismatches, 0);
}
