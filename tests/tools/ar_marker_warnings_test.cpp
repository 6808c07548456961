// ar-marker's warnings about pictures that make poor markers; the files are
// written all the same.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "synth/synth.h"
#include "tests/tools/tool_support.h"

namespace {

// A 240 x 240 picture of grey level f(x, y) with x, y in 0..1.
std::string writePicture(const std::string& name, const std::function<int(double, double)>& f)
{
    arSynthPicture* p = arSynthPictureCreate(240, 240);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 240; x++)
            std::memset(p->rgb + (static_cast<size_t>(y) * 240 + x) * 3,
                        f((x + 0.5) / 240, (y + 0.5) / 240), 3);
    const std::string path = scratchPath(name);
    EXPECT_EQ(arSynthPictureSavePng(path.c_str(), p, 72.0), 0);
    arSynthPictureFree(p);
    return path;
}

// A heavy bracket and a block: different in every quarter turn.
int bracket(double x, double y)
{
    const bool ink = (y < 0.3 && x > 0.08 && x < 0.92 && y > 0.08) ||
                     (x < 0.3 && x > 0.08 && y > 0.08 && y < 0.92) ||
                     (x > 0.55 && x < 0.85 && y > 0.55 && y < 0.85);
    return ink ? 0 : 255;
}

// A bar along the bottom and a small block high on the right: unlike our tolv.
int barAndBlock(double x, double y)
{
    const bool ink = (y > 0.72 && y < 0.92 && x > 0.08 && x < 0.92) ||
                     (x > 0.62 && x < 0.88 && y > 0.1 && y < 0.36);
    return ink ? 0 : 255;
}

TEST(ArMarker, WarnsAboutPicturesThatMakePoorMarkers)
{
    const struct {
        const char* name;
        std::string picture;
        std::string extra;
        const char* says;  // null: no warning at all
    } cases[] = {
        {"blank", writePicture("blank.png", [](double, double) { return 250; }), "", "is blank"},
        {"low contrast",
         writePicture("faint.png", [](double x, double y) { return bracket(x, y) ? 150 : 120; }),
         "", "low in contrast"},
        {"same when turned",
         writePicture(
             "disc.png",
             [](double x, double y) { return std::hypot(x - 0.5, y - 0.5) < 0.3 ? 0 : 255; }),
         "", "looks the same turned by 90 degrees"},
        {"half turn",
         writePicture("bars.png", [](double x, double) { return x < 0.3 || x > 0.7 ? 0 : 255; }),
         "", "looks the same turned by 180 degrees"},
        {"good picture", writePicture("bar.png", barAndBlock), "--against Data/patt.tolv", nullptr},
        {"like one in use", "Data/marker/tolv-picture.png", "--against Data/patt.tolv",
         "resembles the pattern"},
    };
    const std::string patt = scratchPath("warned.patt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(patt.c_str());
        const ToolRun run =
            runTool(AR_MARKER_BIN, "'" + c.picture + "' --pattern '" + patt + "' " + c.extra);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(readText(patt), "");
        if (c.says == nullptr)
            EXPECT_EQ(run.err, "");
        else
            EXPECT_NE(run.err.find(std::string("ar-marker: warning: the picture ")),
                      std::string::npos)
                << run.err;
        if (c.says != nullptr) {
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        }
    }
    std::remove(patt.c_str());
}

}  // namespace
