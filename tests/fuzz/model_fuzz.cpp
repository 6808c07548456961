// A glTF, GLB, OBJ, STL or PLY model through arModelRead: the first byte picks
// the format, the rest is the file. Run by hand, not in run.sh's set: the
// importer (Debian's assimp) loses memory on some broken OBJ files, which would
// fail every run, so run it with -detect_leaks=0; seeds: the sample models of
// assimp-testmodels, each prefixed with its format byte (0 gltf, 1 glb, 2 obj,
// 3 stl, 4 ply).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "overlay/model.h"
#include "overlay/vrml_browser.h"

#include <Inventor/nodes/SoSeparator.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static arVrmlBrowser* engine =
        new arVrmlBrowser(stdout, stderr);  // starts Coin, lives to the end
    static FILE* sink = std::fopen("/dev/null", "w");
    if (size < 1) return 0;
    static const char* const suffixes[] = {".gltf", ".glb", ".obj", ".stl", ".ply"};
    const char* suffix = suffixes[data[0] % 5];
    std::string path = std::string("/tmp/quorvix-fuzz-model-") + std::to_string(getpid()) + suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    if (SoSeparator* model = arModelRead(path.c_str(), sink)) {
        engine->update(1e9);
        model->unref();
    }
    return 0;
}
