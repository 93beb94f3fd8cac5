// The four min/max streams that every path of the extremes loops shares.
#ifndef QMEVO_GEOMETRY_STREAMS_HPP
#define QMEVO_GEOMETRY_STREAMS_HPP

#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry_kernels.hpp"

namespace qmevo::geometry {

inline constexpr double kPlusInf = std::numeric_limits<double>::infinity();
inline constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// "c < m ? c : m" and "c > m ? c : m": the semantics of the x86 MINPD/MAXPD
// instructions with the candidate first, so vector and plain paths agree on
// every input, NaN included.
inline double lower(double c, double m) {
    return c < m ? c : m;
}
inline double higher(double c, double m) {
    return c > m ? c : m;
}

struct Streams {
    double minA[4] = {kPlusInf, kPlusInf, kPlusInf, kPlusInf};
    double minB[4] = {kPlusInf, kPlusInf, kPlusInf, kPlusInf};
    double maxA[4] = {kMinusInf, kMinusInf, kMinusInf, kMinusInf};
    double maxB[4] = {kMinusInf, kMinusInf, kMinusInf, kMinusInf};

    // Candidates are already +inf / -inf for a feature that does not take part.
    void add(int s, double loA, double loB, double hiA, double hiB) {
        minA[s] = lower(loA, minA[s]);
        minB[s] = lower(loB, minB[s]);
        maxA[s] = higher(hiA, maxA[s]);
        maxB[s] = higher(hiB, maxB[s]);
    }

    // The streams fold in index order, each result a candidate for the next.
    // `pair` gives a record's two values as the path computed them; it is
    // needed only to settle which of two zeros came first (see below).
    template <typename Pair>
    Extremes finish(bool any, const qmevo_synth_feature* f, int32_t n, bool weightedOnly, Pair pair) const {
        auto fold = [](const double* v, double (*op)(double, double)) { return op(v[3], op(v[2], op(v[1], v[0]))); };
        Extremes e{fold(minA, lower), fold(minB, lower), fold(maxA, higher), fold(maxB, higher), any};
        // Within a stream the first of two equal values stays; across streams
        // the fold cannot tell which came first. Equal values differ only as
        // +0.0 and -0.0, so only an end that is a zero held with both signs
        // needs the records again: the first zero in array order is the end.
        bool minAOpen = zerosOfBothSigns(minA, e.minA);
        bool minBOpen = zerosOfBothSigns(minB, e.minB);
        bool maxAOpen = zerosOfBothSigns(maxA, e.maxA);
        bool maxBOpen = zerosOfBothSigns(maxB, e.maxB);
        for (int32_t i = 0; i < n && (minAOpen || minBOpen || maxAOpen || maxBOpen); ++i) {
            if (!takesPart(f[i], weightedOnly)) continue;
            double a;
            double b;
            pair(f[i], &a, &b);
            settle(&minAOpen, &e.minA, a);
            settle(&maxAOpen, &e.maxA, a);
            settle(&minBOpen, &e.minB, b);
            settle(&maxBOpen, &e.maxB, b);
        }
        return e;
    }

private:
    static bool zerosOfBothSigns(const double* v, double end) {
        if (end != 0.0) return false;
        bool plus = false;
        bool minus = false;
        for (int s = 0; s < 4; ++s) {
            if (v[s] == 0.0) (std::signbit(v[s]) ? minus : plus) = true;
        }
        return plus && minus;
    }

    static void settle(bool* open, double* end, double value) {
        if (*open && value == 0.0) {
            *end = value;
            *open = false;
        }
    }
};

}  // namespace qmevo::geometry

#endif
