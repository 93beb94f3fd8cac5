// printf-style formatting into a std::string, for the table and the picture.
#ifndef QMEVO_FEATURES_TEXT_HPP
#define QMEVO_FEATURES_TEXT_HPP

#include <string>

namespace qmevo::report {

// The whole formatted text, however long (file names included).
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qmevo::report

#endif
