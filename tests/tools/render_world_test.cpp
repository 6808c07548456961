// render-world's exit status says whether the picture was made.
#include <unistd.h>

#include "tool_support.h"

namespace {

TEST(RenderWorld, StatusIsZeroOnlyWhenTheWorldWasDrawn)
{
    const std::string description = scratchPath("missing-world.dat");
    std::FILE* f = std::fopen(description.c_str(), "w");
    std::fputs("no-such-world.wrl\n0 0 0\n0 1 0 0\n1 1 1\n", f);
    std::fclose(f);
    const struct {
        const char* name;
        std::string description;
        int status;
        const char* says;
    } cases[] = {
        {"shipped scene", "Data/tolv.dat", 0, ""},
        {"world file missing", description, 1, "cannot be loaded; nothing written"},
        {"description missing", "Data/none.dat", 1, "cannot load the scene description"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = scratchPath("world.png");
        // Sanitizer builds: the GL driver is unloaded at exit before the leak
        // checker runs, and its allocations can then not be told from ours;
        // the status is what this test is about.
        const ToolRun run = runTool("env", "ASAN_OPTIONS=detect_leaks=0 '" RENDER_WORLD_BIN "' '" +
                                               c.description + "' '" + out + "'");
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(access(out.c_str(), F_OK) == 0, c.status == 0);
        std::remove(out.c_str());
    }
    std::remove(description.c_str());
}

}  // namespace
