// The public interface as a C caller sees it, against the production libraries.
#include <gtest/gtest.h>

// Each gives the text of the first check that failed, or null.
extern "C" const char* qmevo_test_c_signedness(void);
extern "C" const char* qmevo_test_c_roundTrip(void);

TEST(PublicC, RecordWidthsAndSignednessMatchTheInterface) {
    EXPECT_STREQ(qmevo_test_c_signedness(), nullptr);
}

TEST(PublicC, TypicalUseFromCSucceedsEndToEnd) {
    EXPECT_STREQ(qmevo_test_c_roundTrip(), nullptr);
}
