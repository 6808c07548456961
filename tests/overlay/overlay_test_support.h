// Helpers for the overlay tests: scene description files in a scratch folder,
// a test clock, and (for the GL tests) one hidden GLUT window with a camera
// projection and marker modelview built the way the application builds them.
#pragma once

#include "overlay/vrml.h"
#include "overlay/vrml_browser.h"
#include "overlay/vrml_viewer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace overlay_test {

inline std::string scratchDir()
{
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/quorvix-overlay-XXXXXX";
        const char* made = mkdtemp(pattern);
        dir = made ? made : "/tmp";
    }
    return dir;
}

inline std::string writeFile(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr) << path;
    if (f) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    return path;
}

inline std::string fixture(const char* name)
{
    return std::string(QUORVIX_SOURCE_DIR) + "/tests/overlay/worlds/" + name;
}

// Writes a description into the scratch folder that names the world through a
// link to the world's folder, so the world's own relative URLs still resolve.
inline std::string describe(const std::string& file, const std::string& worldPath,
                            const char* placement)
{
    const size_t slash = worldPath.rfind('/');
    const std::string folder = worldPath.substr(0, slash);
    const std::string link = scratchDir() + "/" + file + ".d";
    std::remove(link.c_str());
    EXPECT_EQ(symlink(folder.c_str(), link.c_str()), 0) << link;
    return writeFile(scratchDir() + "/" + file,
                     file + ".d" + worldPath.substr(slash) + "\n" + placement);
}

// Test clock: whole minutes ahead of the wall clock and only ever moving forward
// (the engine pins animations whose clock runs backwards). Each call of
// nextEpoch() gives a fresh whole minute, so cycle fractions are predictable.
inline double& testNow()
{
    static double now = 0.0;
    return now;
}
inline double testClock() { return testNow(); }
inline double nextEpoch()
{
    static double epoch = std::floor(std::time(nullptr) / 60.0) * 60.0 + 600.0;
    epoch += 60.0;
    arVrmlBrowserSetClock(testClock);
    return epoch;
}
inline void advanceTo(double t)
{
    testNow() = t;
    arVrmlAdvance();
}

inline void releaseAllSlots()
{
    for (int i = 0; i < 100; ++i) arVrmlRelease(i);
}

}  // namespace overlay_test
