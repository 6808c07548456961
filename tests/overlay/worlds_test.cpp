// Worlds written by others (needs an X display; Xvfb will do).
#include "overlay_gl_support.h"

#include <filesystem>
#include <string>

// Some of these worlds hold reference cycles (self-referencing Scripts, PROTO
// instances) that the engine never frees; that memory is the engine's, not ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libCoin\n";
}

using namespace overlay_test;

namespace {

// Worlds written by others: each loads and draws without a crash, or its load
// fails with a message on standard error and the slot draws an empty world.
class OverlayWorlds : public OverlayRender {};

TEST_F(OverlayWorlds, SharedWorldsLoadAndDrawOrSayWhyNot)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::path(QUORVIX_SHARED_DIR) / "worlds";
    if (!fs::is_directory(root)) GTEST_SKIP() << root << " is absent";
    std::vector<std::string> worlds;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        auto endsWith = [&](const std::string& tail) {
            return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (entry.is_regular_file() && (endsWith(".wrl") || endsWith(".wrl.gz"))) worlds.push_back(entry.path().string());
    }
    std::sort(worlds.begin(), worlds.end());
    ASSERT_FALSE(worlds.empty());

    // The description names each world through a link to the worlds' root, so
    // URLs that climb out of a world's folder still resolve.
    const std::string link = scratchDir() + "/shared-worlds";
    std::remove(link.c_str());
    ASSERT_EQ(symlink(root.c_str(), link.c_str()), 0);
    const Camera camera = makeCamera(40, 0, 20, 400);
    int loaded = 0;
    for (const std::string& world : worlds) {
        SCOPED_TRACE(world);
        ::testing::internal::CaptureStderr();
        const std::string name = "shared-worlds/" + fs::relative(world, root).string();
        const int slot = arVrmlLoad(
            writeFile(scratchDir() + "/shared.dat", name + "\n0 0 0\n90 1 0 0\n10 10 10\n").c_str());
        const double epoch = nextEpoch();
        for (double t : {0.0, 0.7}) {
            advanceTo(epoch + t);
            picture(0.3f, 0.3f, 0.3f);
            if (slot >= 0) drawOverlay(slot, camera);
        }
        const std::string messages = ::testing::internal::GetCapturedStderr();
        ASSERT_GE(slot, 0);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        if (arVrmlGetViewer(slot)->browser().worldLoaded()) {
            ++loaded;
        } else {
            EXPECT_NE(messages.find("cannot be read"), std::string::npos) << messages;
        }
        arVrmlRelease(slot);
    }
    EXPECT_GT(loaded, int(worlds.size()) / 2);
}

}  // namespace
