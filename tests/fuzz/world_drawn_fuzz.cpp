// A world file as a whole, placed by a fixed scene description, advanced and
// drawn for three frames (scripts, interpolators and sensors run between
// them, so shapes they change are drawn too). Without an X display the
// world is only loaded and advanced.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_gl.h"
#include "overlay/vrml.h"
#include "overlay/vrml_browser.h"

namespace {

double fuzzClock = 1.0e9;
double fuzzNow() { return fuzzClock; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string dir;
    if (dir.empty()) {
        dir = "/tmp/quorvix-fuzz-drawn-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        FILE* description = std::fopen((dir + "/scene.dat").c_str(), "w");
        if (description == nullptr) return 0;
        std::fputs("w.wrl\n0 0 0\n90 1 0 0\n10 10 10\n", description);
        std::fclose(description);
        arVrmlBrowserSetClock(fuzzNow);
    }
    FILE* world = std::fopen((dir + "/w.wrl").c_str(), "wb");
    if (world == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, world);
    std::fclose(world);
    const int slot = arVrmlLoad((dir + "/scene.dat").c_str());
    if (slot < 0) return 0;
    for (int frame = 0; frame < 3; ++frame) {
        fuzzClock += 0.4;
        arVrmlAdvance();
        fuzzGlDraw(slot, arVrmlRender);
    }
    arVrmlRelease(slot);
    return 0;
}
