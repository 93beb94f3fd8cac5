/*
 * Turns a path into feature and chain records in an Input, or generates such records without a
 * file. readInput loads the bytes through FileBytes and looks at the first few: the .npy magic
 * sends them to parseFeaturesNpy, and anything else goes to the CSV parser. A .npy file may be
 * joined by a second file of chains; checkRecords then tests the two together, because a chain can
 * be judged only once the number of features is known. Both .npy parsers share parseNpy for the
 * header and work on views into the loaded bytes, so the FileBytes has to outlive the parsing.
 * Failures are reported by returning false with a message in `error` that names the source.
 */
#include "features_input.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

namespace qmevo::tool {

// ---------------------------------------------------------------- file bytes

FileBytes::FileBytes(FileBytes&& other) noexcept {
    *this = std::move(other);
}

// Takes over either form of storage: a mapping by its pointer, a buffer by moving the string. What
// this object held before is released first, or its mapping would leak.
FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        release();
        mapped_ = other.mapped_;
        buffer_ = std::move(other.buffer_);
        // A short string keeps its characters inside the string object, so moving it changes their
        // address. The pointer is therefore taken again from our own buffer; a mapping stays where
        // it is.
        data_ = mapped_ ? other.data_ : buffer_.data();
        size_ = other.size_;
        // With its pointer and mapped flag cleared, the source's destructor does not unmap pages
        // that now belong to this object.
        other.data_ = nullptr;
        other.size_ = 0;
        other.mapped_ = false;
    }
    return *this;
}

FileBytes::~FileBytes() {
    release();
}

// Returns the object to the empty state, after which it can be opened again or destroyed.
// `mapped_` decides who owns the memory behind `data_`: the kernel mapping, which needs munmap
// with its exact size, or `buffer_`, which looks after itself.
void FileBytes::release() {
    if (mapped_ && data_ != nullptr) munmap(const_cast<char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
    buffer_.clear();
}

// Fills `out` by mapping a regular file where possible and by reading to the end otherwise.
// Earlier contents of `out` are dropped first, even when the open then fails. Standard input is
// borrowed, so each close is guarded by `stdinPath`.
bool FileBytes::open(const std::string& path, FileBytes* out, std::string* error) {
    out->release();
    const bool stdinPath = path == "-";
    const std::string name = stdinPath ? "standard input" : path;
    const int fd = stdinPath ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = name + ": cannot open: " + std::strerror(errno);
        return false;
    }
    // Closes the descriptor on the error paths after a successful open. Callers build the text
    // from errno before calling, so the close cannot overwrite the error being reported.
    auto fail = [&](const std::string& what) {
        *error = name + ": " + what;
        if (!stdinPath) ::close(fd);
        return false;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(std::string("cannot read: ") + std::strerror(errno));
    // Opening a directory read-only succeeds on POSIX systems, so it is caught here, ahead of a
    // less helpful read error.
    if (S_ISDIR(st.st_mode)) return fail("is a directory");
    // A length of zero cannot be mapped, so empty files take the read loop below. So do files that
    // report size 0 yet have content, as many under /proc do.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        // Mapped: no copy of the text, and pages the kernel can drop.
        void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            (void)madvise(p, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
            out->data_ = static_cast<const char*>(p);
            out->size_ = static_cast<size_t>(st.st_size);
            out->mapped_ = true;
            // The mapping stays valid after its descriptor is closed.
            if (!stdinPath) ::close(fd);
            return true;
        }
    }
    // Pipes, terminals, devices, and anything that cannot be mapped.
    std::string buffer;
    std::vector<char> block(size_t{1} << 20);
    while (true) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n == 0) break;
        if (n < 0) {
            // A signal arrived before any data did; nothing was lost, so the read is repeated.
            if (errno == EINTR) continue;
            return fail(std::string("read error: ") + std::strerror(errno));
        }
        // Caught here and not left to the caller, so that `fail` still closes the descriptor.
        try {
            buffer.append(block.data(), static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            return fail("out of memory");
        }
    }
    if (!stdinPath) ::close(fd);
    // The pointer is taken after the move, from the member itself, for the same reason as in the
    // move assignment.
    out->buffer_ = std::move(buffer);
    out->data_ = out->buffer_.data();
    out->size_ = out->buffer_.size();
    return true;
}

// ---------------------------------------------------------------- .npy

namespace {

constexpr std::string_view kNpyMagic = "\x93NUMPY";

// The parsed header of a .npy file and a view of what follows it. `data` owns nothing: it points
// into the bytes given to parseNpy and is valid only as long as they are.
struct NpyArray {
    std::string descr;  // "<f8", or "[('x', '<f8'), ...]" for a structured array
    bool fortran = false;
    std::vector<int64_t> shape;
    std::string_view data;
};

// The value after `'key':` in the header's dictionary, up to the matching
// bracket for lists and tuples.
bool headerValue(std::string_view header, std::string_view key, std::string* value) {
    const std::string quoted = "'" + std::string(key) + "'";
    size_t p = header.find(quoted);
    if (p == std::string_view::npos) return false;
    p = header.find(':', p + quoted.size());
    if (p == std::string_view::npos) return false;
    ++p;
    while (p < header.size() && header[p] == ' ') ++p;
    if (p >= header.size()) return false;
    size_t end = p;
    // Counts nesting so that inner tuples don't end the value: for "[('x', '<f8')]" the depth goes
    // 1, 2, 1, 0, and the value ends at the outer bracket. Running out of header before depth 0 is
    // a failure.
    if (header[p] == '[' || header[p] == '(') {
        int depth = 0;
        for (; end < header.size(); ++end) {
            if (header[end] == '[' || header[end] == '(') ++depth;
            if (header[end] == ']' || header[end] == ')') {
                if (--depth == 0) break;
            }
        }
        if (end == header.size()) return false;
        ++end;
    } else if (header[p] == '\'') {
        // Strings come back without their quotes: '<f8' yields <f8.
        end = header.find('\'', p + 1);
        if (end == std::string_view::npos) return false;
        *value = std::string(header.substr(p + 1, end - p - 1));
        return true;
    } else {
        while (end < header.size() && header[end] != ',' && header[end] != '}') ++end;
    }
    *value = std::string(header.substr(p, end - p));
    return true;
}

// Reads magic, version, header length and header dictionary, then refuses the layouts that the
// callers' plain byte copies can't handle. It does not compare the data's size with the shape;
// that is left to dataFor, once the caller knows the record size.
bool parseNpy(std::string_view bytes, const std::string& source, NpyArray* a, std::string* error) {
    auto fail = [&](const std::string& what) {
        *error = source + ": " + what;
        return false;
    };
    // Ten bytes are the least a version 1 file needs: six of magic, two of version, two of header
    // length.
    if (bytes.size() < 10 || bytes.substr(0, kNpyMagic.size()) != kNpyMagic) return fail("not a .npy file");
    const auto major = static_cast<unsigned char>(bytes[6]);
    size_t headerLength = 0;
    size_t offset = 0;
    // Version 1 stores the header length in two little-endian bytes: 0x76 0x00 is 118, so the data
    // starts at 10 + 118 = 128. The casts to unsigned char keep bytes of 0x80 and above from being
    // sign-extended.
    if (major == 1) {
        headerLength =
            static_cast<unsigned char>(bytes[8]) | (static_cast<size_t>(static_cast<unsigned char>(bytes[9])) << 8);
        offset = 10;
    } else if (major == 2 || major == 3) {
        if (bytes.size() < 12) return fail("truncated .npy header");
        // Versions 2 and 3 use four length bytes, taken from the highest, byte 11, down to byte 8.
        for (size_t i = 4; i-- > 0;) headerLength = (headerLength << 8) | static_cast<unsigned char>(bytes[8 + i]);
        offset = 12;
    } else {
        return fail("unsupported .npy version " + std::to_string(major));
    }
    if (bytes.size() < offset + headerLength) return fail("truncated .npy header");
    const std::string_view header = bytes.substr(offset, headerLength);
    std::string fortran;
    std::string shape;
    if (!headerValue(header, "descr", &a->descr) || !headerValue(header, "fortran_order", &fortran) ||
        !headerValue(header, "shape", &shape)) {
        return fail("unreadable .npy header " + quoteForMessage(header));
    }
    a->fortran = fortran == "True";
    // Collects each run of digits as one dimension and skips whatever lies between: "(5, 2)" gives
    // 5 and 2, "(5,)" gives 5, and "()" gives no dimensions, which the callers' checks on the
    // shape's size turn away.
    for (size_t p = 0; p < shape.size();) {
        while (p < shape.size() && (shape[p] < '0' || shape[p] > '9')) ++p;
        if (p >= shape.size()) break;
        int64_t v = 0;
        while (p < shape.size() && shape[p] >= '0' && shape[p] <= '9') {
            // Tested before the multiplication: up to this bound, v * 10 + 9 still fits in an
            // int64_t.
            if (v > (INT64_MAX - 9) / 10) return fail("array too large");
            v = v * 10 + static_cast<int64_t>(shape[p++] - '0');
        }
        a->shape.push_back(v);
    }
    a->data = bytes.substr(offset + headerLength);
    if (a->fortran) return fail("Fortran-order arrays are not read; save with numpy.ascontiguousarray");
    if (a->descr.find('O') != std::string::npos) return fail("object arrays are not read");
    if (a->descr.find('>') != std::string::npos) return fail("big-endian arrays are not read; use '<' byte order");
    return true;
}

// Bytes for `rows` records of `recordBytes`, or false when the data is short.
bool dataFor(const NpyArray& a, int64_t rows, size_t recordBytes, const std::string& source, std::string* error) {
    // Bounding the rows first also keeps the multiplication below from overflowing a 64-bit
    // size_t, as records here are at most 48 bytes.
    if (rows < 0 || rows > INT32_MAX) {
        *error = source + ": more records than a feature set can hold";
        return false;
    }
    // Only a shortage is a fault: 3 records of 32 bytes need 96, and bytes beyond those are
    // ignored.
    if (a.data.size() < static_cast<size_t>(rows) * recordBytes) {
        *error = source + ": truncated: " + std::to_string(rows) + " records need " +
                 std::to_string(static_cast<size_t>(rows) * recordBytes) + " bytes, found " +
                 std::to_string(a.data.size());
        return false;
    }
    return true;
}

// Lets a descr be compared with one fixed spelling, whatever spacing its writer put after commas.
std::string withoutSpaces(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c != ' ') out += c;
    }
    return out;
}

// The arrays read are little-endian ('<'): on a big-endian machine each
// field's bytes are reversed in place, record by record.
void toHostOrder(void* data, size_t count, std::initializer_list<size_t> fieldSizes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    auto* p = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < count; ++i) {
        for (const size_t size : fieldSizes) {
            std::reverse(p, p + size);
            p += size;
        }
    }
#else
    (void)data;
    (void)count;
    (void)fieldSizes;
#endif
}

}  // namespace

// Accepts two layouts: a structured array whose fields match the record exactly, copied as one
// block, and a float64 table of 2 or 6 columns, converted row by row. Field names, types and order
// must all match for the first. Positions are not checked here; readInput does that afterwards
// through checkRecords.
bool parseFeaturesNpy(std::string_view bytes, const std::string& source, Input* out, std::string* error) {
    NpyArray a;
    if (!parseNpy(bytes, source, &a, error)) return false;
    const std::string descr = withoutSpaces(a.descr);
    if (descr == "[('x','<f8'),('y','<f8'),('angle','<f4'),('weight','<f4'),('magnitude','<f4'),('flag','<i4')]") {
        if (a.shape.size() != 1) {
            *error = source + ": expected a one-dimensional structured array";
            return false;
        }
        if (!dataFor(a, a.shape[0], sizeof(qmevo_synth_feature), source, error)) return false;
        out->features.resize(static_cast<size_t>(a.shape[0]));
        // The block copy relies on qmevo_synth_feature having the file's layout without padding: 8
        // + 8 + 4 + 4 + 4 + 4 = 32 bytes. The test for empty avoids handing memcpy a null pointer,
        // which is undefined even for zero bytes.
        if (!out->features.empty()) std::memcpy(out->features.data(), a.data.data(), out->features.size() * 32);
        toHostOrder(out->features.data(), out->features.size(), {8, 8, 4, 4, 4, 4});
        return true;
    }
    if (descr == "<f8" && a.shape.size() == 2 && (a.shape[1] == 2 || a.shape[1] == 6)) {
        const auto columns = static_cast<size_t>(a.shape[1]);
        if (!dataFor(a, a.shape[0], columns * 8, source, error)) return false;
        out->features.resize(static_cast<size_t>(a.shape[0]));
        for (size_t i = 0; i < out->features.size(); ++i) {
            double v[6] = {0.0, 0.0, 0.0, 1.0, 1.0, 1.0};  // angle 0, weight 1, magnitude 1, flag 1
            // Overwrites just the columns the file has, so with two columns v[2] to v[5] keep
            // their defaults. Copying also means that the source need not be aligned for doubles.
            std::memcpy(v, a.data.data() + i * columns * 8, columns * 8);
            toHostOrder(v, columns, {8});
            // Converting NaN or an out-of-range double to int32_t is undefined, so such flags
            // become 0. The bound 2e9 lies just inside the int32_t range; fractions are cut off,
            // 1.9 giving 1.
            out->features[i] =
                qmevo_synth_feature{v[0],
                                    v[1],
                                    static_cast<float>(v[2]),
                                    static_cast<float>(v[3]),
                                    static_cast<float>(v[4]),
                                    std::isfinite(v[5]) && std::fabs(v[5]) < 2e9 ? static_cast<int32_t>(v[5]) : 0};
        }
        return true;
    }
    *error = source +
             ": expected a structured array with fields x, y (<f8), angle, weight, magnitude (<f4), flag "
             "(<i4), or float64 of shape (N, 2) or (N, 6); found descr " +
             quoteForMessage(a.descr) + " with " + std::to_string(a.shape.size()) + " dimensions";
    return false;
}

// Fills only `out->chains`. Whether the chains fit the features is not known here, so that check
// waits for checkRecords.
bool parseChainsNpy(std::string_view bytes, const std::string& source, Input* out, std::string* error) {
    NpyArray a;
    if (!parseNpy(bytes, source, &a, error)) return false;
    const std::string descr = withoutSpaces(a.descr);
    // Both accepted forms hold the same bytes, three int32 per chain with the rows one after
    // another (Fortran order was refused in parseNpy), so a single 12-byte copy serves either.
    const bool structured = descr == "[('start','<i4'),('length','<i4'),('closed','<i4')]" && a.shape.size() == 1;
    const bool plain = descr == "<i4" && a.shape.size() == 2 && a.shape[1] == 3;
    if (!structured && !plain) {
        *error = source +
                 ": expected int32 chains of shape (M, 3) or fields start, length, closed (<i4); found descr " +
                 quoteForMessage(a.descr);
        return false;
    }
    if (!dataFor(a, a.shape[0], 12, source, error)) return false;
    out->chains.resize(static_cast<size_t>(a.shape[0]));
    if (!out->chains.empty()) std::memcpy(out->chains.data(), a.data.data(), out->chains.size() * 12);
    toHostOrder(out->chains.data(), out->chains.size(), {4, 4, 4});
    return true;
}

// ---------------------------------------------------------------- inputs

namespace {

// The checks the CSV reader makes as it reads, for inputs that come whole.
bool checkRecords(const Input& in, const std::string& source, bool allowNonfinite, std::string* error) {
    // `allowNonfinite` is part of the loop condition, so when it is set the features are not
    // scanned at all.
    for (size_t i = 0; !allowNonfinite && i < in.features.size(); ++i) {
        if (!std::isfinite(in.features[i].x) || !std::isfinite(in.features[i].y)) {
            *error = source + ": feature " + std::to_string(i) +
                     ": expected a finite position (--allow-nonfinite accepts it)";
            return false;
        }
    }
    const auto n = static_cast<int64_t>(in.features.size());
    for (size_t j = 0; j < in.chains.size(); ++j) {
        // chainFault returns an empty string for a good chain. With 10 features, a chain starting
        // at 8 with length 3 would end at 11 and is refused.
        if (const std::string why = chainFault(in.chains[j], n); !why.empty()) {
            *error = source + ": chain " + std::to_string(j) + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace

bool readInput(const std::string& path, const InputOptions& options, Input* out, std::string* error) {
    FileBytes bytes;
    if (!FileBytes::open(path, &bytes, error)) return false;
    const std::string source = path == "-" ? "standard input" : path;
    try {
        if (bytes.view().substr(0, kNpyMagic.size()) == kNpyMagic) {
            if (!parseFeaturesNpy(bytes.view(), source, out, error)) return false;
            if (!options.chainsPath.empty()) {
                FileBytes chainBytes;
                if (!FileBytes::open(options.chainsPath, &chainBytes, error)) return false;
                if (!parseChainsNpy(chainBytes.view(), options.chainsPath, out, error)) return false;
            }
            return checkRecords(*out, source, options.allowNonfinite, error);
        }
        if (!options.chainsPath.empty()) {
            *error = source + ": --chains goes with a .npy feature file; a CSV file holds its own chains";
            return false;
        }
        CsvOptions csv;
        csv.allowNonfinite = options.allowNonfinite;
        int lastPercent = -1;
        // Progress is shown only for CSV text above 32 MiB.
        if (options.progress && bytes.view().size() > (size_t{32} << 20)) {
            // Prints only when the whole percentage changes, so frequent calls cost little;
            // starting from -1 lets 0% appear. The carriage return redraws the same line, and the
            // newline at 100 ends it. The lambda refers to locals of this function, which is fine
            // because the parse finishes before they go.
            csv.progress = [&](double fraction) {
                const int percent = static_cast<int>(fraction * 100.0);
                if (percent == lastPercent) return;
                lastPercent = percent;
                std::fprintf(stderr, "\rreading %s: %3d%%", source.c_str(), percent);
                if (percent == 100) std::fputc('\n', stderr);
            };
        }
        // No checkRecords here: the CSV parser applies the same rules itself and can name the line
        // and column.
        return parseFeaturesCsv(bytes.view(), source, out, error, csv);
    } catch (const std::bad_alloc&) {
        *error = source + ": out of memory";
        return false;
    }
}

// Builds the same records for the same `n`, since UnitRandom starts from a fixed seed. The memory
// estimate comes first because a system that overcommits may grant the allocation and fail only
// when the pages are touched.
bool makeSynthetic(long long n, Input* out, std::string* error) {
    // The records and the library's copy of them, with room for the rest.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const double machine = pages > 0 && pageSize > 0 ? static_cast<double>(pages) * static_cast<double>(pageSize) : 0;
    // At 32 bytes a record this is 2 * 32 + 48 = 112 bytes per feature, so a billion features need
    // about 112 GB. When sysconf gives no answer, `machine` is 0 and the check is skipped.
    const double needed = static_cast<double>(n) * (2.0 * sizeof(qmevo_synth_feature) + sizeof(double) * 6);
    if (machine > 0 && needed > machine) {
        *error = "--synthetic " + std::to_string(n) + ": out of memory (needs about " +
                 std::to_string(static_cast<long long>(needed / 1e9)) + " GB)";
        return false;
    }
    try {
        UnitRandom random;
        constexpr double kPi = 3.14159265358979323846;
        const double c = std::cos(35.0 * kPi / 180.0);
        const double s = std::sin(35.0 * kPi / 180.0);
        const float weights[] = {1.0f, 0.5f, 0.0f, -0.0f, -1.0f, NAN, 2.0f, 0.25f};
        out->features.resize(static_cast<size_t>(n));
        for (auto& f : out->features) {
            // `t` runs along the line, up to 1500 either way, and `q` across it, up to 20; the
            // next two lines rotate the pair by 35 degrees about (2048, 1536). Each feature takes
            // five draws in a fixed order, so adding or reordering one changes the generated data.
            const double t = (random.next() - 0.5) * 3000.0;
            const double q = (random.next() - 0.5) * 40.0;
            f.x = 2048.0 + t * c - q * s;
            f.y = 1536.0 + t * s + q * c;
            // The angle is perpendicular to the line: 35 + 90 = 125 degrees, in radians.
            f.angle = static_cast<float>(35.0 * kPi / 180.0 + kPi / 2);
            // A draw of 0.3 gives 2.4, hence index 2 and weight 0. The mask keeps the index within
            // the eight entries.
            f.weight = weights[static_cast<size_t>(random.next() * 8.0) & 7U];
            f.magnitude = static_cast<float>(random.next() * 100.0 - 5.0);
            f.flag = random.next() < 0.5 ? 0 : 1;
        }
        // The division rounds down, so every chain is a full 100 features: 250 features give
        // chains at 0 and 100, and the last 50 belong to none. Open and closed chains alternate,
        // starting with an open one.
        const long long chains = n / 100;
        out->chains.reserve(static_cast<size_t>(chains));
        for (long long j = 0; j < chains; ++j) {
            out->chains.push_back(qmevo_synth_chain{static_cast<int32_t>(j * 100), 100, static_cast<int32_t>(j % 2)});
        }
    } catch (const std::bad_alloc&) {
        // Leaves no half-generated records behind for the caller.
        out->features = {};
        out->chains = {};
        *error = "--synthetic " + std::to_string(n) + ": out of memory";
        return false;
    }
    return true;
}

}  // namespace qmevo::tool
