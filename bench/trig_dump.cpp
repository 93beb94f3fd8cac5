// Reads binary64 arguments from standard input and writes the results of one
// function to standard output, both as raw 8-byte values in the machine's
// order: the measuring half of bench/trig_accuracy.py.
//
//   trig-dump FUNCTION < arguments > results
//
// FUNCTION is sin, cos, sincos_sin, sincos_cos, atan2 (arguments in pairs y, x)
// or any of those prefixed with "std_" for the C library's versions.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qmevo_trig.hpp"

namespace {

double call(const char* name, const double* a, bool* known) {
    *known = true;
    if (std::strcmp(name, "sin") == 0) return qmevo::trig::sin(a[0]);
    if (std::strcmp(name, "cos") == 0) return qmevo::trig::cos(a[0]);
    if (std::strcmp(name, "atan2") == 0) return qmevo::trig::atan2(a[0], a[1]);
    double s = 0.0;
    double c = 0.0;
    if (std::strcmp(name, "sincos_sin") == 0 || std::strcmp(name, "sincos_cos") == 0) {
        qmevo::trig::sincos(a[0], &s, &c);
        return name[7] == 's' ? s : c;
    }
    if (std::strcmp(name, "std_sin") == 0) return std::sin(a[0]);
    if (std::strcmp(name, "std_cos") == 0) return std::cos(a[0]);
    if (std::strcmp(name, "std_atan2") == 0) return std::atan2(a[0], a[1]);
    *known = false;
    return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trig-dump FUNCTION < arguments > results\n");
        return 2;
    }
    const char* name = argv[1];
    const std::size_t arity = std::strstr(name, "atan2") != nullptr ? 2 : 1;
    std::vector<double> in(arity * 4096);
    std::vector<double> out(4096);
    for (;;) {
        const std::size_t got = std::fread(in.data(), sizeof(double), in.size(), stdin) / arity;
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) {
            bool known = false;
            out[i] = call(name, &in[i * arity], &known);
            if (!known) {
                std::fprintf(stderr, "trig-dump: unknown function %s\n", name);
                return 2;
            }
        }
        if (std::fwrite(out.data(), sizeof(double), got, stdout) != got) return 1;
    }
    return 0;
}
