// The fixture of every test that runs against the fault-injecting platform:
// each test starts and ends with no recorded call and no pending injection.
#ifndef QMEVO_FAULT_FIXTURE_HPP
#define QMEVO_FAULT_FIXTURE_HPP

#include <gtest/gtest.h>

#include "qplatform_fault.hpp"

namespace qmevo::test {

namespace fault = qplatform::fault;

class FaultPlatformTest : public ::testing::Test {
protected:
    void SetUp() override { fault::reset(); }
    void TearDown() override { fault::reset(); }
};

}  // namespace qmevo::test

#endif
