// A scene description as a whole file, with its world, through arVrmlLoad,
// drawn for one small frame offscreen when there is an X display.
// The input is the description, a NUL byte, then the world file "w.wrl" it
// may name (both in one scratch folder, so Inlines and textures may point at
// either file). Without a NUL the world is a fixed small one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_gl.h"
#include "overlay/vrml.h"

namespace {

const char* const kSmallWorld = "#VRML V2.0 utf8\nShape { geometry Box { size 1 2 3 } }\n";

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string dir;
    if (dir.empty()) {
        dir = "/tmp/quorvix-fuzz-world-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
    }
    const uint8_t* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t descriptionSize = split ? static_cast<size_t>(split - data) : size;
    writeFile(dir + "/scene.dat", data, descriptionSize);
    if (split)
        writeFile(dir + "/w.wrl", split + 1, size - descriptionSize - 1);
    else
        writeFile(dir + "/w.wrl", reinterpret_cast<const uint8_t*>(kSmallWorld),
                  std::strlen(kSmallWorld));
    const int slot = arVrmlLoad((dir + "/scene.dat").c_str());
    if (slot >= 0) {
        arVrmlAdvance();
        fuzzGlDraw(slot, arVrmlRender);
        arVrmlRelease(slot);
    }
    return 0;
}
