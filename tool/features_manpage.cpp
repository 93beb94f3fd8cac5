/*
 * Builds the tool's man page as roff source from the CLI11 description of its options, so that the
 * page follows what --help says. The description, the footer and each visible option are unwrapped
 * to single lines and escaped before they go into the page. The footer is used in two parts: the
 * text before "Exit codes: " joins the description, and the rest is split into a list of codes.
 * The name, synopsis and examples are fixed text, already written as roff.
 */
#include "features_manpage.hpp"

#include <sstream>
#include <vector>

namespace qmevo::tool {
namespace {

// Text as roff takes it: backslashes escaped, a line that would start with a
// control character guarded, and a dash that starts a word (an option, '-'
// for standard input) a minus sign, so that it can be searched for and
// copied as typed.
std::string roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // \& prints nothing but keeps the dot or quote from being the first character, where roff
        // would read the line as a request and drop it from the page.
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        lineStart = c == '\n';
        if (c == '\\') {
            // Only a dash after a space, quote, bracket, comma, newline or another dash, or at the
            // very start, becomes a minus sign. "--svg" turns into "\-\-svg", while the dashes in
            // "client-from-image" stay hyphens.
            out += "\\e";
        } else if (c == '-' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\'' || text[i - 1] == '(' ||
                                text[i - 1] == '-' || text[i - 1] == ',' || text[i - 1] == '\n')) {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

// Hard line breaks of the --help text are for a terminal; roff fills.
std::string joined(std::string text) {
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}

void option(std::ostringstream& page, const CLI::Option& opt) {
    page << ".TP\n";
    std::string names;
    // CLI11 stores names without their dashes, so these are added here, already escaped: "j" is
    // shown as -j and "json" as --json, both in bold.
    for (const std::string& s : opt.get_snames())
        names += (names.empty() ? "" : ", ") + std::string("\\fB\\-") + s + "\\fR";
    for (const std::string& l : opt.get_lnames()) {
        names += (names.empty() ? "" : ", ") + std::string("\\fB\\-\\-") + roff(l) + "\\fR";
    }
    const std::string type = opt.get_type_name();
    // A plain flag takes no value, so its maximum type size is 0 and no type is shown after its
    // names.
    if (opt.get_type_size_max() > 0 && !type.empty()) names += " \\fI" + roff(type) + "\\fR";
    page << names << "\n" << roff(joined(opt.get_description())) << "\n";
}

// The footer's "Exit codes: 0 ...; 1 ...; ... Several inputs: ..." paragraph
// as codes and their meanings, and what follows the last one.
struct ExitCodes {
    std::vector<std::pair<std::string, std::string>> codes;
    std::string after;
};

ExitCodes exitCodes(const std::string& footer) {
    ExitCodes result;
    const std::string head = "Exit codes: ";
    const size_t start = footer.find(head);
    // Without the heading the list stays empty, and manPage then leaves out the whole section.
    if (start == std::string::npos) return result;
    std::string text = joined(footer.substr(start + head.size()));
    const size_t end = text.find("\n\n");
    if (end != std::string::npos) text.resize(end);
    // Items are "N meaning", separated by "; " before the next digit.
    size_t pos = 0;
    // A "; " ends an item only if a digit follows, so a meaning may hold semicolons of its own. "0
    // done; 1 failed; or stopped; 2 bad usage. Several inputs: x" gives 0 "done", 1 "failed; or
    // stopped" and 2 "bad usage.", with "Several inputs: x" left in `after`.
    while (pos < text.size()) {
        size_t next = pos;
        while ((next = text.find("; ", next)) != std::string::npos &&
               !(next + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[next + 2])) != 0)) {
            next += 2;
        }
        std::string item = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        const size_t space = item.find(' ');
        if (next == std::string::npos) {
            // The last code's meaning ends at its full stop.
            const size_t stop = item.find(". ");
            if (stop != std::string::npos) {
                result.after = item.substr(stop + 2);
                // Cuts behind the full stop, which stays with the meaning; `after` has to be taken
                // first, since this shortens the item.
                item.resize(stop + 1);
            }
        }
        result.codes.emplace_back(item.substr(0, space), item.substr(space + 1));
        if (next == std::string::npos) break;
        pos = next + 2;
    }
    return result;
}

}  // namespace

std::string manPage(const CLI::App& app, const std::string& version) {
    std::ostringstream page;
    page << ".TH QMEVO\\-FEATURES 1 \"\" \"" << roff(version) << "\" \"User Commands\"\n"
         << ".SH NAME\n"
         << "qmevo\\-features \\- bounding box, principal rectangle and featurelets of feature points\n"
         << ".SH SYNOPSIS\n"
         << ".B qmevo\\-features\n"
         << "[\\fIOPTIONS\\fR] [\\fIFILE\\fR...]\n"
         << ".SH DESCRIPTION\n"
         << roff(joined(app.get_description())) << "\n";

    const std::string footer = app.get_footer();
    const size_t exit = footer.find("Exit codes: ");
    // At 0 the footer opens with the exit codes and there is nothing to print before them; when
    // they are not found, the whole footer is printed.
    if (exit != 0) {
        page << ".PP\n" << roff(joined(footer.substr(0, exit == std::string::npos ? footer.size() : exit))) << "\n";
    }

    page << ".SH OPTIONS\n";
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_group().empty()) continue;  // hidden, as --help hides it
        // A positional argument has no dashes, so it is set in italics under its bare name, with
        // dots to show that it may be repeated.
        if (opt->get_positional()) {
            page << ".TP\n\\fI" << roff(opt->get_name()) << "\\fR...\n" << roff(joined(opt->get_description())) << "\n";
            continue;
        }
        option(page, *opt);
    }

    const ExitCodes codes = exitCodes(footer);
    if (!codes.codes.empty()) {
        page << ".SH EXIT STATUS\n";
        for (const auto& [code, meaning] : codes.codes)
            page << ".TP\n.B " << roff(code) << "\n" << roff(meaning) << "\n";
        if (!codes.after.empty()) page << ".PP\n" << roff(codes.after) << "\n";
    }

    // This text does not pass through roff(), so its dashes are escaped by hand. The commands
    // stand between .nf and .fi, which turn filling off and on again, so that each keeps its line
    // as typed.
    page << ".SH EXAMPLES\n"
         << "The bundled sample, with a client-from-image transform, and its picture:\n"
         << ".PP\n.nf\n.RS\n"
         << "qmevo\\-features \\-\\-sample \\-\\-scale 0.5 \\-\\-rotation 10 \\-\\-translate 100,50 \\-\\-svg "
            "sample.svg\n"
         << ".RE\n.fi\n.PP\n"
         << "Many files, four at a time, as JSON Lines (one object per file, in the order given):\n"
         << ".PP\n.nf\n.RS\n"
         << "qmevo\\-features \\-j4 \\-\\-json scans/*.csv > results.jsonl\n"
         << ".RE\n.fi\n.PP\n"
         << "Features from a pipe, over the positively weighted ones only, with the featurelets kept:\n"
         << ".PP\n.nf\n.RS\n"
         << "zcat edges.csv.gz | qmevo\\-features \\-\\-weighted \\-\\-featurelets edges.npz\n"
         << ".RE\n.fi\n"
         << ".SH SEE ALSO\n"
         << "The guide to the tool, docs/tool.md, beside the library's documentation.\n";
    return page.str();
}

}  // namespace qmevo::tool
