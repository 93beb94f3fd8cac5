// The .npy reader: the header's dictionary parsed as the Python literal it
// is, and every element decoded in its declared byte order, so that the
// result does not depend on the host's.
#include "npy_reader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

namespace qmevo::readers {
namespace {

// A Python literal as a .npy header writes them: a dict, tuples, lists,
// strings, integers, True and False.
struct Literal {
    enum class Kind { String, Int, Bool, Tuple, List, Dict } kind = Kind::Int;
    std::string text;  // a string's value, or an integer's digits
    int64_t number = 0;
    bool boolean = false;
    std::vector<Literal> items;  // a dict's keys and values, alternating
};

class LiteralParser {
public:
    explicit LiteralParser(std::string_view s) : s_(s) {}

    bool parseAll(Literal* out) {
        if (!parse(out, 0)) return false;
        skipSpace();
        return pos_ == s_.size();
    }

private:
    void skipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }
    bool eat(char c) {
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        const size_t after = pos_ + w.size();
        if (after < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[after])) != 0 || s_[after] == '_')) {
            return false;
        }
        pos_ = after;
        return true;
    }

    // Items up to `close`, separated by commas, a trailing comma allowed.
    bool sequence(Literal* out, char close, int depth, bool pairs) {
        if (eat(close)) return true;
        while (true) {
            Literal item;
            if (!parse(&item, depth + 1)) return false;
            if (pairs) {
                if (item.kind != Literal::Kind::String || !eat(':')) return false;
                out->items.push_back(std::move(item));
                Literal value;
                if (!parse(&value, depth + 1)) return false;
                out->items.push_back(std::move(value));
            } else {
                out->items.push_back(std::move(item));
            }
            if (eat(close)) return true;
            if (!eat(',')) return false;
            if (eat(close)) return true;
        }
    }

    bool parse(Literal* out, int depth) {
        if (depth > 8) return false;
        skipSpace();
        if (pos_ >= s_.size()) return false;
        const char c = s_[pos_];
        if (c == '{' || c == '(' || c == '[') {
            ++pos_;
            out->kind = c == '{' ? Literal::Kind::Dict : c == '(' ? Literal::Kind::Tuple : Literal::Kind::List;
            const char close = c == '{' ? '}' : c == '(' ? ')' : ']';
            if (!sequence(out, close, depth, c == '{')) return false;
            // (x) is x itself; (x,) is a tuple.
            return true;
        }
        if (c == '\'' || c == '"') {
            out->kind = Literal::Kind::String;
            for (++pos_; pos_ < s_.size() && s_[pos_] != c; ++pos_) {
                if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
                out->text += s_[pos_];
            }
            if (pos_ >= s_.size()) return false;
            ++pos_;
            return true;
        }
        if (word("True") || word("False")) {
            out->kind = Literal::Kind::Bool;
            out->boolean = s_[pos_ - 1] == 'e' && s_[pos_ - 2] == 'u';
            return true;
        }
        out->kind = Literal::Kind::Int;
        const size_t begin = pos_;
        if (s_[pos_] == '-') ++pos_;
        const size_t digits = pos_;
        uint64_t v = 0;
        for (; pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; ++pos_) {
            if (v > (static_cast<uint64_t>(INT64_MAX) - 9) / 10) return false;
            v = v * 10 + static_cast<uint64_t>(s_[pos_] - '0');
        }
        if (pos_ == digits) return false;
        out->text = std::string(s_.substr(begin, pos_ - begin));
        if (pos_ < s_.size() && s_[pos_] == 'L') ++pos_;  // written by Python 2
        out->number = s_[begin] == '-' ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// A literal written back as Python writes it, for messages.
std::string render(const Literal& l) {
    switch (l.kind) {
        case Literal::Kind::String:
            return "'" + l.text + "'";
        case Literal::Kind::Int:
            return l.text;
        case Literal::Kind::Bool:
            return l.boolean ? "True" : "False";
        case Literal::Kind::Dict: {
            std::string out = "{";
            for (size_t i = 0; i + 1 < l.items.size(); i += 2) {
                out += (i == 0 ? "" : ", ") + render(l.items[i]) + ": " + render(l.items[i + 1]);
            }
            return out + "}";
        }
        default:
            break;
    }
    const bool tuple = l.kind == Literal::Kind::Tuple;
    std::string out = tuple ? "(" : "[";
    for (size_t i = 0; i < l.items.size(); ++i) out += (i == 0 ? "" : ", ") + render(l.items[i]);
    if (tuple && l.items.size() == 1) out += ",";
    return out + (tuple ? ")" : "]");
}

// One element type, as a typestr such as "<f8" declares it.
struct Element {
    char kind = 0;  // 'f', 'i', 'u', 'b' (bool) or 'V' (padding)
    size_t size = 0;
    bool big = false;
};

bool parseElement(std::string_view t, Element* e) {
    if (t.size() < 3) return false;
    const char order = t[0];
    e->kind = t[1];
    size_t size = 0;
    const auto [ptr, ec] = std::from_chars(t.data() + 2, t.data() + t.size(), size);
    if (ec != std::errc{} || ptr != t.data() + t.size()) return false;
    e->size = size;
    e->big = order == '>';
    if (e->kind == 'V') return order == '|' && size > 0 && size <= 64;
    // numpy writes one-byte types with '|', no byte order.
    if (size == 1 ? order != '|' && order != '<' && order != '>' : order != '<' && order != '>') return false;
    switch (e->kind) {
        case 'f':  // float16 too: what a half-precision pipeline saves
            return size == 2 || size == 4 || size == 8;
        case 'i':
            return size == 1 || size == 2 || size == 4 || size == 8;
        case 'u':  // uint64 left out: most of its values are no exact double
            return size == 1 || size == 2 || size == 4;
        case 'b':
            return size == 1;
        default:
            return false;
    }
}

// An IEEE half as the double it is exactly.
double halfValue(uint32_t h) {
    const double sign = (h & 0x8000U) != 0 ? -1.0 : 1.0;
    const int exponent = static_cast<int>((h >> 10) & 0x1FU);
    const auto mantissa = static_cast<double>(h & 0x3FFU);
    if (exponent == 0x1F) return mantissa != 0 ? std::numeric_limits<double>::quiet_NaN() : sign * HUGE_VAL;
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    return sign * std::ldexp(mantissa + 1024.0, exponent - 25);
}

// The element at p as a double, in its declared byte order on any host;
// `exact` false for an int64 beyond 2^53 in magnitude, where a double
// could round it.
double load(const unsigned char* p, const Element& e, bool* exact = nullptr) {
    uint64_t bits = 0;
    if (e.big) {
        for (size_t i = 0; i < e.size; ++i) bits = (bits << 8) | p[i];
    } else {
        for (size_t i = e.size; i-- > 0;) bits = (bits << 8) | p[i];
    }
    if (e.kind == 'f' && e.size == 8) {
        double v = 0.0;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    if (e.kind == 'f' && e.size == 2) return halfValue(static_cast<uint32_t>(bits));
    if (e.kind == 'b') return bits != 0 ? 1.0 : 0.0;
    if (e.kind == 'u') return static_cast<double>(bits);
    if (e.kind == 'i' && e.size < 8) {
        // Sign-extended from its width.
        const uint64_t signBit = uint64_t{1} << (8 * e.size - 1);
        return static_cast<double>(static_cast<int64_t>((bits ^ signBit) - signBit));
    }
    if (e.kind == 'f') {
        const auto narrowBits = static_cast<uint32_t>(bits);
        float v = 0.0f;
        std::memcpy(&v, &narrowBits, sizeof v);
        return static_cast<double>(v);
    }
    int64_t v = 0;
    std::memcpy(&v, &bits, sizeof v);
    constexpr int64_t kExact = int64_t{1} << 53;
    if (exact != nullptr) *exact = v >= -kExact && v <= kExact;
    return static_cast<double>(v);
}

struct Field {
    std::string name;
    Element element;
    size_t offset = 0;
};

struct NpyArray {
    Literal descr;
    bool fortran = false;
    std::vector<int64_t> shape;
    std::string shapeText;
    std::string_view data;
    bool structured = false;
    Element element;            // when not structured
    std::vector<Field> fields;  // when structured
    size_t itemBytes = 0;
    bool typeKnown = false;  // descr is made of the element types read here
};

// The header without numpy's padding of blanks and its closing newline.
std::string_view trimmedHeader(std::string_view header) {
    while (!header.empty() && (header.back() == ' ' || header.back() == '\n' || header.back() == '\0')) {
        header.remove_suffix(1);
    }
    return header;
}

// The header's dictionary, checked; `data` is all that follows the header.
bool parseNpy(std::string_view bytes, const std::string& source, NpyArray* a, std::string* error) {
    auto fail = [&](const std::string& what) {
        *error = source + ": " + what;
        return false;
    };
    // However few bytes have come, a start of the magic is a start of a .npy.
    if (bytes.substr(0, kNpyMagic.size()) != kNpyMagic.substr(0, std::min(bytes.size(), kNpyMagic.size()))) {
        return fail("not a .npy file");
    }
    if (bytes.size() < 10) return fail("truncated .npy header");
    const auto major = static_cast<unsigned char>(bytes[6]);
    size_t headerLength = 0;
    size_t offset = 0;
    if (major == 1) {
        headerLength =
            static_cast<unsigned char>(bytes[8]) | (static_cast<size_t>(static_cast<unsigned char>(bytes[9])) << 8);
        offset = 10;
    } else if (major == 2 || major == 3) {
        if (bytes.size() < 12) return fail("truncated .npy header");
        for (size_t i = 4; i-- > 0;) headerLength = (headerLength << 8) | static_cast<unsigned char>(bytes[8 + i]);
        offset = 12;
    } else {
        return fail("unsupported .npy version " + std::to_string(major));
    }
    // numpy's own cap (np.load's max_header_size), told before the header is read.
    if (headerLength > kNpyMaxHeaderBytes) {
        return fail("expected a .npy header of at most " + std::to_string(kNpyMaxHeaderBytes) +
                    " bytes, as numpy reads, found one of " + std::to_string(headerLength) + " bytes");
    }
    if (bytes.size() - offset < headerLength) return fail("truncated .npy header");
    const std::string_view header = bytes.substr(offset, headerLength);
    a->data = bytes.substr(offset + headerLength);
    const std::string shown = "header " + showForMessage(trimmedHeader(header));

    Literal dict;
    if (!LiteralParser(header).parseAll(&dict) || dict.kind != Literal::Kind::Dict) {
        return fail("unreadable .npy " + shown);
    }
    const Literal* descr = nullptr;
    const Literal* fortran = nullptr;
    const Literal* shape = nullptr;
    for (size_t i = 0; i + 1 < dict.items.size(); i += 2) {
        const std::string& key = dict.items[i].text;
        const Literal** slot = key == "descr"           ? &descr
                               : key == "fortran_order" ? &fortran
                               : key == "shape"         ? &shape
                                                        : nullptr;
        if (slot == nullptr) return fail("unexpected key '" + showForMessage(key, 40) + "' in the .npy " + shown);
        if (*slot != nullptr) return fail("key '" + showForMessage(key, 40) + "' given twice in the .npy " + shown);
        *slot = &dict.items[i + 1];
    }
    if (descr == nullptr || fortran == nullptr || shape == nullptr) {
        return fail("expected the keys descr, fortran_order and shape in the .npy " + shown);
    }
    if (fortran->kind != Literal::Kind::Bool) {
        return fail("expected fortran_order True or False, found " + showForMessage(render(*fortran), 40) +
                    " in the .npy " + shown);
    }
    a->fortran = fortran->boolean;
    if (shape->kind != Literal::Kind::Tuple) return fail("expected a tuple for the shape in the .npy " + shown);
    a->shapeText = showForMessage(render(*shape), 80);
    for (const Literal& size : shape->items) {
        if (size.kind != Literal::Kind::Int || size.number < 0) {
            return fail("expected a shape of sizes 0 or more, found " + a->shapeText);
        }
        a->shape.push_back(size.number);
    }
    a->descr = *descr;
    if (descr->kind == Literal::Kind::String) {
        a->typeKnown = parseElement(descr->text, &a->element) && a->element.kind != 'V';
        a->itemBytes = a->element.size;
    } else if (descr->kind == Literal::Kind::List) {
        a->structured = true;
        a->typeKnown = true;
        for (const Literal& f : descr->items) {
            Field field;
            if (f.kind != Literal::Kind::Tuple || f.items.size() != 2 || f.items[0].kind != Literal::Kind::String ||
                f.items[1].kind != Literal::Kind::String || !parseElement(f.items[1].text, &field.element)) {
                a->typeKnown = false;
                break;
            }
            field.name = f.items[0].text;
            field.offset = a->itemBytes;
            a->itemBytes += field.element.size;
            if (field.element.kind != 'V') a->fields.push_back(field);
        }
    } else {
        return fail("expected a type string or a list of fields for descr in the .npy " + shown);
    }
    return true;
}

std::string found(const NpyArray& a) {
    return "found descr " + showForMessage(render(a.descr), 160) + " and shape " + a.shapeText;
}

// Rows that fit a feature set.
bool checkRows(const NpyArray& a, int64_t rows, const std::string& source, std::string* error) {
    if (rows > INT32_MAX) {
        *error = source + ": more records than a feature set can hold, found shape " + a.shapeText;
        return false;
    }
    return true;
}

// The data, of `dataBytes`, holds exactly `rows` items, and rows fit a feature set.
bool checkSize(const NpyArray& a, int64_t rows, uint64_t dataBytes, const std::string& source, std::string* error) {
    if (!checkRows(a, rows, source, error)) return false;
    uint64_t items = 1;
    for (const int64_t n : a.shape) items *= static_cast<uint64_t>(n);  // rows <= INT32_MAX, columns small
    const uint64_t needed = items * a.itemBytes;
    // Of a longer file, only "more": a stream is read no further than a
    // piece past the data's end, so how much more depends on its pieces.
    if (dataBytes < needed) {
        *error = source + ": expected " + std::to_string(needed) + " bytes of data for shape " + a.shapeText +
                 ", found " + std::to_string(dataBytes) + " (truncated)";
        return false;
    }
    if (dataBytes > needed) {
        *error = source + ": expected " + std::to_string(needed) + " bytes of data for shape " + a.shapeText +
                 ", found more";
        return false;
    }
    return true;
}

constexpr std::string_view kInexact = "expected an integer of at most 2^53 in magnitude, which a double holds exactly";

std::string rowMessage(const std::string& source, size_t row, std::string_view column, const std::string& why) {
    return source + ": row " + std::to_string(row) + ", " + std::string(column) + ": " + why;
}

struct Planned {
    Column column;
    Element element;
    size_t offset;
};

// The header of `bytes` checked for features: what each field or column
// of a row becomes, and how many rows the shape holds.
bool planFeatures(std::string_view bytes, const std::string& source, NpyArray& a, std::vector<Planned>& plan,
                  int64_t& rows, std::string* error) {
    if (!parseNpy(bytes, source, &a, error)) return false;
    auto refuse = [&] {
        *error = source +
                 ": expected a structured array with fields named as the CSV columns (x, y, and any of angle, "
                 "weight, magnitude, flag), or a float or integer array of shape (N, 2), (N, 1, 2) or (N, 6); " +
                 found(a);
        return false;
    };
    if (!a.typeKnown) return refuse();
    if (a.structured) {
        if (a.shape.size() != 1) return refuse();
        rows = a.shape[0];
        bool seen[kNumColumns] = {};
        for (const Field& f : a.fields) {
            const auto* known = std::find(kColumnNames.begin(), kColumnNames.end(), f.name);
            if (known == kColumnNames.end()) {
                *error = source + ": expected fields named x, y, angle, weight, magnitude or flag, found field '" +
                         showForMessage(f.name, 40) + "'; " + found(a);
                return false;
            }
            const auto k = static_cast<size_t>(known - kColumnNames.begin());
            if (seen[k]) {
                *error = source + ": field '" + showForMessage(f.name, 40) + "' given twice; " + found(a);
                return false;
            }
            seen[k] = true;
            if (f.element.kind == 'b' && static_cast<Column>(k) != Column::Flag) {
                *error = source + ": expected a number for field '" + std::string(kColumnNames[k]) +
                         "', found a bool (only the flag may be one); " + found(a);
                return false;
            }
            plan.push_back(Planned{static_cast<Column>(k), f.element, f.offset});
        }
        if (!seen[0] || !seen[1]) {
            *error = source + ": expected the fields x and y; " + found(a);
            return false;
        }
    } else {
        // (N, 1, 2) is an OpenCV contour, as cv2.findContours and
        // cv2.findNonZero give them: one point a row.
        const bool contour = a.shape.size() == 3 && a.shape[1] == 1 && a.shape[2] == 2;
        if (a.element.kind == 'b' || !(contour || (a.shape.size() == 2 && (a.shape[1] == 2 || a.shape[1] == 6)))) {
            return refuse();
        }
        if (contour) a.shape = {a.shape[0], 2};
        rows = a.shape[0];
        a.itemBytes = a.element.size;
    }
    return true;
}

// Rows decoded into a block of records as their bytes come, in the order
// the file holds them. A row that is a fault is kept, the first in row
// order (which, for a Fortran-order array, whose columns come one after
// the other, may not be the first found), for the caller to report once
// the data's size has been checked, as a reader of the whole file would.
class FeatureDecoder {
public:
    FeatureDecoder(const NpyArray& a, std::vector<Planned> plan, size_t rows, qmevo_synth_feature* to)
        : a_(a), plan_(std::move(plan)), n_(rows), to_(to) {
        columns_ = a_.structured ? 0 : static_cast<size_t>(a_.shape[1]);
        unit_ = a_.structured ? a_.itemBytes : a_.fortran ? a_.element.size : columns_ * a_.element.size;
        units_ = a_.fortran && !a_.structured ? n_ * columns_ : n_;
        verbatim_ = a_.structured && recordLayout();
    }

    // The next `size` bytes of data; those past the last row are only counted.
    void feed(const unsigned char* p, size_t size) {
        got_ += size;
        if (!carry_.empty()) {
            const size_t take = std::min(size, unit_ - carry_.size());
            carry_.append(reinterpret_cast<const char*>(p), take);
            p += take;
            size -= take;
            if (carry_.size() < unit_) return;
            decode(reinterpret_cast<const unsigned char*>(carry_.data()), 1);
            carry_.clear();
        }
        // At most size / unit_, so within size_t.
        const auto whole = static_cast<size_t>(std::min<uint64_t>(size / unit_, units_ - std::min(done_, units_)));
        decode(p, whole);
        p += whole * unit_;
        size -= whole * unit_;
        if (size > 0 && done_ < units_) carry_.assign(reinterpret_cast<const char*>(p), std::min(size, unit_ - 1));
    }

    uint64_t dataBytes() const { return got_; }
    // The first faulty row's message, or empty.
    bool faulty() const { return faultRow_ != kNone; }
    std::string fault(const std::string& source) const {
        return rowMessage(source, faultRow_, kColumnNames[static_cast<size_t>(faultColumn_)], why_);
    }
    int64_t weightsToZero() const { return weightsToZero_; }

private:
    static constexpr size_t kNone = SIZE_MAX;

    // Fields that are the record's own, in its order and layout, little-endian
    // on a little-endian host: each row is the record as it is.
    bool recordLayout() const {
        constexpr char kKinds[] = {'f', 'f', 'f', 'f', 'f', 'i'};
        constexpr size_t kSizes[] = {8, 8, 4, 4, 4, 4};
        constexpr size_t kOffsets[] = {offsetof(qmevo_synth_feature, x),         offsetof(qmevo_synth_feature, y),
                                       offsetof(qmevo_synth_feature, angle),     offsetof(qmevo_synth_feature, weight),
                                       offsetof(qmevo_synth_feature, magnitude), offsetof(qmevo_synth_feature, flag)};
        const unsigned probe = 1;
        unsigned char first = 0;
        std::memcpy(&first, &probe, 1);
        if (first != 1 || a_.itemBytes != sizeof(qmevo_synth_feature) || plan_.size() != kNumColumns) return false;
        for (size_t k = 0; k < kNumColumns; ++k) {
            const Planned& p = plan_[k];
            if (p.column != static_cast<Column>(k) || p.element.kind != kKinds[k] || p.element.size != kSizes[k] ||
                p.element.big || p.offset != kOffsets[k]) {
                return false;
            }
        }
        return true;
    }

    void keepFault(size_t row, Column column, const std::string& why) {
        if (faultRow_ != kNone && (row > faultRow_ || (row == faultRow_ && column >= faultColumn_))) return;
        faultRow_ = row;
        faultColumn_ = column;
        why_ = why;
    }

    // `count` whole units from p.
    void decode(const unsigned char* p, size_t count) {
        if (count == 0) return;
        const size_t from = static_cast<size_t>(done_);
        done_ += count;
        // Past a fault in row order nothing more is needed, but by a
        // Fortran-order array's later columns, an earlier row's.
        if (faultRow_ != kNone && !a_.fortran) return;
        if (verbatim_) {
            std::memcpy(to_ + from, p, count * sizeof(qmevo_synth_feature));
            return;
        }
        std::string why;
        for (size_t u = from; u < from + count; ++u, p += unit_) {
            if (a_.structured) {
                qmevo_synth_feature f = defaultFeature();
                for (const Planned& pl : plan_) {
                    bool exact = true;
                    const double v = load(p + pl.offset, pl.element, &exact);
                    if (!exact) why = kInexact;
                    if (!exact || !storeValue(pl.column, v, &f, &why)) {
                        keepFault(u, pl.column, why);
                        return;
                    }
                    if (pl.column == Column::Weight && narrowedToZero(v, f.weight)) ++weightsToZero_;
                }
                to_[u] = f;
            } else if (!a_.fortran) {
                qmevo_synth_feature f = defaultFeature();
                for (size_t j = 0; j < columns_; ++j) {
                    bool exact = true;
                    const double v = load(p + j * a_.element.size, a_.element, &exact);
                    if (!exact) why = kInexact;
                    if (!exact || !storeValue(static_cast<Column>(j), v, &f, &why)) {
                        keepFault(u, static_cast<Column>(j), why);
                        return;
                    }
                    if (static_cast<Column>(j) == Column::Weight && narrowedToZero(v, f.weight)) ++weightsToZero_;
                }
                to_[u] = f;
            } else {
                // Column j of row i: every row's first column comes first.
                const size_t j = u / n_;
                const size_t i = u % n_;
                if (j == 0) to_[i] = defaultFeature();
                bool exact = true;
                const double v = load(p, a_.element, &exact);
                if (!exact) why = kInexact;
                if (!exact || !storeValue(static_cast<Column>(j), v, &to_[i], &why)) {
                    keepFault(i, static_cast<Column>(j), why);
                    continue;
                }
                if (static_cast<Column>(j) == Column::Weight && narrowedToZero(v, to_[i].weight)) ++weightsToZero_;
            }
        }
    }

    const NpyArray& a_;
    std::vector<Planned> plan_;
    size_t n_;
    qmevo_synth_feature* to_;
    size_t columns_ = 0;
    size_t unit_ = 1;     // the bytes decoded at a time: a row, or one element of a Fortran-order array
    uint64_t units_ = 0;  // how many the data holds
    uint64_t done_ = 0;
    uint64_t got_ = 0;
    bool verbatim_ = false;
    std::string carry_;  // the start of a unit cut between two pieces
    size_t faultRow_ = kNone;
    Column faultColumn_ = Column::X;
    std::string why_;
    int64_t weightsToZero_ = 0;
};

}  // namespace

bool parseFeaturesNpy(std::string_view bytes, const std::string& source, Input* out, std::string* error) {
    NpyArray a;
    std::vector<Planned> plan;
    int64_t rows = 0;
    if (!planFeatures(bytes, source, a, plan, rows, error)) return false;
    if (!checkSize(a, rows, a.data.size(), source, error)) return false;
    const auto n = static_cast<size_t>(rows);
    const size_t before = out->features.size();
    FeatureDecoder decoder(a, std::move(plan), n, out->features.extend(n));
    decoder.feed(reinterpret_cast<const unsigned char*>(a.data.data()), a.data.size());
    if (decoder.faulty()) {
        out->features.resize(before);  // `out` as it was
        *error = decoder.fault(source);
        return false;
    }
    out->weightsToZero += decoder.weightsToZero();
    return true;
}

struct NpyFeatureStream::State {
    NpyArray a;
    std::unique_ptr<FeatureDecoder> decoder;
    int64_t rows = 0;
    size_t before = 0;
    bool outOfMemory = false;  // no block for the rows: told once the data's size is known
};

NpyFeatureStream::NpyFeatureStream(std::string source, Input* out)
    : source_(std::move(source)), out_(out), state_(std::make_unique<State>()) {}

NpyFeatureStream::~NpyFeatureStream() = default;

bool NpyFeatureStream::start(std::string_view bytes, std::string* error) {
    State& s = *state_;
    std::vector<Planned> plan;
    if (!planFeatures(bytes, source_, s.a, plan, s.rows, error)) return false;
    if (!checkRows(s.a, s.rows, source_, error)) return false;
    const std::string_view first = s.a.data;  // the data that came with the header
    s.a.data = {};
    const auto n = static_cast<size_t>(s.rows);
    s.before = out_->features.size();
    qmevo_synth_feature* to = nullptr;
    try {
        to = out_->features.extend(n);
    } catch (const std::bad_alloc&) {
        s.outOfMemory = true;
        got_ += first.size();
        return true;
    }
    s.decoder = std::make_unique<FeatureDecoder>(s.a, std::move(plan), n, to);
    data(first);
    return true;
}

void NpyFeatureStream::data(std::string_view bytes) {
    State& s = *state_;
    if (s.decoder) {
        s.decoder->feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    } else {
        got_ += bytes.size();
    }
}

bool NpyFeatureStream::finish(std::string* error) {
    State& s = *state_;
    const uint64_t got = s.decoder ? s.decoder->dataBytes() : got_;
    bool ok = checkSize(s.a, s.rows, got, source_, error);
    if (ok && s.outOfMemory) {
        *error = source_ + ": out of memory";
        ok = false;
    }
    if (ok && s.decoder->faulty()) {
        *error = s.decoder->fault(source_);
        ok = false;
    }
    if (!ok) {
        if (s.decoder) out_->features.resize(s.before);  // `out` as it was
        return false;
    }
    out_->weightsToZero += s.decoder->weightsToZero();
    return true;
}

bool parseChainsNpy(std::string_view bytes, const std::string& source, Input* out, std::string* error) {
    NpyArray a;
    if (!parseNpy(bytes, source, &a, error)) return false;
    constexpr std::string_view kNames[] = {"start", "length", "closed"};
    Element elements[3];
    size_t offsets[3] = {};
    bool ok = a.typeKnown;
    if (ok && a.structured) {
        ok = a.shape.size() == 1 && a.fields.size() == 3;
        bool seen[3] = {};
        for (size_t i = 0; ok && i < a.fields.size(); ++i) {
            const auto* known = std::find(std::begin(kNames), std::end(kNames), a.fields[i].name);
            ok = known != std::end(kNames) && a.fields[i].element.kind == 'i';
            if (!ok) break;
            const auto k = static_cast<size_t>(known - std::begin(kNames));
            ok = !seen[k];
            seen[k] = true;
            elements[k] = a.fields[i].element;
            offsets[k] = a.fields[i].offset;
        }
    } else if (ok) {
        ok = a.element.kind == 'i' && a.shape.size() == 2 && a.shape[1] == 3;
        for (size_t k = 0; k < 3; ++k) elements[k] = a.element;
    }
    if (!ok) {
        *error = source + ": expected integer chains of shape (M, 3) or fields start, length, closed (integers); " +
                 found(a);
        return false;
    }
    if (!a.structured) a.itemBytes = a.element.size;
    if (!checkSize(a, a.shape[0], a.data.size(), source, error)) return false;
    const auto m = static_cast<size_t>(a.shape[0]);
    const size_t before = out->chains.size();
    qmevo_synth_chain* const chains = out->chains.extend(m);
    const auto* data = reinterpret_cast<const unsigned char*>(a.data.data());
    for (size_t i = 0; i < m; ++i) {
        int32_t values[3] = {};
        for (size_t k = 0; k < 3; ++k) {
            const size_t at =
                a.structured ? i * a.itemBytes + offsets[k] : (a.fortran ? k * m + i : i * 3 + k) * a.element.size;
            const double v = load(data + at, elements[k]);
            if (v < -2147483648.0 || v > 2147483647.0) {
                *error = rowMessage(source, i, kNames[k], "expected an integer within 32 bits");
                out->chains.resize(before);  // `out` as it was
                return false;
            }
            values[k] = static_cast<int32_t>(v);
        }
        chains[i] = qmevo_synth_chain{values[0], values[1], values[2]};
    }
    return true;
}

bool readNpyHeader(std::string_view bytes, const std::string& source, NpyHeader* out, std::string* error) {
    NpyArray a;
    if (!parseNpy(bytes, source, &a, error)) return false;
    out->descr = a.descr.kind == Literal::Kind::String ? a.descr.text : std::string();
    out->shape = a.shape;
    out->itemBytes = a.typeKnown && !a.structured ? a.itemBytes : 0;
    out->data = a.data;
    return true;
}

// How many bytes a .npy file whose start is `bytes` has in all, or 0 while
// its header is still incomplete, or 1 when the header is no good (enough
// has been read to say so).
uint64_t npyTotalBytes(std::string_view bytes, uint64_t* records) {
    NpyArray a;
    std::string error;
    if (!parseNpy(bytes, "", &a, &error)) return error.find("truncated .npy header") != std::string::npos ? 0 : 1;
    if (!a.typeKnown) return 1;
    uint64_t items = 1;
    for (const int64_t n : a.shape) {
        if (n > INT32_MAX) return 1;
        items *= static_cast<uint64_t>(n);
        if (items > (uint64_t{1} << 40)) return 1;
    }
    if (records != nullptr) *records = a.shape.empty() ? 1 : static_cast<uint64_t>(a.shape[0]);
    return (bytes.size() - a.data.size()) + items * a.itemBytes;
}

}  // namespace qmevo::readers
