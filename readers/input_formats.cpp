// The table of input formats and the readers it opens.
#include "input_formats.hpp"

#include <algorithm>

#include "csv_reader.hpp"
#include "npy_reader.hpp"
#include "npz_reader.hpp"

namespace qmevo::readers {
namespace {

// ---------------------------------------------------------------- CSV

class CsvReader : public FormatReader {
public:
    CsvReader(const std::string& source, bool allowNonfinite, Input* out)
        : stream_(source, out, options(allowNonfinite)) {}
    void expectAtMost(uint64_t bytes) override { stream_.expectAtMost(bytes); }
    void limitMemory(const MemoryLimit& limit) override { stream_.limitMemory(limit); }
    void ignoreUnknownColumns() override { stream_.ignoreUnknownColumns(); }
    bool feed(std::string_view bytes, std::string* error) override { return stream_.feed(bytes, error); }
    bool finish(std::string* error) override { return stream_.finish(error); }

private:
    static CsvOptions options(bool allowNonfinite) {
        CsvOptions o;
        o.allowNonfinite = allowNonfinite;
        return o;
    }
    CsvStream stream_;
};

std::unique_ptr<FormatReader> openCsv(const std::string& source, Contents /*contents*/, bool allowNonfinite,
                                      Input* out) {
    return std::make_unique<CsvReader>(source, allowNonfinite, out);
}

// Whatever no other format claims.
int bidCsv(std::string_view /*head*/, std::string_view /*name*/) {
    return 1;
}

// ---------------------------------------------------------------- .npy

// Features decoded as their bytes come, straight into the block the header
// sizes (NpyFeatureStream); a file of chains held whole, then parsed. Either
// is read up to where the header says the data ends (and one piece beyond,
// enough to refuse a file that is longer). Once the header is read, what
// the file needs is known: more than the memory limit, and it is refused
// before its data is read (or inflated).
class NpyReader : public FormatReader {
public:
    NpyReader(std::string source, Contents contents, Input* out)
        : source_(std::move(source)), contents_(contents), out_(out) {}
    void expectAtMost(uint64_t bytes) override { size_ = bytes; }
    void limitMemory(const MemoryLimit& limit) override { limit_ = limit; }
    bool feed(std::string_view bytes, std::string* error) override {
        if (!error_.empty()) {
            *error = error_;
            return false;
        }
        if (stream_ != nullptr || !refused_.empty()) {
            fed_ += bytes.size();
            if (refused_.empty()) stream_->data(bytes);
            return true;
        }
        bytes_.append(bytes);
        if (total_ != 0) return true;
        uint64_t records = 0;
        total_ = npyTotalBytes(bytes_, &records);
        if (total_ <= 1) return true;  // to come, or refused by finish()
        headerBytes_ = headerBytes();
        const bool features = contents_ == Contents::Features;
        // Features: their block. Chains: the bytes, and the records twice
        // (read, then appended to `out`).
        const uint64_t recordBytes = features ? sizeof(qmevo_synth_feature) : sizeof(qmevo_synth_chain);
        const uint64_t needed = features ? kSlack + records * recordBytes : total_ + kSlack + 2 * records * recordBytes;
        if (!limit_.allows(needed)) {
            error_ = limit_.message(
                source_, "reading " + std::to_string(records) + " records of " + std::to_string(total_) + " bytes");
            *error = error_;
            return false;
        }
        if (features) {
            fed_ = bytes_.size();
            stream_ = std::make_unique<NpyFeatureStream>(source_, out_);
            // A refused header is told once the data has been read, as a
            // fault in reading it comes first.
            if (!stream_->start(bytes_, &refused_) && refused_.empty()) refused_ = source_ + ": unreadable .npy";
            std::string().swap(bytes_);
            return true;
        }
        // All of it, and the piece that may run past its end, without growing again.
        try {
            bytes_.reserve(static_cast<size_t>(total_ + kSlack));
        } catch (const std::exception&) {
            // Grown as it comes, then.
        }
        return true;
    }
    bool seenEnough() const override { return total_ != 0 && (stream_ != nullptr ? fed_ : bytes_.size()) > total_; }
    bool parsesAtFinish() const override { return stream_ == nullptr; }
    bool finish(std::string* error) override {
        if (!error_.empty()) {
            *error = error_;
            return false;
        }
        if (!refused_.empty()) {
            *error = refused_;
            return false;
        }
        const bool ok = stream_ != nullptr              ? stream_->finish(error)
                        : contents_ == Contents::Chains ? parseChainsNpy(bytes_, source_, out_, error)
                                                        : parseFeaturesNpy(bytes_, source_, out_, error);
        // A longer input is read no further than a piece past its data, so
        // the reader can only say "more"; a file's size tells how much it
        // holds. A stream is not read on to count it: its writer may keep it
        // open, and the fault is told at once.
        static constexpr std::string_view kMore = ", found more";
        if (!ok && size_ > headerBytes_ && error->size() >= kMore.size() &&
            error->compare(error->size() - kMore.size(), kMore.size(), kMore) == 0) {
            error->resize(error->size() - kMore.size());
            *error += ", found " + std::to_string(size_ - headerBytes_);
        }
        return ok;
    }

private:
    static constexpr uint64_t kSlack = uint64_t{2} << 20;  // more than the largest piece read
    // The magic, the version, the header's length and the header.
    uint64_t headerBytes() const {
        const bool v1 = static_cast<unsigned char>(bytes_[6]) == 1;
        uint64_t length = 0;
        for (size_t i = v1 ? 2 : 4; i-- > 0;) length = (length << 8) | static_cast<unsigned char>(bytes_[8 + i]);
        return (v1 ? 10 : 12) + length;
    }
    uint64_t size_ = 0;         // the input's, when known (a regular file, not compressed)
    uint64_t headerBytes_ = 0;  // once the header is read
    std::string source_;
    Contents contents_;
    Input* out_;
    std::string bytes_;
    uint64_t total_ = 0;
    std::unique_ptr<NpyFeatureStream> stream_;
    uint64_t fed_ = 0;     // the bytes of the file fed, once they go to `stream_`
    std::string refused_;  // the header's fault, told at finish()
    MemoryLimit limit_;
    std::string error_;
};

std::unique_ptr<FormatReader> openNpy(const std::string& source, Contents contents, bool /*allowNonfinite*/,
                                      Input* out) {
    return std::make_unique<NpyReader>(source, contents, out);
}

int bidNpy(std::string_view head, std::string_view /*name*/) {
    return head.substr(0, kNpyMagic.size()) == kNpyMagic ? 8 * static_cast<int>(kNpyMagic.size()) : 0;
}

// ---------------------------------------------------------------- .npz

// The bytes held whole (a zip's directory is at its end), within the memory
// limit as they come, then parsed.
class NpzReader : public FormatReader {
public:
    NpzReader(std::string source, Input* out) : source_(std::move(source)), out_(out) {}
    void expectAtMost(uint64_t bytes) override {
        if (!limit_.allows(bytes)) return;
        try {
            bytes_.reserve(static_cast<size_t>(bytes));
        } catch (const std::exception&) {
            // Grown as it comes, then.
        }
    }
    void limitMemory(const MemoryLimit& limit) override { limit_ = limit; }
    void ignoreUnknownColumns() override { ignoreUnknown_ = true; }
    bool feed(std::string_view bytes, std::string* error) override {
        if (!error_.empty()) {
            *error = error_;
            return false;
        }
        // Said the same wherever the pieces were cut.
        if (!limit_.allows(bytes_.size() + bytes.size())) {
            error_ = limit_.message(source_, "holding the .npz whole");
            *error = error_;
            return false;
        }
        bytes_.append(bytes);
        return true;
    }
    bool parsesAtFinish() const override { return true; }
    bool finish(std::string* error) override {
        if (!error_.empty()) {
            *error = error_;
            return false;
        }
        return parseFeaturesNpz(bytes_, source_, ignoreUnknown_, limit_, out_, error);
    }

private:
    std::string source_;
    Input* out_;
    std::string bytes_;
    MemoryLimit limit_;
    bool ignoreUnknown_ = false;
    std::string error_;
};

std::unique_ptr<FormatReader> openNpz(const std::string& source, Contents /*contents*/, bool /*allowNonfinite*/,
                                      Input* out) {
    return std::make_unique<NpzReader>(source, out);
}

int bidNpz(std::string_view head, std::string_view /*name*/) {
    const std::string_view start = head.substr(0, kZipMagic.size());
    return start == kZipMagic || start == kZipEmptyMagic ? 8 * static_cast<int>(kZipMagic.size()) : 0;
}

std::string joined(const std::vector<std::string_view>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
        out += items[i];
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- the table

const std::vector<InputFormat>& inputFormats() {
    static const std::vector<InputFormat> kFormats = {
        {"CSV",
         {".csv"},
         "anything no other format claims",
         0,
         bidCsv,
         ChainsFrom::TheFile,
         "",
         "A header naming the columns (x and y, and any of angle, weight, magnitude, flag), one feature per line, "
         "then optionally the line start,length,closed and one chain per line.",
         openCsv},
        {".npy",
         {".npy"},
         "its first bytes, `\\x93NUMPY`",
         kNpyMagic.size(),
         bidNpy,
         ChainsFrom::ChainsFile,
         "int32 (M, 3) .npy",
         "A structured array with fields named as the CSV columns, or a float or integer array of shape (N, 2), "
         "(N, 1, 2) or (N, 6); its chains in a .npy file of their own.",
         openNpy},
        {".npz",
         {".npz"},
         "its first bytes, `PK\\x03\\x04` (a zip)",
         kZipMagic.size(),
         bidNpz,
         ChainsFrom::TheFile,
         "",
         "What numpy.savez or savez_compressed writes: the array features, points or arr_0 as a .npy file holds "
         "it, or one array per column (x, y, and any of angle, weight, magnitude, flag); and optionally chains.",
         openNpz},
    };
    return kFormats;
}

size_t bidBytes() {
    size_t most = 0;
    for (const InputFormat& f : inputFormats()) most = std::max(most, f.bidBytes);
    return most;
}

const InputFormat& chooseFormat(std::string_view head, std::string_view name) {
    const InputFormat* best = nullptr;
    int bestBid = 0;
    for (const InputFormat& f : inputFormats()) {
        const int bid = f.bid(head, name);
        if (best == nullptr || bid > bestBid) {
            best = &f;
            bestBid = bid;
        }
    }
    return *best;
}

std::vector<std::string> inputSuffixes() {
    std::vector<std::string> out;
    for (const InputFormat& f : inputFormats()) {
        for (const std::string_view s : f.suffixes) out.emplace_back(s);
    }
    const size_t plain = out.size();
    for (size_t i = 0; i < plain; ++i) out.push_back(out[i] + std::string(kGzipSuffix));
    return out;
}

std::string formatNames(bool chainsFileOnly) {
    std::vector<std::string_view> names;
    for (const InputFormat& f : inputFormats()) {
        if (!chainsFileOnly || f.chains == ChainsFrom::ChainsFile) names.push_back(f.name);
    }
    return joined(names);
}

std::string chainsFileHelp() {
    std::vector<std::string_view> help;
    for (const InputFormat& f : inputFormats()) {
        if (f.chains == ChainsFrom::ChainsFile) help.push_back(f.chainsFileHelp);
    }
    return joined(help);
}

std::string chainsFileMisplaced(const std::string& source, const InputFormat& format) {
    return source + ": --chains goes with a " + formatNames(true) + " feature file; a " + std::string(format.name) +
           (format.chains == ChainsFrom::TheFile ? " file holds its own chains" : " file has no chains");
}

}  // namespace qmevo::readers
