// The public interface as a C caller sees it, against the production libraries.
#include <gtest/gtest.h>

extern "C" int qmevo_test_c_signedness(void);
extern "C" int qmevo_test_c_roundTrip(void);

TEST(PublicC, RecordWidthsAndSignednessMatchTheInterface) {
    EXPECT_EQ(qmevo_test_c_signedness(), 0);
}

TEST(PublicC, TypicalUseFromCSucceedsEndToEnd) {
    EXPECT_EQ(qmevo_test_c_roundTrip(), 0);
}
