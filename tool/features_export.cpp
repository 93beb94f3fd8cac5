/*
 * Turns a chain set into .npy, .npz or .csv bytes and sends them through an OutputFile, which is
 * committed only once every write has succeeded. The ending of the path picks the writer, and both
 * binary formats share one header builder and one record writer, so their featurelet arrays hold
 * the same bytes. The .npy and .csv writers flush about a mebibyte at a time; the .npz writer
 * needs whole arrays in memory, because a member's size and checksum stand before its data.
 */
#include "features_export.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "features_output.hpp"

namespace qmevo::tool {
namespace {

// Shifts rather than copies, so the host's byte order does not matter. Bytes of v above the given
// count are dropped, so the caller must know that it fits. 0x04034b50 in 4 bytes gives 50 4B 03
// 04.
void putLE(std::string* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putDouble(std::string* out, double d) {
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    putLE(out, bits, 8);
}

// A .npy file (format 1.0): the magic, a header padded so the data starts on
// a 64-byte boundary, then the data.
std::string npyHeader(const std::string& descr, size_t count) {
    std::string dict = "{'descr': " + descr + ", 'fortran_order': False, 'shape': (" + std::to_string(count) + ",), }";
    // The length is given because the last of these bytes is a NUL, at which a plain C string
    // would end.
    std::string out("\x93NUMPY\x01\x00", 8);
    // Magic and version (8), the length field (2), the dict and its newline must fill a multiple
    // of 64. For '<i4' and a count of 10 the dict has 58 characters: 8 + 2 + 58 + 1 = 69, so 59
    // spaces are added and the data starts at byte 128. The length written below counts padding
    // and newline, here 118, so it comes after them.
    const size_t unpadded = out.size() + 2 + dict.size() + 1;
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict += '\n';
    putLE(&out, dict.size(), 2);
    return out + dict;
}

// Must match putFeaturelet in order and width: five doubles and two 32-bit integers, 5 * 8 + 2 * 4
// = 48 bytes, with no padding between fields.
const char kFeatureletDescr[] =
    "[('x', '<f8'), ('y', '<f8'), ('angle', '<f8'), ('magnitude', '<f8'), ('weight', '<f8'), ('flags', '<u4'), "
    "('reserved', '<u4')]";

void putFeaturelet(std::string* out, const qfeat_featurelet& g) {
    putDouble(out, g.x);
    putDouble(out, g.y);
    putDouble(out, g.angle);
    putDouble(out, g.magnitude);
    putDouble(out, g.weight);
    putLE(out, g.flags, 4);
    putLE(out, g.reserved_, 4);
}

std::string featureletsNpy(Span<const qfeat_featurelet> f) {
    std::string out = npyHeader(kFeatureletDescr, f.size());
    out.reserve(out.size() + f.size() * 48);
    for (const qfeat_featurelet& g : f) putFeaturelet(&out, g);
    return out;
}

// The same bytes as featureletsNpy, written a mebibyte at a time, so that a
// large set is not held twice.
bool writeNpy(OutputFile* out, Span<const qfeat_featurelet> f, std::string* error) {
    // The header travels with the first chunk and the last write sends what is left, so a set
    // without featurelets still gets its header, with shape (0,).
    std::string chunk = npyHeader(kFeatureletDescr, f.size());
    for (const qfeat_featurelet& g : f) {
        putFeaturelet(&chunk, g);
        if (chunk.size() >= (1U << 20)) {
            if (!out->write(chunk, error)) return false;
            chunk.clear();
        }
    }
    return out->write(chunk, error);
}

std::string int32Npy(Span<const int32_t> v) {
    std::string out = npyHeader("'<i4'", v.size());
    for (const int32_t x : v) putLE(&out, static_cast<uint32_t>(x), 4);
    return out;
}

// The CRC-32 that zip requires, a byte at a time: the table holds the effect of eight shifts for
// each byte value, and the register is inverted before and after. "123456789" gives 0xCBF43926,
// empty input 0.
uint32_t crc32(std::string_view bytes) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFU;
    for (const char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFFU] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

// numpy.savez's container: a zip of .npy members, stored uncompressed.
bool writeNpz(OutputFile* out, const std::string& path, const std::vector<std::pair<std::string, std::string>>& members,
              std::string* error) {
    std::string directory;
    uint64_t offset = 0;
    for (const auto& member : members) {
        const std::string& name = member.first;
        const std::string& data = member.second;
        // Sizes and offsets are 32-bit fields, in which all ones is the zip64 marker, so a member
        // that large, or one starting that far in, is refused before its header is written.
        if (data.size() >= 0xFFFFFFFFULL || offset >= 0xFFFFFFFFULL) {
            *error = path + ": too large for .npz (4 GiB a member); write .npy or .csv instead";
            return false;
        }
        const uint32_t crc = crc32(data);
        // The run of fields that the local header and the directory entry share, written by one
        // function so that the two cannot disagree.
        auto common = [&](std::string* h) {
            putLE(h, 20, 2);    // version needed: 2.0
            putLE(h, 0, 2);     // flags
            putLE(h, 0, 2);     // stored
            putLE(h, 0, 2);     // time 00:00
            putLE(h, 0x21, 2);  // date 1980-01-01
            putLE(h, crc, 4);
            putLE(h, data.size(), 4);
            putLE(h, data.size(), 4);
            putLE(h, name.size(), 2);
            putLE(h, 0, 2);  // no extra field
        };
        std::string local;
        putLE(&local, 0x04034b50, 4);
        common(&local);
        local += name;
        putLE(&directory, 0x02014b50, 4);
        putLE(&directory, 20, 2);  // made by: 2.0
        common(&directory);
        putLE(&directory, 0, 2);  // comment
        putLE(&directory, 0, 2);  // disk
        putLE(&directory, 0, 2);  // internal attributes
        putLE(&directory, 0, 4);  // external attributes
        // Where this member's local header starts, so offset may advance only after this. A local
        // header is 30 bytes plus the name: with "featurelets.npy" (15) first, the second member
        // starts at 45 plus the first one's data size.
        putLE(&directory, offset, 4);
        directory += name;
        if (!out->write(local, error) || !out->write(data, error)) return false;
        offset += local.size() + data.size();
    }
    // The end record gives the directory's size and start; after the last member, offset is
    // exactly where the directory goes.
    std::string end;
    putLE(&end, 0x06054b50, 4);
    putLE(&end, 0, 2);
    putLE(&end, 0, 2);
    putLE(&end, members.size(), 2);
    putLE(&end, members.size(), 2);
    putLE(&end, directory.size(), 4);
    putLE(&end, offset, 4);
    putLE(&end, 0, 2);
    return out->write(directory, error) && out->write(end, error);
}

// The shortest text that reads back to the same bits, with a point when it
// would look like an integer, so that a column of whole values is still
// floats to csv readers that guess types by column (pandas).
void putNumber(std::string* out, double v) {
    char buf[32];
    // Without a precision to_chars gives the shortest round-trip form, at most 24 characters for a
    // double. 3.0 comes out as "3" and gets ".0"; 1e+22 has an 'e' and stays as it is, as do nan
    // and inf.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
    if (std::isfinite(v) && std::find_if(buf, r.ptr, [](char c) { return c == '.' || c == 'e'; }) == r.ptr) {
        *out += ".0";
    }
}

// One table, so that csv readers and numpy.loadtxt take it whole: the chains
// have a file of their own (writeFeatureletChains).
bool writeCsv(OutputFile* out, const qmevo::ChainSet& chains, std::string* error) {
    std::string text = "x,y,angle,magnitude,weight,flags\n";
    for (const qfeat_featurelet& g : chains.featurelets()) {
        putNumber(&text, g.x);
        text += ',';
        putNumber(&text, g.y);
        text += ',';
        putNumber(&text, g.angle);
        text += ',';
        putNumber(&text, g.magnitude);
        text += ',';
        putNumber(&text, g.weight);
        text += ',' + std::to_string(g.flags) + '\n';
        if (text.size() > (1U << 20)) {
            if (!out->write(text, error)) return false;
            text.clear();
        }
    }
    return out->write(text, error);
}

bool writeChainsCsv(OutputFile* out, const qmevo::ChainSet& chains, std::string* error) {
    std::string text = "start,length,closed\n";
    const auto start = chains.chainStart(), length = chains.chainLength(), closed = chains.chainClosed();
    // Stops at the shortest of the three arrays, so no index runs past any of them.
    for (size_t i = 0; i < start.size() && i < length.size() && i < closed.size(); ++i) {
        text += std::to_string(start[i]) + ',' + std::to_string(length[i]) + ',' + std::to_string(closed[i]) + '\n';
        if (text.size() > (1U << 20)) {
            if (!out->write(text, error)) return false;
            text.clear();
        }
    }
    return out->write(text, error);
}

}  // namespace

ExportFormat exportFormatOf(const std::string& path) {
    if (path == "-") return ExportFormat::npy;
    std::string tail = path.size() >= 4 ? path.substr(path.size() - 4) : std::string();
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".npy") return ExportFormat::npy;
    if (tail == ".npz") return ExportFormat::npz;
    if (tail == ".csv") return ExportFormat::csv;
    return ExportFormat::none;
}

bool writeFeaturelets(const std::string& path, const qmevo::ChainSet& chains, std::string* error) {
    OutputFile out;
    if (!out.open(path, error)) return false;
    bool ok = false;
    switch (exportFormatOf(path)) {
        case ExportFormat::npy:
            ok = writeNpy(&out, chains.featurelets(), error);
            break;
        case ExportFormat::npz:
            ok = writeNpz(&out, path,
                          {{"featurelets.npy", featureletsNpy(chains.featurelets())},
                           {"chainStart.npy", int32Npy(chains.chainStart())},
                           {"chainLength.npy", int32Npy(chains.chainLength())},
                           {"chainClosed.npy", int32Npy(chains.chainClosed())}},
                          error);
            break;
        case ExportFormat::csv:
            ok = writeCsv(&out, chains, error);
            break;
        case ExportFormat::none:
            *error = path + ": expected a name ending in .npy, .npz or .csv";
            break;
    }
    // An unknown ending or a failed write leaves ok false, so commit is not reached.
    return ok && out.commit(error);
}

bool writeFeatureletChains(const std::string& path, const qmevo::ChainSet& chains, std::string* error) {
    // Checked before the output is opened, so a wrong name touches nothing.
    if (exportFormatOf(path) != ExportFormat::csv || path == "-") {
        *error = path + ": expected a name ending in .csv";
        return false;
    }
    OutputFile out;
    return out.open(path, error) && writeChainsCsv(&out, chains, error) && out.commit(error);
}

}  // namespace qmevo::tool
