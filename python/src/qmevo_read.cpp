// qmevo._qmevo._read: the tool's feature file readers (readers/), so that the
// package reads every file by the same rules and with the same messages as
// qmevo-features; _input_formats, _input_suffixes and _format_words, their
// table of formats, for qmevo.batch's folders, qmevo.read's docstring and the
// tests of the documentation; and _summarize, the tool's whole run on one file
// (report/), for qmevo.batch. Both run without the GIL; Python objects are made only before and after.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>

#include "features_report.hpp"
#include "folder_names.hpp"
#include "input_reader.hpp"
#include "set_store.hpp"

namespace py = pybind11;

namespace qmevo::python {

py::object adoptFilledSet(qmevo::FeatureSet set);  // qmevo_module.cpp

namespace {

using qmevo::readers::Input;

// The reader's message as a str, whatever bytes the file name holds.
py::str messageText(const std::string& message) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The errno whose text ends `message` after "<path>: <what>: ", or 0. The
// reader names the system's error in words only; this gives the OSError
// subclass (FileNotFoundError, PermissionError, ...) that those words mean.
int errnoOf(const std::string& message, const std::string& path, const char* what) {
    const std::string prefix = path + ": " + what + ": ";
    if (message.compare(0, prefix.size(), prefix) != 0) return 0;
    const std::string tail = message.substr(prefix.size());
    for (int e = 1; e < 200; ++e) {
        if (tail == std::strerror(e)) return e;
    }
    return EIO;
}

// Raises the reader's failure: an OSError subclass when the file could not be
// opened or read, IsADirectoryError for a directory, else ValueError. The
// message is the reader's own, "file:line:column: ..." for a fault in a file.
[[noreturn]] void raiseReadError(const std::string& message, const std::string& path, const std::string& chainsPath) {
    int e = 0;
    for (const std::string* p : {&path, &chainsPath}) {
        if (p->empty()) continue;
        for (const char* what : {"cannot open", "cannot read", "read error"}) {
            if (e == 0) e = errnoOf(message, *p, what);
        }
        if (e == 0 && message == *p + ": is a directory") e = EISDIR;
    }
    const py::str text = messageText(message);
    if (e == 0 && (readers::isOutOfMemory(message) || readers::exceedsMemoryLimit(message))) {
        PyErr_SetObject(PyExc_MemoryError, text.ptr());
        throw py::error_already_set();
    }
    if (e == 0) {
        PyErr_SetObject(PyExc_ValueError, text.ptr());
        throw py::error_already_set();
    }
    // OSError(errno, ...) picks the subclass; the exception itself keeps the
    // reader's message as its text and carries the errno.
    const py::object probe = py::reinterpret_borrow<py::object>(PyExc_OSError)(e, "");
    const py::object exc = py::type::of(probe)(text);
    exc.attr("errno") = e;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// max_memory as bytes: None for the default (0), a positive int, or text
// such as "512M"; anything else raises TypeError or ValueError.
uint64_t memoryLimit(const py::object& value) {
    if (value.is_none()) return 0;
    if (py::isinstance<py::bool_>(value))
        throw py::type_error("max_memory: expected bytes as an int or a str such as '2G'");
    if (py::isinstance<py::int_>(value)) {
        const py::int_ n = value;
        if (n <= py::int_(0))
            throw py::value_error("max_memory: expected a size of 1 byte or more, found " +
                                  std::string(py::str(value)));
        try {
            return n.cast<uint64_t>();
        } catch (const py::cast_error&) {
            return UINT64_MAX;  // more than any machine: no limit to speak of
        }
    }
    if (py::isinstance<py::str>(value)) {
        uint64_t bytes = 0;
        const std::string text = value.cast<std::string>();
        if (!readers::parseMemorySize(text, &bytes)) {
            throw py::value_error("max_memory: expected a size such as '512M' or '2G', found " +
                                  readers::quoteForMessage(text));
        }
        return bytes;
    }
    throw py::type_error("max_memory: expected bytes as an int or a str such as '2G', found " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
}

// The table of formats as Python data: one dict per format, in table order.
py::tuple formatTable() {
    const auto& formats = readers::inputFormats();
    py::tuple out(formats.size());
    for (size_t i = 0; i < formats.size(); ++i) {
        const readers::InputFormat& f = formats[i];
        py::list suffixes;
        for (const std::string_view s : f.suffixes) suffixes.append(py::str(std::string(s)));
        const char* chains = f.chains == readers::ChainsFrom::TheFile      ? "file"
                             : f.chains == readers::ChainsFrom::ChainsFile ? "chains file"
                                                                           : "none";
        py::dict d;
        d["name"] = std::string(f.name);
        d["suffixes"] = py::tuple(suffixes);
        d["recognised_by"] = std::string(f.recognisedBy);
        d["chains"] = chains;
        d["chains_file"] = std::string(f.chainsFileHelp);
        d["help"] = std::string(f.help);
        out[i] = d;
    }
    return out;
}

// A folder's feature files, for qmevo.batch: the names that end as the
// table's suffixes do and are not folders (a link is followed; an entry that
// cannot be looked at counts as a file, and its reader says why), sorted by
// their bytes. One readdir() pass without the GIL and without a Python object
// an entry: a million names take a fraction of the time of os.scandir(), and
// the command's other thread imports and connects meanwhile.
//
// With an inode number (the existing output's), also the names, in the order
// found, that may be that file and must be stat()ed to know: those with that
// inode number and the links (or entries of unknown type). The same pass
// answers it, instead of a second os.scandir() over a million entries.
py::tuple folderFeatureNames(const py::bytes& folderBytes, const py::object& inode) {
    const bool watch = !inode.is_none();
    const ino_t watched = watch ? inode.cast<ino_t>() : 0;
    const std::string folder = folderBytes;
    const std::vector<std::string> suffixes = readers::inputSuffixes();
    FolderNames found;
    std::vector<FolderNames::Entry> suspects;
    std::vector<FolderNames::Entry> order;
    int error = 0;
    {
        py::gil_scoped_release nogil;
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
        if (dir == nullptr) {
            error = errno;
        } else {
            const int fd = dirfd(dir.get());
            for (;;) {
                errno = 0;
                const dirent* e = readdir(dir.get());
                if (e == nullptr) {
                    error = errno;
                    break;
                }
                const std::string_view name(e->d_name);
                const bool suffixed = std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& x) {
                    return name.size() >= x.size() &&
                           std::memcmp(name.data() + name.size() - x.size(), x.data(), x.size()) == 0;
                });
                if (!suffixed || e->d_type == DT_DIR) continue;
                if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                    struct stat st {};
                    if (fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
                }
                found.add(name);
                if (watch && (e->d_ino == watched || e->d_type == DT_UNKNOWN || e->d_type == DT_LNK))
                    suspects.push_back(found.last());
            }
        }
        if (error == 0) order = found.sorted();
    }
    if (error != 0) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, folderBytes.ptr());
        throw py::error_already_set();
    }
    const size_t width = std::max<size_t>(1, found.longest());
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(order.size())};
    py::array names(py::dtype("S" + std::to_string(width)), shape);
    auto* out = static_cast<char*>(names.mutable_data());
    std::memset(out, 0, order.size() * width);
    for (size_t i = 0; i < order.size(); ++i) {
        const std::string_view name = found.name(order[i]);
        std::memcpy(out + i * width, name.data(), name.size());
    }
    py::list maybe;
    for (const FolderNames::Entry& e : suspects) {
        const std::string_view name = found.name(e);
        maybe.append(py::bytes(name.data(), name.size()));
    }
    return py::make_tuple(names, maybe);
}

// What qmevo-features --json is given for each file. The memory limit's
// messages name the tool's option: the line is the tool's.
struct SummaryOptions {
    readers::InputOptions input;
    report::RunOptions run;
};

SummaryOptions summaryOptions(bool weighted, bool allowNonfinite, const py::object& maxMemory) {
    SummaryOptions o;
    o.input.allowNonfinite = allowNonfinite;
    o.input.maxMemory = memoryLimit(maxMemory);
    o.run.weighted = weighted;
    return o;
}

// One file's line as the tool writes it, without the newline, and its exit
// code; out of memory is the file's own error. Runs without the GIL.
int summarizeOne(const std::string& path, const readers::InputOptions& input, const report::RunOptions& options,
                 std::string* line) {
    try {
        return report::jsonLineOfFile(path, input, options, line);
    } catch (const std::bad_alloc&) {
        *line = report::jsonError(path, path + ": out of memory", report::kBadInput, false);
        line->pop_back();
        return report::kBadInput;
    }
}

// Nanoseconds of CLOCK_MONOTONIC, the clock of Python's time.monotonic_ns().
int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A chunk of qmevo.batch's files on a worker: the files `names` (joined by
// NUL, each after `prefix`) read one after the other while their cost (size
// plus `fileCost`) stays under `budget`, at least one. The whole chunk runs
// without the GIL: no Python step a file. Before each file its index and the
// time go into `progress` (int64 [index, monotonic ns]), where the worker's
// watcher thread reads them to report which file runs and for how long.
py::tuple summarizeFiles(const py::bytes& prefixBytes, const py::bytes& namesBytes, uint64_t budget, uint64_t fileCost,
                         bool weighted, bool allowNonfinite, const py::object& maxMemory,
                         py::array_t<int64_t, py::array::c_style> progress) {
    if (progress.size() < 2) throw py::value_error("progress: expected an int64 array of 2");
    const std::string prefix = prefixBytes;
    const std::string names = namesBytes;
    const SummaryOptions options = summaryOptions(weighted, allowNonfinite, maxMemory);
    int64_t* slots = progress.mutable_data();
    std::string text;
    std::string codes;
    uint64_t cost = 0;
    {
        py::gil_scoped_release nogil;
        std::string path;
        std::string line;
        size_t pos = 0;
        for (int64_t k = 0;; ++k) {
            if (k > 0 && cost >= budget) break;
            size_t end = names.find('\0', pos);
            if (end == std::string::npos) end = names.size();
            path.assign(prefix).append(names, pos, end - pos);
            struct stat st {};
            if (stat(path.c_str(), &st) == 0) cost += static_cast<uint64_t>(st.st_size);  // else its reader says why
            cost += fileCost;
            // The time, then the index: a reader that finds the index the same
            // before and after reading the time has a time of that file's, or
            // of the next one's just begun.
            __atomic_store_n(&slots[1], monotonicNs(), __ATOMIC_SEQ_CST);
            __atomic_store_n(&slots[0], k, __ATOMIC_SEQ_CST);
            line.clear();
            const int code = summarizeOne(path, options.input, options.run, &line);
            if (k > 0) text.push_back('\n');
            text.append(line);
            codes.push_back(static_cast<char>(code));
            if (end == names.size()) break;
            pos = end + 1;
        }
    }
    return py::make_tuple(py::bytes(text), py::bytes(codes), cost);
}

// For qmevo.batch --resume: the source of each line of an earlier output
// that starts within `data[0, stop)`, as the tool writes it first in a line
// ("\n{"source":"<name>"), escapes left as they stand; a line whose source
// does not end in a quote before `stop` is skipped. The bytes are scanned
// without the GIL, a million lines in a fraction of what a regular
// expression takes.
py::list lineSources(const py::buffer& buffer, size_t stop) {
    const py::buffer_info info = buffer.request();
    if (info.itemsize != 1 || info.ndim != 1) throw py::type_error("expected a buffer of bytes");
    const char* data = static_cast<const char*>(info.ptr);
    stop = std::min(stop, static_cast<size_t>(info.size));
    static constexpr std::string_view kStart = "\n{\"source\":\"";
    std::vector<std::pair<size_t, size_t>> found;  // where each name starts, its length
    {
        py::gil_scoped_release nogil;
        const std::string_view text(data, stop);
        size_t at = text.find(kStart);
        while (at != std::string_view::npos) {
            const size_t begin = at + kStart.size();
            size_t i = begin;
            bool closed = false;
            while (i < text.size()) {
                const char c = text[i];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i + 1 >= text.size() || text[i + 1] == '\n') break;  // not an escape: no source here
                    i += 2;
                } else {
                    ++i;
                }
            }
            if (closed) {
                found.emplace_back(begin, i - begin);
                at = text.find(kStart, i);
            } else {
                at = text.find(kStart, at + 1);
            }
        }
    }
    py::list names(found.size());
    for (size_t k = 0; k < found.size(); ++k) {
        names[k] = py::bytes(data + found[k].first, found[k].second);
    }
    return names;
}

}  // namespace

void registerReaders(py::module_& m) {
    m.attr("_input_formats") = formatTable();
    // The lists as the tool's help words them, for qmevo.read's docstring.
    py::dict words;
    words["formats"] = readers::formatNames();
    words["chained"] = readers::formatNames(true);
    words["chains_file"] = readers::chainsFileHelp();
    m.attr("_format_words") = words;
    py::list suffixes;
    for (const std::string& s : readers::inputSuffixes()) suffixes.append(py::str(s));
    m.attr("_input_suffixes") = py::tuple(suffixes);
    m.def("_folder_feature_names", &folderFeatureNames, py::arg("folder"), py::arg("inode") = py::none(),
          "A folder's feature files' names (bytes), sorted by their bytes, as an array of fixed-width byte strings; "
          "and a list of those that may be the file of the given inode number (that number, or links).");
    m.def(
        "_read",
        [](const py::bytes& pathBytes, const py::object& chainsBytes, bool allowNonfinite, const py::object& maxMemory,
           bool ignoreUnknown) {
            const std::string path = pathBytes;
            readers::InputOptions options;
            options.allowNonfinite = allowNonfinite;
            options.ignoreUnknownColumns = ignoreUnknown;
            options.maxMemory = memoryLimit(maxMemory);
            options.memoryOption = "max_memory";
            options.nonfiniteOption = "allow_nonfinite=True";
            if (!chainsBytes.is_none()) options.chainsPath = chainsBytes.cast<py::bytes>();
            // The records are read straight into the set the FeatureSet holds.
            qmevo::FeatureSet set;
            std::string error;
            bool ok = false;
            {
                py::gil_scoped_release nogil;
                try {
                    Input input = readers::inputInSet();
                    ok = readers::readInput(path, options, &input, &error);
                    if (ok) set = readers::takeSet(input);
                } catch (const std::bad_alloc&) {
                    ok = false;
                    error = path + ": out of memory";
                }
            }
            if (!ok) raiseReadError(error, path, options.chainsPath);
            return adoptFilledSet(std::move(set));
        },
        py::arg("path"), py::arg("chains"), py::arg("allow_nonfinite"), py::arg("max_memory") = py::none(),
        py::arg("ignore_unknown") = false,
        "Reads a feature file with the tool's readers into a FeatureSet, the records held once, in its set.");
    m.def(
        "_summarize",
        [](const py::bytes& pathBytes, bool weighted, bool allowNonfinite, const py::object& maxMemory) {
            const std::string path = pathBytes;
            const SummaryOptions options = summaryOptions(weighted, allowNonfinite, maxMemory);
            std::string line;
            int code = report::kBadInput;
            {
                py::gil_scoped_release nogil;
                code = summarizeOne(path, options.input, options.run, &line);
            }
            return py::make_tuple(py::str(line), code);
        },
        py::arg("path"), py::arg("weighted"), py::arg("allow_nonfinite"), py::arg("max_memory") = py::none(),
        "One feature file read and run as qmevo-features --json does: (its JSON line, its exit code).");
    // For qmevo.batch's command alone (its own process): the results of its
    // tasks, a megabyte each, in mappings of their own that go back to the
    // system as each is written. glibc's adaptive threshold would move them to
    // the heap after the first is freed, whose pages it keeps: the client's
    // peak on a million small files is some 15 MB lower.
    m.def("_map_large_blocks", []() { return mallopt(M_MMAP_THRESHOLD, 256 << 10) == 1; });
    m.def("_line_sources", &lineSources, py::arg("data"), py::arg("stop"),
          "The sources of the lines of qmevo.batch's output that start in data[:stop], escapes as written.");
    m.def("_summarize_files", &summarizeFiles, py::arg("prefix"), py::arg("names"), py::arg("budget"),
          py::arg("file_cost"), py::arg("weighted"), py::arg("allow_nonfinite"), py::arg("max_memory"),
          py::arg("progress"),
          "A chunk of qmevo.batch's files, read as _summarize reads each: (their lines joined by newlines, their "
          "exit codes a byte each, their cost).");
}

}  // namespace qmevo::python
