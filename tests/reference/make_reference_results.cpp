// Writes the committed results: make_reference_results TOOL_DATA_DIR OUTPUT.
// Run it through `cmake --workflow --preset reference-results`.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "reference_cases.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_reference_results TOOL_DATA_DIR OUTPUT\n";
        return 2;
    }
    const auto results = qmevo::reference::computeResults(argv[1]);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << qmevo::reference::formatResults(results);
    out.close();
    if (!out) {
        std::cerr << argv[2] << ": cannot write\n";
        return 1;
    }
    std::cout << argv[2] << ": " << results.size() << " results\n";
    return 0;
}
