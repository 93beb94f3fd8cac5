// Built against the installed tree in C++17, calling only the library's own
// functions through the C++ interface: linked with --as-needed, the program
// lists libqmevo_synth alone, which must then find libqplatform by itself.
#include <qmevo/synth_featureSet.hpp>

#include <cstdio>

int main() {
    qmevo::FeatureSet set(3, 0);
    for (int i = 0; i < 3; ++i) set.features()[size_t(i)] = qmevo_synth_feature{1.5 * i, 2.0 * i, 0.0f, 1.0f, 1.0f, 0};
    const qmevo::IntBox box = set.boundingBox();
    std::printf("C++ consumer (library calls only): box %d %d %d %d\n", box.x, box.y, box.width, box.height);
    return box.x == 0 && box.y == 0 && box.width == 3 && box.height == 4 ? 0 : 1;
}
