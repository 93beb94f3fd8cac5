/*
 * Turns the results of a run into text: an aligned table for people, or a JSON object whose keys
 * keep their insertion order. Both forms read the same Report, whose pointers must stay valid
 * during the call, and both name a status where a box or rectangle is absent. File names may hold
 * arbitrary bytes, so they take their own paths: the table escapes them for a terminal, while the
 * JSON is dumped with empty placeholders that are filled in afterwards. One function joins all the
 * steps for a single file, from reading it through run() to the finished line and its exit code.
 */
#include "features_report.hpp"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "features_text.hpp"
#include "reader_rules.hpp"
#include "set_store.hpp"

namespace qmevo::report {
namespace {

using json = nlohmann::ordered_json;

// Any status from zero up reads "ok", so a call that returns a positive value still counts as a
// success; only negative ones are looked up as messages.
std::string statusName(int32_t status) {
    return status >= 0 ? std::string("ok") : qmevo::statusMessage(status);
}

// JSON has no NaN or infinity, so they become null, and whoever parses the output must expect null
// in place of a coordinate.
json number(double v) {
    return std::isfinite(v) ? json(v) : json(nullptr);
}

json point(const qmath_vect& p) {
    return json::array({number(p.x), number(p.y)});
}

// Serves the whole set and each chain alike, so both carry the same keys. A missing result is an
// explicit null beside its status, which keeps the keys present either way. When there is no box
// although its query did not fail, the status named is errNoFeatures.
void putQueries(const Queries& q, json* o) {
    (*o)["takingPart"] = q.takingPart;
    if (q.haveBox()) {
        (*o)["boundingBox"] = {
            {"exact",
             {{"x", number(q.boxExact.x)},
              {"y", number(q.boxExact.y)},
              {"width", number(q.boxExact.width)},
              {"height", number(q.boxExact.height)}}},
            {"integer", {{"x", q.box.x}, {"y", q.box.y}, {"width", q.box.width}, {"height", q.box.height}}}};
        (*o)["boundingBoxStatus"] = "ok";
    } else {
        (*o)["boundingBox"] = nullptr;
        (*o)["boundingBoxStatus"] = q.boxStatus < 0 ? statusName(q.boxStatus) : statusName(errNoFeatures);
    }
    if (q.haveRect()) {
        json corners = json::array();
        for (const qmath_vect& c : q.corners) corners.push_back(point(c));
        (*o)["principalRect"] = {{"center", point(q.center)},
                                 {"xLength", number(q.xLength)},
                                 {"yLength", number(q.yLength)},
                                 {"angleRad", number(q.angle)},
                                 {"angleDeg", number(q.angle * 180.0 / kPi)},
                                 {"corners", corners}};
    } else {
        (*o)["principalRect"] = nullptr;
    }
    (*o)["principalRectStatus"] = statusName(q.rectStatus);
}

// Where the next character of `s` ends when a valid UTF-8 sequence starts at
// i (the shortest form, no surrogates, at most U+10FFFF), else 0: what a
// strict decoder accepts, Python's among them.
size_t utf8End(const std::string& s, size_t i) {
    // Reading past the end gives 0, which is no continuation byte, so a sequence cut short by the
    // end of the string is refused without a bounds check at each use. Callers must pass i below
    // s.size(), or that 0 would count as a character.
    const auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c = at(i);
    if (c < 0x80) return i + 1;
    const auto cont = [&](size_t k) { return (at(k) & 0xC0u) == 0x80u; };
    // C0 and C1 could only begin overlong forms of ASCII, and 80 to BF are continuation bytes, so
    // none of them may lead a sequence.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? i + 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The second byte has the narrowed range: after E0 anything below A0 would be overlong,
        // and after ED anything above 9F would be a surrogate. E2 82 AC meets the plain range 80
        // to BF and gives i + 3.
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) ? i + 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // Likewise the byte after F0 must be at least 90 to reach U+10000, and the one after F4 at
        // most 8F to stay within U+10FFFF.
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) && cont(i + 3) ? i + 4 : 0;
    }
    return 0;
}

// A name as a JSON string, written by hand because a file name need not be
// UTF-8 and JSON text must be: valid UTF-8 stands as it is (quote, backslash
// and control characters escaped as nlohmann-json escapes them), and each
// byte B that is not part of valid UTF-8 becomes the escape of U+DC00 + B (U+DC80 to U+DCFF),
// as Python's surrogateescape (os.fsdecode) reads it. Two names never give
// the same string, and os.fsencode(json.loads(line)["source"]) is the name's
// bytes again. (nlohmann-json would replace such bytes with U+FFFD, so that
// bad\xfe and bad\xff collapse; it refuses lone surrogates as input.)
std::string jsonName(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const size_t end = utf8End(s, i);
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (end == 0) {
            out += format("\\u%04x", 0xDC00u + c);
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Testing the lead byte is enough: in a longer sequence it is at least C2, so the
                // whole character is copied unchanged.
                if (c < 0x20)
                    out += format("\\u%04x", c);
                else
                    out.append(s, i, end - i);
        }
        i = end;
    }
    return out + "\"";
}

// The dump of `j`, whose first key "source" holds "", with that value
// written by jsonName (and the same for "error" when given).
std::string dumpNamed(const json& j, bool pretty, const std::string& source, const std::string* error) {
    // Invalid UTF-8 in the other strings is replaced instead of making dump throw, and -1 keeps
    // everything on one line. The placeholder searched for below must match this layout, with a
    // space after the colon only when indented.
    std::string s = j.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
    const auto put = [&](const char* key, const std::string& value) {
        const std::string empty = std::string("\"") + key + (pretty ? "\": \"\"" : "\":\"\"");
        // The first match is taken, so the key to fill must come before any other of that name
        // with an empty value. In "source":"", 11 characters long, the 2 from offset 9 are
        // replaced, quotes included, because jsonName brings its own.
        const size_t at = s.find(empty);
        if (at != std::string::npos) s.replace(at + empty.size() - 2, 2, jsonName(value));
    };
    // The error first: it follows the source, whose name may hold anything.
    if (error != nullptr) put("error", *error);
    put("source", source);
    return s + "\n";
}

// A name in the table, for a terminal: control characters (C0, DEL, C1) and
// bytes that are not valid UTF-8 as \xHH, and a backslash doubled, so that a
// name cannot move the cursor, clear the screen or break the table's lines.
std::string tableName(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t end = utf8End(s, i);
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const bool c1 = end == i + 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
        if (end == 0 || c < 0x20 || c == 0x7F) {
            out += format("\\x%02x", c);
            ++i;
        } else if (c1) {
            out += format("\\u%04x", static_cast<unsigned char>(s[i + 1]));
            i = end;
        } else {
            // Doubling keeps a name that contains the four characters \xfe distinct from one that
            // holds the byte FE.
            if (c == '\\') out += '\\';
            out.append(s, i, end - i);
            i = end;
        }
    }
    return out;
}

std::string fixed(double v, int digits = 3) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// The short form of the box and rectangle sections, used for a chain; the indent leads every line
// so that they sit under the chain's heading.
std::string queriesText(const Queries& q, const char* indent) {
    std::string s;
    if (q.haveBox()) {
        s += format("%sbounding box  exact x %s y %s width %s height %s; integer x %d y %d width %d height %d\n",
                    indent, fixed(q.boxExact.x).c_str(), fixed(q.boxExact.y).c_str(), fixed(q.boxExact.width).c_str(),
                    fixed(q.boxExact.height).c_str(), q.box.x, q.box.y, q.box.width, q.box.height);
    } else {
        s += format("%sbounding box  none: %s\n", indent,
                    statusName(q.boxStatus < 0 ? q.boxStatus : errNoFeatures).c_str());
    }
    if (q.haveRect()) {
        s += format("%sprincipal     centre (%s, %s), sides %s x %s, angle %s rad\n", indent, fixed(q.center.x).c_str(),
                    fixed(q.center.y).c_str(), fixed(q.xLength).c_str(), fixed(q.yLength).c_str(),
                    fixed(q.angle, 6).c_str());
    } else {
        s += format("%sprincipal     none: %s\n", indent, statusName(q.rectStatus).c_str());
    }
    return s;
}

}  // namespace

// The report's input must be the one that was run: run() sizes perChain to the input's chains, and
// the loop below uses one index for both.
std::string tableText(const Report& rep) {
    const Results& r = *rep.results;
    const RunOptions& o = *rep.options;
    const qmevo::Transform& t = o.transform;
    const Queries& q = r.all;
    std::string s;
    s += format("qmevo-features: %d features, %d chains from %s; %s features take part (%d)\n", q.numFeatures,
                static_cast<int>(rep.input->chains.size()), tableName(rep.source).c_str(),
                o.weighted ? "weighted" : "all", q.takingPart);
    s += format("client-from-image transform: scale %g, rotation %g deg, translation (%g, %g)\n\n", t.scale,
                o.rotationDeg, t.tx, t.ty);
    s += "image bounding box (image coordinates, y down)\n";
    if (q.haveBox()) {
        s += format("  exact      x %-12s y %-12s width %-12s height %s\n", fixed(q.boxExact.x).c_str(),
                    fixed(q.boxExact.y).c_str(), fixed(q.boxExact.width).c_str(), fixed(q.boxExact.height).c_str());
        s += format("  integer    x %-12d y %-12d width %-12d height %d   (floor of min to ceiling of max)\n\n",
                    q.box.x, q.box.y, q.box.width, q.box.height);
    } else {
        s += format("  none: %s\n\n", statusName(q.boxStatus < 0 ? q.boxStatus : errNoFeatures).c_str());
    }
    s += "enclosing principal rectangle (image coordinates)\n";
    if (!q.haveRect()) {
        s += format("  none: %s\n\n", statusName(q.rectStatus).c_str());
    } else {
        s += format("  centre     (%s, %s)\n", fixed(q.center.x).c_str(), fixed(q.center.y).c_str());
        s += format("  sides      first %s (along the angle), second %s\n", fixed(q.xLength).c_str(),
                    fixed(q.yLength).c_str());
        s += format("  angle      %s rad = %s deg, from x towards y\n", fixed(q.angle, 6).c_str(),
                    fixed(q.angle * 180.0 / kPi, 3).c_str());
        s += "  corners   ";
        for (const qmath_vect& c : q.corners) s += format(" (%s, %s)", fixed(c.x).c_str(), fixed(c.y).c_str());
        s += "   (1 to 4: the first side runs from 1 to 2)\n\n";
    }
    if (o.perChain) {
        s += "per chain (image coordinates)\n";
        for (size_t j = 0; j < r.perChain.size(); ++j) {
            const qmevo_synth_chain& c = rep.input->chains[j];
            // The end is inclusive: start 100 with length 100 prints 100..199, and an empty chain
            // prints an end one below its start.
            s += format("  chain %zu: features %d..%d (%d), %s\n", j, c.start, c.start + c.length - 1, c.length,
                        c.closed != 0 ? "closed" : "open");
            s += queriesText(r.perChain[j], "    ");
        }
        // Gathers the chains whose rectangle is missing for want of features, as in "3, 5". A
        // comma in the list is what shows that there are several and makes the word plural.
        std::string none;
        for (size_t j = 0; j < r.perChain.size(); ++j) {
            if (r.perChain[j].rectStatus == errNoFeatures) none += (none.empty() ? "" : ", ") + std::to_string(j);
        }
        if (!none.empty())
            s += "  nothing takes part in chain" + std::string(none.find(',') == std::string::npos ? " " : "s ") +
                 none + "\n";
        s += "\n";
    }
    s += "featurelets (client coordinates)\n";
    if (r.convertStatus < 0) {
        s += format("  none: the conversion failed: %s\n", statusName(r.convertStatus).c_str());
    } else {
        s += format("  %lld featurelets in %d chains; flags 0/1/2/3: %lld/%lld/%lld/%lld\n",
                    static_cast<long long>(r.numFeaturelets), r.numChains, static_cast<long long>(r.flagCounts[0]),
                    static_cast<long long>(r.flagCounts[1]), static_cast<long long>(r.flagCounts[2]),
                    static_cast<long long>(r.flagCounts[3]));
        // run() fills the extent and the first featurelet only when there is at least one, so with
        // a count of zero there is nothing to print.
        if (r.numFeaturelets > 0) {
            s += format("  extent     x %s .. %s, y %s .. %s\n", fixed(r.clientBox.x).c_str(),
                        fixed(r.clientBox.x + r.clientBox.width).c_str(), fixed(r.clientBox.y).c_str(),
                        fixed(r.clientBox.y + r.clientBox.height).c_str());
            s += format("  first      (%s, %s) angle %s rad, magnitude %s, weight %s, flags %u\n",
                        fixed(r.first.x).c_str(), fixed(r.first.y).c_str(), fixed(r.first.angle, 4).c_str(),
                        fixed(r.first.magnitude, 2).c_str(), fixed(r.first.weight, 3).c_str(), r.first.flags);
        }
    }
    return s;
}

// Keys come out in the order they are assigned here. The source has to stay first and empty, since
// dumpNamed finds it by searching the finished text.
std::string jsonText(const Report& rep, bool pretty) {
    const Results& r = *rep.results;
    const RunOptions& o = *rep.options;
    json j;
    j["source"] = "";  // written by dumpNamed
    j["features"] = r.all.numFeatures;
    j["chains"] = rep.input->chains.size();
    j["selection"] = o.weighted ? "weighted" : "all";
    j["transform"] = {
        {"scale", o.transform.scale}, {"rotationDeg", o.rotationDeg}, {"tx", o.transform.tx}, {"ty", o.transform.ty}};
    putQueries(r.all, &j);
    if (o.perChain) {
        // Made an array from the start, so that a set without chains gives [] and not null.
        json chains = json::array();
        for (size_t k = 0; k < r.perChain.size(); ++k) {
            const qmevo_synth_chain& c = rep.input->chains[k];
            json one = {{"chain", k}, {"start", c.start}, {"length", c.length}, {"closed", c.closed}};
            putQueries(r.perChain[k], &one);
            chains.push_back(one);
        }
        j["perChain"] = chains;
    }
    // After a failed conversion the status is the sole key here: the count and the other keys are
    // left out, unlike the null used for a missing box.
    json f = {{"status", statusName(r.convertStatus)}};
    if (r.convertStatus >= 0) {
        f["count"] = r.numFeaturelets;
        f["chains"] = r.numChains;
        f["flags"] = json::array({r.flagCounts[0], r.flagCounts[1], r.flagCounts[2], r.flagCounts[3]});
        if (r.numFeaturelets > 0) {
            f["clientBox"] = {{"x", number(r.clientBox.x)},
                              {"y", number(r.clientBox.y)},
                              {"width", number(r.clientBox.width)},
                              {"height", number(r.clientBox.height)}};
            f["first"] = {{"x", number(r.first.x)},           {"y", number(r.first.y)},
                          {"angle", number(r.first.angle)},   {"magnitude", number(r.first.magnitude)},
                          {"weight", number(r.first.weight)}, {"flags", r.first.flags}};
        }
    }
    j["featurelets"] = f;
    return dumpNamed(j, pretty, rep.source, nullptr);
}

std::string jsonError(const std::string& source, const std::string& message, int exitCode, bool pretty) {
    // The message names the file too: its bytes are kept the same way.
    const json j = {{"source", ""}, {"error", ""}, {"exitCode", exitCode}};
    return dumpNamed(j, pretty, source, &message);
}

std::string terminalName(const std::string& name) {
    return tableName(name);
}

// Lack of memory gives kBadInput, and any other setup failure, such as a transform that the set
// refuses, gives kBadUsage. The source goes into the message unescaped; jsonError escapes it, and
// a caller that prints to a terminal has to do so itself.
std::string setupFailure(const std::string& source, const Results& results, int* exitCode) {
    const bool memory = results.setupStatus == qsys_errOutOfMemory;
    *exitCode = memory ? kBadInput : kBadUsage;
    return source + ": " +
           (memory ? std::string("out of memory") : "cannot set up: " + statusMessage(results.setupStatus));
}

// A chain in which nothing takes part does not count as a failure, because firstFailure() passes
// over errNoFeatures there. For the whole set any negative status counts.
int reportExitCode(const Results& results) {
    return results.firstFailure() < 0 ? kQueryFailed : kSuccess;
}

int jsonLineOfFile(const std::string& path, const readers::InputOptions& input, const RunOptions& options,
                   std::string* line) {
    // The records are read into a feature set of the library, which run() can then share instead
    // of copying.
    readers::Input in = readers::inputInSet();
    std::string error;
    int code = kSuccess;
    if (!readers::readInput(path, input, &in, &error)) {
        // As the tool tells it apart: a larger limit (or machine) may read it.
        code = readers::exceedsMemoryLimit(error) ? kOverMemoryLimit : kBadInput;
        *line = jsonError(path, error, code, false);
    } else {
        Results r;
        RunOptions o = options;
        // The report needs just the summary, so run() may convert a slice at a time and drop the
        // featurelets, which bounds the extra memory. The change is made on a copy, as the options
        // belong to the caller.
        o.keepFeaturelets = false;
        if (!run(in, o, &r)) {
            const std::string message = setupFailure(path, r, &code);
            *line = jsonError(path, message, code, false);
        } else {
            *line = jsonText(Report{path, &in, &options, &r}, false);
            code = reportExitCode(r);
        }
    }
    // The JSON writers end their text with a newline, while callers of this function are promised
    // the bare line.
    if (!line->empty() && line->back() == '\n') line->pop_back();
    return code;
}

}  // namespace qmevo::report
