// The four min/max streams that every path of the extremes loops shares.
#ifndef QMEVO_GEOMETRY_STREAMS_HPP
#define QMEVO_GEOMETRY_STREAMS_HPP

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
    Extremes finish(bool any) const {
        auto fold = [](const double* v, double (*op)(double, double)) { return op(v[3], op(v[2], op(v[1], v[0]))); };
        return Extremes{fold(minA, lower), fold(minB, lower), fold(maxA, higher), fold(maxB, higher), any};
    }
};

}  // namespace qmevo::geometry

#endif
