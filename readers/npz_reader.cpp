// The .npz reader: the zip's central directory read from its end (where
// every writer puts the sizes, streamed or not), each member taken found
// through it and checked against the bytes there, inflated to its declared
// size and no further, then read by the .npy reader.
#include "npz_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "npy_reader.hpp"

namespace qmevo::readers {
namespace {

uint64_t le(std::string_view b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

constexpr size_t kEndBytes = 22;       // the end of central directory record, without its comment
constexpr size_t kEntryBytes = 46;     // a central directory entry, without its name, extra and comment
constexpr size_t kLocalBytes = 30;     // a local header, without its name and extra
constexpr size_t kZip64EndBytes = 56;  // the zip64 end record
constexpr size_t kZip64LocatorBytes = 20;
// The most deflate can inflate a byte to (its longest match, 258 bytes, from
// a code of about 2 bits), with room for a member's few bytes of framing.
constexpr uint64_t kMostInflatedPerByte = 1032;

struct Member {
    std::string name;  // as the archive has it: "x.npy"
    std::string key;   // without its ".npy", as np.load names it; empty for another name
    uint32_t crc = 0;
    uint16_t method = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t local = 0;       // where its local header starts
    std::string_view stored;  // its compressed bytes, once found
};

class Archive {
public:
    Archive(std::string_view bytes, const std::string& source) : b_(bytes), source_(source) {}

    bool fail(const std::string& what, std::string* error) const {
        *error = source_ + ": " + what;
        return false;
    }

    // The members, from the central directory, each checked against its
    // local header and lying within the bytes before the directory.
    bool members(std::vector<Member>* out, std::string* error) {
        const std::string bad = "not a .npz file (a zip of .npy arrays): ";
        if (b_.size() < kEndBytes) return fail(bad + "truncated, no end of its directory", error);
        // The end record: the last signature whose comment runs to the end.
        size_t end = std::string_view::npos;
        const size_t lowest = b_.size() > kEndBytes + 0xFFFF ? b_.size() - kEndBytes - 0xFFFF : 0;
        for (size_t at = b_.size() - kEndBytes + 1; at-- > lowest;) {
            if (b_.substr(at, 4) == kZipEmptyMagic && at + kEndBytes + le(b_, at + 20, 2) == b_.size()) {
                end = at;
                break;
            }
        }
        if (end == std::string_view::npos) return fail(bad + "no end of its directory (truncated?)", error);
        uint64_t disk = le(b_, end + 4, 2);
        uint64_t cdDisk = le(b_, end + 6, 2);
        uint64_t count = le(b_, end + 10, 2);
        uint64_t onDisk = le(b_, end + 8, 2);
        uint64_t cdBytes = le(b_, end + 12, 4);
        uint64_t cdAt = le(b_, end + 16, 4);
        size_t cdLimit = end;  // the directory lies before this
        if (count == 0xFFFF || onDisk == 0xFFFF || cdBytes == 0xFFFFFFFF || cdAt == 0xFFFFFFFF) {
            // zip64, as numpy writes for arrays of 4 GiB or more.
            if (end < kZip64LocatorBytes || b_.substr(end - kZip64LocatorBytes, 4) != "PK\x06\x07") {
                return fail(bad + "expected a zip64 locator before the end of its directory", error);
            }
            const uint64_t at = le(b_, end - kZip64LocatorBytes + 8, 8);
            if (at > end - kZip64LocatorBytes || end - kZip64LocatorBytes - at < kZip64EndBytes ||
                b_.substr(static_cast<size_t>(at), 4) != "PK\x06\x06") {
                return fail(bad + "its zip64 end record is not where its locator says", error);
            }
            const auto z = static_cast<size_t>(at);
            disk = le(b_, z + 16, 4);
            cdDisk = le(b_, z + 20, 4);
            onDisk = le(b_, z + 24, 8);
            count = le(b_, z + 32, 8);
            cdBytes = le(b_, z + 40, 8);
            cdAt = le(b_, z + 48, 8);
            cdLimit = z;
        }
        if (disk != 0 || cdDisk != 0 || onDisk != count) return fail(bad + "an archive of several disks", error);
        if (cdAt > cdLimit || cdBytes > cdLimit - cdAt) {
            return fail(bad + "its directory lies outside the file (truncated?)", error);
        }
        // Each entry takes at least kEntryBytes: a count beyond that is a lie.
        if (count > cdBytes / kEntryBytes) {
            return fail(bad + "its directory is too short for its " + std::to_string(count) + " members", error);
        }
        size_t p = static_cast<size_t>(cdAt);
        const size_t cdEnd = static_cast<size_t>(cdAt + cdBytes);
        for (uint64_t i = 0; i < count; ++i) {
            if (cdEnd - p < kEntryBytes || b_.substr(p, 4) != "PK\x01\x02") {
                return fail(bad + "entry " + std::to_string(i) + " of its directory is broken", error);
            }
            const size_t nameBytes = static_cast<size_t>(le(b_, p + 28, 2));
            const size_t extraBytes = static_cast<size_t>(le(b_, p + 30, 2));
            const size_t commentBytes = static_cast<size_t>(le(b_, p + 32, 2));
            if (cdEnd - p - kEntryBytes < nameBytes + extraBytes + commentBytes) {
                return fail(bad + "entry " + std::to_string(i) + " of its directory is broken", error);
            }
            Member m;
            const std::string_view name = b_.substr(p + kEntryBytes, nameBytes);
            const uint64_t flags = le(b_, p + 8, 2);
            m.method = static_cast<uint16_t>(le(b_, p + 10, 2));
            m.crc = static_cast<uint32_t>(le(b_, p + 16, 4));
            m.compressed = le(b_, p + 20, 4);
            m.size = le(b_, p + 24, 4);
            uint64_t startDisk = le(b_, p + 34, 2);
            m.local = le(b_, p + 42, 4);
            // The zip64 extra field holds, in this order, those of the
            // sizes, the offset and the disk that did not fit.
            std::string_view extra = b_.substr(p + kEntryBytes + nameBytes, extraBytes);
            while (extra.size() >= 4) {
                const uint64_t id = le(extra, 0, 2);
                const size_t n = static_cast<size_t>(le(extra, 2, 2));
                if (extra.size() - 4 < n) break;
                if (id == 1) {
                    std::string_view v = extra.substr(4, n);
                    for (uint64_t* field : {&m.size, &m.compressed, &m.local}) {
                        if (*field != 0xFFFFFFFF) continue;
                        if (v.size() < 8) return fail(bad + "a short zip64 field for " + shown(name), error);
                        *field = le(v, 0, 8);
                        v.remove_prefix(8);
                    }
                    if (startDisk == 0xFFFF && v.size() >= 4) startDisk = le(v, 0, 4);
                }
                extra.remove_prefix(4 + n);
            }
            p += kEntryBytes + nameBytes + extraBytes + commentBytes;
            if (startDisk != 0) return fail(bad + "an archive of several disks", error);
            if ((flags & 1) != 0) return fail("member " + shown(name) + " is encrypted", error);
            if (m.method != 0 && m.method != 8) {
                return fail("member " + shown(name) + ": expected it stored or deflated, found compression method " +
                                std::to_string(m.method),
                            error);
            }
            if (!locate(name, &m, cdAt, error)) return false;
            m.name = std::string(name);
            if (name.size() > 4 && name.substr(name.size() - 4) == ".npy") m.key = m.name.substr(0, name.size() - 4);
            for (const Member& other : *out) {
                if (other.name == m.name) return fail("member " + shown(name) + " given twice", error);
            }
            out->push_back(std::move(m));
        }
        return true;
    }

    static std::string shown(std::string_view name) { return quoteForMessage(name, 60); }

private:
    // Finds the member's bytes through its local header, which must hold
    // its name and lie, with its data, before the directory at `cdAt`.
    bool locate(std::string_view name, Member* m, uint64_t cdAt, std::string* error) const {
        const std::string broken = "member " + shown(name) + ": ";
        if (m->local > cdAt || cdAt - m->local < kLocalBytes ||
            b_.substr(static_cast<size_t>(m->local), 4) != kZipMagic) {
            return fail(broken + "expected its local header where the directory says, found none", error);
        }
        const auto at = static_cast<size_t>(m->local);
        const size_t nameBytes = static_cast<size_t>(le(b_, at + 26, 2));
        const size_t extraBytes = static_cast<size_t>(le(b_, at + 28, 2));
        const uint64_t data = m->local + kLocalBytes + nameBytes + extraBytes;
        if (data > cdAt || b_.substr(at + kLocalBytes, nameBytes) != name) {
            return fail(broken + "its local header does not match the directory", error);
        }
        if (m->compressed > cdAt - data) {
            return fail(broken + "its " + std::to_string(m->compressed) +
                            " compressed bytes run past the start of the directory (truncated?)",
                        error);
        }
        if (m->method == 0 ? m->size != m->compressed : m->size / kMostInflatedPerByte > m->compressed + 1) {
            return fail(broken + "declares " + std::to_string(m->size) + " bytes, more than its " +
                            std::to_string(m->compressed) + " compressed bytes can hold",
                        error);
        }
        m->stored = b_.substr(static_cast<size_t>(data), static_cast<size_t>(m->compressed));
        return true;
    }

    std::string_view b_;
    const std::string& source_;
};

// A member's bytes: a stored one's where they are, a deflated one's
// inflated into `out`, to exactly its declared size: a member that would
// inflate further is stopped there, so its declared size (already held to
// the limit) is all it can take. Then checked against its CRC.
bool memberBytes(const Member& m, const std::string& what, std::string* out, std::string_view* bytes,
                 std::string* error) {
    *bytes = m.stored;
    if (m.method != 0) {
        if (m.size >= std::numeric_limits<size_t>::max() / 2) {  // a 32-bit host
            *error = what + ": out of memory";
            return false;
        }
        out->assign(static_cast<size_t>(m.size) + 1, '\0');  // one more, to see it overflow
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
            *error = what + ": out of memory";
            return false;
        }
        constexpr size_t kStep = size_t{1} << 30;  // avail_in and avail_out are 32 bits
        size_t inAt = 0;
        size_t outAt = 0;
        int rc = Z_OK;
        while (true) {
            if (z.avail_in == 0) {
                z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.stored.data() + inAt));
                z.avail_in = static_cast<uInt>(std::min(kStep, m.stored.size() - inAt));
                inAt += z.avail_in;
            }
            if (z.avail_out == 0) {
                z.next_out = reinterpret_cast<Bytef*>(out->data() + outAt);
                z.avail_out = static_cast<uInt>(std::min(kStep, out->size() - outAt));
                outAt += z.avail_out;
            }
            const uLong inBefore = z.total_in;
            const uLong outBefore = z.total_out;
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK || z.total_out > m.size) break;
            if (z.total_in == inBefore && z.total_out == outBefore) {
                rc = Z_BUF_ERROR;
                break;
            }
        }
        const uint64_t made = z.total_out;
        const std::string why = z.msg != nullptr ? z.msg : "";
        inflateEnd(&z);
        if (made > m.size) {
            *error = what + ": inflates to more than its declared " + std::to_string(m.size) + " bytes";
            return false;
        }
        if (rc == Z_MEM_ERROR) {
            *error = what + ": out of memory";
            return false;
        }
        if (rc != Z_STREAM_END) {
            *error = what + ": " +
                     (rc == Z_BUF_ERROR ? std::string("truncated deflate data") : "corrupt deflate data (" + why + ")");
            return false;
        }
        if (made != m.size) {
            *error =
                what + ": inflates to " + std::to_string(made) + " bytes, not its declared " + std::to_string(m.size);
            return false;
        }
        out->resize(static_cast<size_t>(m.size));
        *bytes = *out;
    }
    const auto crc = static_cast<uint32_t>(
        crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes->data()), bytes->size()));
    if (crc != m.crc) {
        *error = what + ": its data does not match its CRC (corrupt)";
        return false;
    }
    return true;
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string out = "(";
    for (size_t i = 0; i < shape.size(); ++i) out += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    return out + (shape.size() == 1 ? ",)" : ")");
}

bool isFeaturesKey(std::string_view k) {
    return k == "features" || k == "points" || k == "arr_0";
}

// The per-column members as one structured .npy of their fields, which the
// .npy reader then reads as any: each 1-D of one length, or of shape () for
// one value for all.
bool columnsAsNpy(const std::vector<std::pair<Column, std::string_view>>& columns, const std::string& source,
                  const MemoryLimit& limit, uint64_t held, std::string* npy, std::string* error) {
    std::vector<NpyHeader> headers(columns.size());
    int64_t rows = -1;
    size_t itemBytes = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::string name = std::string(kColumnNames[static_cast<size_t>(columns[i].first)]);
        const std::string what = source + ": " + name + ".npy";
        NpyHeader& h = headers[i];
        if (!readNpyHeader(columns[i].second, what, &h, error)) return false;
        const bool position = columns[i].first == Column::X || columns[i].first == Column::Y;
        if (h.itemBytes == 0 || h.shape.size() > 1 || (position && h.shape.size() != 1)) {
            *error = what + ": expected a 1-D array of numbers" +
                     (position ? std::string() : std::string(" (or of shape (), one value for all)")) + ", found " +
                     (h.descr.empty() ? std::string("fields") : "descr " + quoteForMessage(h.descr)) + " and shape " +
                     shapeText(h.shape);
            return false;
        }
        if (!h.shape.empty()) {
            if (rows >= 0 && h.shape[0] != rows) {
                *error = what + ": expected " + std::to_string(rows) + " values (the length of x), found " +
                         std::to_string(h.shape[0]);
                return false;
            }
            rows = h.shape[0];
        }
        const uint64_t count = h.shape.empty() ? 1 : static_cast<uint64_t>(h.shape[0]);
        if (h.data.size() / h.itemBytes != count || h.data.size() % h.itemBytes != 0) {
            *error = what + ": expected " + std::to_string(count * h.itemBytes) + " bytes of data, found " +
                     std::to_string(h.data.size());
            return false;
        }
        itemBytes += h.itemBytes;
    }
    const auto n = static_cast<uint64_t>(rows);
    if (!limit.allows(held + n * itemBytes + 2 * n * sizeof(qmevo_synth_feature))) {
        *error = limit.message(source, "reading " + std::to_string(n) + " features");
        return false;
    }
    std::string header = "{'descr': [";
    for (size_t i = 0; i < columns.size(); ++i) {
        header += (i == 0 ? "('" : ", ('") + std::string(kColumnNames[static_cast<size_t>(columns[i].first)]) + "', '" +
                  headers[i].descr + "')";
    }
    header += "], 'fortran_order': False, 'shape': (" + std::to_string(n) + ",), }\n";
    npy->assign(kNpyMagic);
    npy->push_back('\x01');
    npy->push_back('\x00');
    npy->push_back(static_cast<char>(header.size() & 0xFF));
    npy->push_back(static_cast<char>(header.size() >> 8));
    npy->append(header);
    const size_t start = npy->size();
    npy->resize(start + static_cast<size_t>(n * itemBytes));
    char* record = npy->data() + start;
    for (uint64_t r = 0; r < n; ++r) {
        for (const NpyHeader& h : headers) {
            std::memcpy(record, h.data.data() + (h.shape.empty() ? 0 : r * h.itemBytes), h.itemBytes);
            record += h.itemBytes;
        }
    }
    return true;
}

}  // namespace

bool parseFeaturesNpz(std::string_view bytes, const std::string& source, bool ignoreUnknown, const MemoryLimit& limit,
                      Input* out, std::string* error) {
    Archive archive(bytes, source);
    std::vector<Member> members;
    if (!archive.members(&members, error)) return false;
    const Member* features = nullptr;
    const Member* chains = nullptr;
    std::vector<const Member*> columns(kNumColumns, nullptr);
    std::string found;
    constexpr size_t kShown = 4;  // a message stays one short line
    for (size_t i = 0; i < members.size() && i < kShown; ++i) {
        found += (i == 0 ? "" : ", ") + quoteForMessage(members[i].name, 20);
    }
    if (members.size() > kShown) found += " and " + std::to_string(members.size() - kShown) + " more";
    const std::string taken = "expected the arrays " + std::string(kNpzNames);
    const Member* unknown = nullptr;
    for (const Member& m : members) {
        const auto* column = std::find(kColumnNames.begin(), kColumnNames.end(), m.key);
        if (isFeaturesKey(m.key)) {
            if (features != nullptr) {
                return archive.fail(taken + "; found both " + features->name + " and " + m.name, error);
            }
            features = &m;
        } else if (m.key == "chains") {
            chains = &m;
        } else if (column != kColumnNames.end()) {
            columns[static_cast<size_t>(column - kColumnNames.begin())] = &m;
        } else if (unknown == nullptr) {
            unknown = &m;
        }
    }
    const bool anyColumn = std::any_of(columns.begin(), columns.end(), [](const Member* m) { return m != nullptr; });
    if (features != nullptr && anyColumn) {
        return archive.fail(taken + "; found " + features->name + " and per-column arrays both", error);
    }
    // No features at all (another program's archive, the tool's own
    // featurelets): what it holds; else an extra array, by its name.
    if (features == nullptr && (columns[0] == nullptr || columns[1] == nullptr)) {
        return archive.fail(taken + "; found " + (found.empty() ? std::string("no arrays") : found), error);
    }
    if (unknown != nullptr && !ignoreUnknown) {
        return archive.fail(taken + "; found the member " + Archive::shown(unknown->name) +
                                " (--ignore-columns, ignore_unknown=True, skips it)",
                            error);
    }
    // What is inflated, held beside the bytes, before any of it is allocated.
    uint64_t inflated = 0;
    for (const Member* m : {features, chains}) inflated += m != nullptr && m->method != 0 ? m->size : 0;
    for (const Member* m : columns) inflated += m != nullptr && m->method != 0 ? m->size : 0;
    if (!limit.allows(bytes.size() + inflated)) {
        *error = limit.message(source, "inflating " + std::to_string(inflated) + " bytes");
        return false;
    }
    const uint64_t held = bytes.size() + inflated;
    try {
        // The chains read first, aside, so that a fault in them leaves
        // `out` as it was; then the features, then the chains into `out`.
        std::string chainsInflated;
        std::string_view chainsNpy;
        const std::string chainsSource = source + ": " + (chains != nullptr ? chains->name : std::string());
        if (chains != nullptr) {
            if (!memberBytes(*chains, chainsSource, &chainsInflated, &chainsNpy, error)) return false;
            Input aside;
            if (!parseChainsNpy(chainsNpy, chainsSource, &aside, error)) return false;
        }
        if (features != nullptr) {
            std::string inflatedNpy;
            std::string_view npy;
            const std::string what = source + ": " + features->name;
            if (!memberBytes(*features, what, &inflatedNpy, &npy, error)) return false;
            uint64_t records = 0;
            if (npyTotalBytes(npy, &records) > 1 && !limit.allows(held + 2 * records * sizeof(qmevo_synth_feature))) {
                *error = limit.message(source, "reading " + std::to_string(records) + " features");
                return false;
            }
            if (!parseFeaturesNpy(npy, what, out, error)) return false;
        } else {
            std::vector<std::string> inflatedNpys(kNumColumns);
            std::vector<std::pair<Column, std::string_view>> arrays;
            for (size_t k = 0; k < kNumColumns; ++k) {
                if (columns[k] == nullptr) continue;
                std::string_view npy;
                if (!memberBytes(*columns[k], source + ": " + columns[k]->name, &inflatedNpys[k], &npy, error)) {
                    return false;
                }
                arrays.emplace_back(static_cast<Column>(k), npy);
            }
            std::string npy;
            if (!columnsAsNpy(arrays, source, limit, held, &npy, error)) return false;
            inflatedNpys.clear();
            if (!parseFeaturesNpy(npy, source, out, error)) return false;
        }
        if (chains != nullptr) {
            std::string ignored;
            (void)parseChainsNpy(chainsNpy, chainsSource, out, &ignored);  // read once already
        }
        return true;
    } catch (const std::bad_alloc&) {
        *error = source + ": out of memory";
        return false;
    }
}

}  // namespace qmevo::readers
