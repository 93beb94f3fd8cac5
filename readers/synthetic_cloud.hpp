// The tool's generated input (--synthetic N), which the reference results
// take too: the same cloud on every run and every machine.
#ifndef QMEVO_SYNTHETIC_CLOUD_HPP
#define QMEVO_SYNTHETIC_CLOUD_HPP

#include <cstdint>
#include <string>

#include "reader_rules.hpp"

namespace qmevo::readers {

// A reproducible cloud of `n` features (a thin line at 35 degrees, with zero,
// negative and NaN weights) and one chain per 100 features. Fails with
// "out of memory" when the machine cannot hold it.
bool makeSynthetic(long long n, Input* out, std::string* error);

// Doubles in [0, 1) from a fixed seed (xorshift64), so that a synthetic input
// is the same on every run and every machine.
class UnitRandom {
public:
    double next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<double>(state_ >> 11) * (1.0 / 9007199254740992.0);
    }

private:
    uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace qmevo::readers

#endif
