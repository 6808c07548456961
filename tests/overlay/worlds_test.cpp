// Worlds written by others (needs an X display; Xvfb will do).
#include "overlay_gl_support.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

// Some of these worlds hold reference cycles (self-referencing Scripts, PROTO
// instances) that the engine never frees; that memory is the engine's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libCoin\n"; }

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
            return name.size() > tail.size() &&
                   name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (entry.is_regular_file() && (endsWith(".wrl") || endsWith(".wrl.gz")))
            worlds.push_back(entry.path().string());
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
            writeFile(scratchDir() + "/shared.dat", name + "\n0 0 0\n90 1 0 0\n10 10 10\n")
                .c_str());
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

// Every .wrl and .wrl.gz under root, as paths relative to it.
std::vector<std::string> worldsUnder(const std::filesystem::path& root)
{
    std::vector<std::string> worlds;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        auto endsWith = [&](const std::string& tail) {
            return name.size() > tail.size() &&
                   name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (entry.is_regular_file() && (endsWith(".wrl") || endsWith(".wrl.gz")))
            worlds.push_back(std::filesystem::relative(entry.path(), root).string());
    }
    std::sort(worlds.begin(), worlds.end());
    return worlds;
}

// The VRML97 worlds by others in Debian's whitedune-docs and in the shared
// folder, read as the common browsers do: those that loaded when the list was
// written still load (each failure says why on standard error).
TEST_F(OverlayWorlds, WorldsByOthersThatLoadedStillLoad)
{
    namespace fs = std::filesystem;
    const std::pair<std::string, fs::path> corpora[] = {
        {"whitedune-docs", "/usr/share/doc/whitedune-docs"},
        {"shared", fs::path(QUORVIX_SHARED_DIR) / "worlds"},
    };
    std::set<std::string> expected;
    std::ifstream list(QUORVIX_SOURCE_DIR "/tests/overlay/worlds_that_load.txt");
    ASSERT_TRUE(list.good());
    for (std::string line; std::getline(list, line);)
        if (!line.empty() && line[0] != '#') expected.insert(line);

    arVrmlReadLikeBrowsers(1);
    int tried = 0, loaded = 0;
    for (const auto& corpus : corpora) {
        if (!fs::is_directory(corpus.second)) {
            std::printf("%s is absent: its worlds are not tried\n", corpus.second.c_str());
            continue;
        }
        for (const std::string& world : worldsUnder(corpus.second)) {
            const std::string name = corpus.first + "/" + world;
            const std::string path = (corpus.second / world).string();
            FILE* err = std::tmpfile();
            bool ok = false;
            {
                arVrmlBrowser browser(stdout, err);
                const char* url[1] = {path.c_str()};
                ok = browser.loadUrl(url, 1, nullptr, 0);
            }
            std::string messages(4096, '\0');
            std::rewind(err);
            messages.resize(std::fread(&messages[0], 1, messages.size(), err));
            std::fclose(err);
            ++tried;
            loaded += ok ? 1 : 0;
            if (!ok && expected.count(name) != 0)
                ADD_FAILURE() << name << " loaded and no longer does:\n" << messages;
            if (ok && expected.count(name) == 0)
                std::printf("loads, not yet listed: %s\n", name.c_str());
        }
    }
    arVrmlReadLikeBrowsers(0);
    std::printf("%d of %d worlds by others load\n", loaded, tried);
}

}  // namespace
