#include "features_csv.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace qmevo::tool {
namespace {

constexpr const char* kFeatureHeader = "x,y,angle,weight,magnitude,flag";
constexpr const char* kChainHeader = "start,length,closed";

struct Field {
    std::string text;
    size_t column;  // 1-based column of the field's first character
};

std::vector<Field> split(const std::string& line) {
    std::vector<Field> fields;
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        const size_t end = comma == std::string::npos ? line.size() : comma;
        std::string text = line.substr(start, end - start);
        const size_t first = text.find_first_not_of(" \t");
        const size_t last = text.find_last_not_of(" \t");
        text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        fields.push_back(Field{text, start + 1});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return fields;
}

std::string where(const std::string& source, size_t line, size_t column) {
    std::ostringstream s;
    s << source << ':' << line << ':' << column << ": ";
    return s.str();
}

bool parseDouble(const Field& f, double* out, std::string* why) {
    if (f.text.empty()) {
        *why = "expected a number, found nothing";
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(f.text.c_str(), &end);
    if (end != f.text.c_str() + f.text.size()) {
        *why = "expected a number, found '" + f.text + "'";
        return false;
    }
    if (errno == ERANGE && std::isinf(v)) {
        *why = "number out of range: '" + f.text + "'";
        return false;
    }
    *out = v;
    return true;
}

bool parseFloat(const Field& f, float* out, std::string* why) {
    double v = 0.0;
    if (!parseDouble(f, &v, why)) return false;
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
        *why = "number out of range for a 32-bit float: '" + f.text + "'";
        return false;
    }
    *out = static_cast<float>(v);
    return true;
}

bool parseInt32(const Field& f, int32_t* out, std::string* why) {
    if (f.text.empty()) {
        *why = "expected an integer, found nothing";
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(f.text.c_str(), &end, 10);
    if (end != f.text.c_str() + f.text.size()) {
        *why = "expected an integer, found '" + f.text + "'";
        return false;
    }
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        *why = "integer out of range for 32 bits: '" + f.text + "'";
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

bool parseFeaturesCsv(const std::string& text, const std::string& source, Input* out, std::string* error,
                      const std::function<void(double)>& progress) {
    enum class Section { Header, Features, Chains } section = Section::Header;
    size_t lineNo = 0;
    size_t pos = 0;
    size_t nextReport = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++lineNo;
        if (progress && pos >= nextReport) {
            progress(static_cast<double>(pos) / static_cast<double>(text.size()));
            nextReport = pos + text.size() / 100;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t firstChar = line.find_first_not_of(" \t");
        if (firstChar == std::string::npos || line[firstChar] == '#') continue;

        if (section == Section::Header) {
            if (line != kFeatureHeader) {
                *error =
                    where(source, lineNo, 1) + "expected the header '" + kFeatureHeader + "', found '" + line + "'";
                return false;
            }
            section = Section::Features;
            continue;
        }
        if (section == Section::Features && line == kChainHeader) {
            section = Section::Chains;
            continue;
        }
        const std::vector<Field> fields = split(line);
        const size_t expected = section == Section::Features ? 6 : 3;
        if (fields.size() != expected) {
            const size_t col = fields.size() < expected ? line.size() + 1 : fields[expected].column;
            std::ostringstream why;
            why << "expected " << expected << " columns ("
                << (section == Section::Features ? kFeatureHeader : kChainHeader) << "), found " << fields.size();
            *error = where(source, lineNo, col) + why.str();
            return false;
        }
        std::string why;
        size_t bad = 0;
        if (section == Section::Features) {
            qmevo_synth_feature f{};
            if (!parseDouble(fields[0], &f.x, &why))
                bad = 1;
            else if (!parseDouble(fields[1], &f.y, &why))
                bad = 2;
            else if (!parseFloat(fields[2], &f.angle, &why))
                bad = 3;
            else if (!parseFloat(fields[3], &f.weight, &why))
                bad = 4;
            else if (!parseFloat(fields[4], &f.magnitude, &why))
                bad = 5;
            else if (!parseInt32(fields[5], &f.flag, &why))
                bad = 6;
            if (bad == 0) out->features.push_back(f);
        } else {
            qmevo_synth_chain c{};
            if (!parseInt32(fields[0], &c.start, &why))
                bad = 1;
            else if (!parseInt32(fields[1], &c.length, &why))
                bad = 2;
            else if (!parseInt32(fields[2], &c.closed, &why))
                bad = 3;
            if (bad == 0) out->chains.push_back(c);
        }
        if (bad != 0) {
            *error = where(source, lineNo, fields[bad - 1].column) + why;
            return false;
        }
        if (out->features.size() > static_cast<size_t>(INT32_MAX) ||
            out->chains.size() > static_cast<size_t>(INT32_MAX)) {
            *error = where(source, lineNo, 1) + "more records than a feature set can hold";
            return false;
        }
    }
    if (section == Section::Header) {
        *error =
            where(source, lineNo == 0 ? 1 : lineNo, 1) + "empty input: expected the header '" + kFeatureHeader + "'";
        return false;
    }
    if (progress) progress(1.0);
    return true;
}

}  // namespace qmevo::tool
