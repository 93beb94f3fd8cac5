/*
 * Fills an Input with a generated point cloud: a memory estimate may refuse the request, then
 * features are drawn one by one from a fixed-seed generator, and chains are laid over them in runs
 * of 100. Chain starts count from 0, so the Input should arrive without features. A failure
 * returns false with the message in *error.
 */
#include "synthetic_cloud.hpp"

#include <unistd.h>

#include <cmath>
#include <new>

#include "qmevo_trig.hpp"

namespace qmevo::readers {

bool makeSynthetic(long long n, Input* out, std::string* error) {
    // Roughly what a run on the cloud takes: refused beyond the machine.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const double machine = pages > 0 && pageSize > 0 ? static_cast<double>(pages) * static_cast<double>(pageSize) : 0;
    // Computed in double, so a huge n cannot overflow; an unknown machine size became 0 above and
    // skips the refusal.
    const double needed = static_cast<double>(n) * (2.0 * sizeof(qmevo_synth_feature) + sizeof(double) * 6);
    if (machine > 0 && needed > machine) {
        *error = "--synthetic " + std::to_string(n) + ": out of memory (needs about " +
                 std::to_string(static_cast<long long>(needed / 1e9)) + " GB)";
        return false;
    }
    try {
        UnitRandom random;
        // The library's own sine and cosine, so that the cloud is the same on every machine.
        using qmevo::trig::kPi;
        double s = 0, c = 0;
        qmevo::trig::sincos(35.0 * kPi / 180.0, &s, &c);
        const float weights[] = {1.0f, 0.5f, 0.0f, -0.0f, -1.0f, NAN, 2.0f, 0.25f};
        qmevo_synth_feature* const first = out->features.extend(static_cast<size_t>(n));
        for (qmevo_synth_feature* p = first; p != first + n; ++p) {
            qmevo_synth_feature& f = *p;
            // The draws for a feature must keep their order: each takes the next number of one
            // sequence, so moving one changes the cloud.
            const double t = (random.next() - 0.5) * 3000.0;
            const double q = (random.next() - 0.5) * 40.0;
            f.x = 2048.0 + t * c - q * s;
            f.y = 1536.0 + t * s + q * c;
            f.angle = static_cast<float>(35.0 * kPi / 180.0 + kPi / 2);
            // A draw of 0.7 gives 5.6, hence index 5, the NaN weight.
            f.weight = weights[static_cast<size_t>(random.next() * 8.0) & 7U];
            f.magnitude = static_cast<float>(random.next() * 100.0 - 5.0);
            f.flag = random.next() < 0.5 ? 0 : 1;
        }
        // Integer division: 250 features give chains at 0 and 100, and the last 50 belong to none.
        const long long chains = n / 100;
        qmevo_synth_chain* const chain = out->chains.extend(static_cast<size_t>(chains));
        for (long long j = 0; j < chains; ++j) {
            chain[j] = qmevo_synth_chain{static_cast<int32_t>(j * 100), 100, static_cast<int32_t>(j % 2)};
        }
    } catch (const std::bad_alloc&) {
        // The features may already be in place when the chains fail to fit.
        out->features.clear();
        out->chains.clear();
        *error = "--synthetic " + std::to_string(n) + ": out of memory";
        return false;
    }
    return true;
}

}  // namespace qmevo::readers
