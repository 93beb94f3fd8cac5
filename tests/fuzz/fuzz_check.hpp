// The fuzz targets' check: a failed condition aborts, which the fuzzer and
// the corpus replay both report, naming the line.
#ifndef QMEVO_FUZZ_CHECK_HPP
#define QMEVO_FUZZ_CHECK_HPP

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

#endif
