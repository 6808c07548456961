// Scene description files and overlay slots (no drawing).
#include "overlay_test_support.h"

#include <climits>
#include <cstring>
#include <unistd.h>

using namespace overlay_test;

namespace {

// Empties the viewer slots after each test. The slots are state shared by the whole process and
// are handed out lowest first, so a viewer left behind would shift the numbers a later test
// expects. Several tests here count on that cleanup: one expects slot 0 on its first load, another
// ends with its hundred slots still taken.
class OverlayDescription : public ::testing::Test {
protected:
    void TearDown() override { releaseAllSlots(); }
};

// One description text and what loading it must give. The three arrays are compared only when
// loads is true; rejected cases leave them zero-filled.
struct ParseCase {
    const char* label;
    const char* text;
    bool loads;
    double translation[3];
    double rotation[4];
    double scale[3];
};

TEST_F(OverlayDescription, ReadsTheFourSignificantLines)
{
    // The expected numbers are compared exactly, without a tolerance, so values given here should
    // be exactly representable in binary, as 0.5 and the whole numbers are.
    const ParseCase cases[] = {
        {"plain", "w.wrl\n1 2 3\n90 1 0 0\n4 5 6\n", true, {1, 2, 3}, {90, 1, 0, 0}, {4, 5, 6}},
        {"comments, blank and indented lines, trailing words, extra lines",
         "\n# world\n   \t\n   # indented comment\n  w.wrl trailing words\n#t\n\n 0.5 -2 25 mm\n"
         "  #r\n0 0 1 0\n\n10 10 10 more\nignored line\n",
         true,
         {0.5, -2, 25},
         {0, 0, 1, 0},
         {10, 10, 10}},
        {"ends after the rotation", "w.wrl\n1 2 3\n90 1 0 0\n", false, {}, {}, {}},
        {"two numbers for the translation", "w.wrl\n1 2\n90 1 0 0\n4 5 6\n", false, {}, {}, {}},
        {"three numbers for the rotation", "w.wrl\n1 2 3\n90 1 0\n4 5 6\n", false, {}, {}, {}},
        {"a word for the scale", "w.wrl\n1 2 3\n90 1 0 0\nbig\n", false, {}, {}, {}},
        {"only comments", "# a\n\n  # b\n", false, {}, {}, {}},
        {"empty", "", false, {}, {}, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The same file is rewritten for each case, so one case's text must be read before the
        // next one starts.
        const int slot = arVrmlLoad(writeFile(scratchDir() + "/parse.dat", c.text).c_str());
        if (!c.loads) {
            EXPECT_EQ(slot, -1);
            EXPECT_EQ(arVrmlGetViewer(0), nullptr) << "a rejected load leaves its slot empty";
            continue;
        }
        // Slot 0 comes back for each accepted case because the loop releases it at its end and a
        // rejected load takes none. The ASSERT also keeps a failed load from being used as an
        // index below.
        ASSERT_EQ(slot, 0);
        const arVrmlViewer* v = arVrmlGetViewer(slot);
        ASSERT_NE(v, nullptr);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(v->placeTranslation[i], c.translation[i]);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(v->placeRotation[i], c.rotation[i]);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(v->placeScale[i], c.scale[i]);
        EXPECT_TRUE(v->sceneLightsOn);
        EXPECT_EQ(arVrmlRelease(slot), 0);
    }
}

TEST_F(OverlayDescription, ResolvesTheWorldAgainstTheDescriptionFolder)
{
    const std::string dir = scratchDir();
    const char* placement = "0 0 0\n0 1 0 0\n1 1 1\n";
    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"model.wrl", dir + "/model.wrl"},
        {"../other/model.wrl", dir + "/../other/model.wrl"},
        {"/abs/model.wrl", dir + "//abs/model.wrl"},  // appended whatever it looks like
    };
    // The order of the cases matters: the last one leaves scene.dat naming "/abs/model.wrl", and
    // the load by bare name further down reads that same file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int slot = arVrmlLoad(
            writeFile(dir + "/scene.dat", std::string(c.name) + "\n" + placement).c_str());
        ASSERT_GE(slot, 0);
        EXPECT_STREQ(arVrmlGetViewer(slot)->vrmlPath, c.expected.c_str());
        arVrmlRelease(slot);
    }

    // Without a folder part the name stays as it is: relative to the current directory.
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const int slot = arVrmlLoad("scene.dat");
    // The path is copied, or left empty after a failed load, before anything is asserted. The
    // working directory is thus restored on the next line even when the load went wrong, and later
    // tests do not run inside the scratch folder.
    const std::string path = slot >= 0 ? arVrmlGetViewer(slot)->vrmlPath : "";
    ASSERT_EQ(chdir(previous), 0);
    // With the folder "" the name is kept as written, while the loop above got dir +
    // "//abs/model.wrl" from the same text.
    EXPECT_EQ(path, "/abs/model.wrl");
}

// Paths longer than the loader's buffers fail the load instead of overrunning them.
TEST_F(OverlayDescription, RefusesPathsBeyondItsBuffers)
{
    const char* placement = "0 0 0\n0 1 0 0\n1 1 1\n";
    std::string dir = scratchDir() + "/";
    // dir already ends in a slash here. A start of 30 characters gets 169 letters, which makes
    // 199, and the slash added below makes 200. The scratch path with its slash must not exceed
    // 199 characters, or the unsigned subtraction wraps around.
    dir += std::string(200 - dir.size() - 1, 'd');  // 200 characters with the slash below
    mkdir(dir.c_str(), 0700);
    dir += "/";
    const std::string description = dir + "s.dat";
    ASSERT_EQ(description.size(), 205u);

    // The folder part takes 200 characters, so the name gets 55. Together with the terminating
    // null the path fills 256 bytes.
    const std::string fits(255 - dir.size(), 'n');  // resolved path of exactly 255
    writeFile(description, fits + "\n" + placement);
    const int slot = arVrmlLoad(description.c_str());
    ASSERT_GE(slot, 0);
    EXPECT_EQ(std::strlen(arVrmlGetViewer(slot)->vrmlPath), 255u);
    arVrmlRelease(slot);

    // One more letter in the name is the whole difference from the accepted case, which pins the
    // limit between 255 and 256.
    writeFile(description, fits + "n\n" + placement);  // 256
    EXPECT_EQ(arVrmlLoad(description.c_str()), -1);

    // A readable description whose own path is 260 characters or more.
    std::string deep = dir + std::string(54, 'e');
    mkdir(deep.c_str(), 0700);
    deep += "/x.dat";
    // 200 for dir, 54 for the letters and 6 for "/x.dat".
    ASSERT_EQ(deep.size(), 260u);
    writeFile(deep, "w.wrl\n" + std::string(placement));
    // Shows that the system itself can open so long a path, so the -1 below is not just a file
    // that could not be read.
    ASSERT_EQ(access(deep.c_str(), R_OK), 0);
    EXPECT_EQ(arVrmlLoad(deep.c_str()), -1);
    // The earlier viewer was released and both refused loads took no slot, so slot 0 must be
    // empty.
    EXPECT_EQ(arVrmlGetViewer(0), nullptr);
}

TEST_F(OverlayDescription, HundredSlotsThenFull)
{
    const std::string description =
        writeFile(scratchDir() + "/slots.dat", "missing.wrl\n0 0 0\n0 1 0 0\n1 1 1\n");
    // A missing world still takes its slot; the browser says why on standard error.
    ::testing::internal::CaptureStderr();
    // Fills slots 0 to 99 in order; the loop index is the slot number expected from each load.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(arVrmlLoad(description.c_str()), i);
    EXPECT_EQ(arVrmlLoad(description.c_str()), -1);
    EXPECT_EQ(arVrmlRelease(37), 0);
    EXPECT_EQ(arVrmlRelease(37), -1) << "second release of the same slot";
    EXPECT_EQ(arVrmlRender(37), -1);
    // Slot 37 is the only gap among the hundred, so a load can succeed only by reusing it.
    EXPECT_EQ(arVrmlLoad(description.c_str()), 37) << "lowest empty slot";
    const std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("cannot be opened"), std::string::npos) << messages;
}

TEST_F(OverlayDescription, SlotOperationsOnEmptyOrOutOfRangeSlots)
{
    EXPECT_EQ(arVrmlAdvance(), 0);
    // Covers both sides of each bound: -1 and 100 lie just outside, 0 and 99 are valid numbers
    // whose slots are empty, and 100000 is far beyond.
    for (int slot : {-1, 0, 99, 100, 100000}) {
        EXPECT_EQ(arVrmlRelease(slot), -1) << slot;
        EXPECT_EQ(arVrmlRender(slot), -1) << slot;
    }
    EXPECT_EQ(arVrmlLoad("/nonexistent/scene.dat"), -1);
    EXPECT_EQ(arVrmlLoad(nullptr), -1);
}

// Drawing needs the application's GL context; without one, nothing is drawn.
TEST_F(OverlayDescription, RenderWithoutGlContextDrawsNothing)
{
    const int slot = arVrmlLoad(QUORVIX_SOURCE_DIR "/Data/tolv.dat");
    ASSERT_GE(slot, 0);
    ::testing::internal::CaptureStderr();
    // Without a context the call still returns 0; -1 is what an empty slot gives. The second call
    // is there to show that the message is not repeated.
    EXPECT_EQ(arVrmlRender(slot), 0);
    EXPECT_EQ(arVrmlRender(slot), 0);
    const std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("no GL context"), std::string::npos) << messages;
    // Equal first and last positions mean a single occurrence. The check before it rules out the
    // case where both searches find nothing and compare equal.
    EXPECT_EQ(messages.find("no GL context"), messages.rfind("no GL context")) << "said once";
}

TEST_F(OverlayDescription, SceneLightsSwitchReachesLoadedViewersOnly)
{
    const std::string d = describe("lights.dat", fixture("lit.wrl"), "0 0 0\n0 1 0 0\n1 1 1\n");
    const int a = arVrmlLoad(d.c_str());
    ASSERT_GE(a, 0);
    EXPECT_EQ(arVrmlUseSceneLights(0), 0);
    EXPECT_FALSE(arVrmlGetViewer(a)->sceneLightsOn);
    // Loaded while the lights of the first viewer are off, to show that the switch changes
    // existing viewers and is not remembered for new ones.
    const int b = arVrmlLoad(d.c_str());
    ASSERT_GE(b, 0);
    EXPECT_TRUE(arVrmlGetViewer(b)->sceneLightsOn) << "later loads start with the lights on";
    // Any nonzero value is meant to count as on, hence a number other than 1.
    arVrmlUseSceneLights(7);
    EXPECT_TRUE(arVrmlGetViewer(a)->sceneLightsOn);
}

// Calls the line reader directly and takes no slot, so it does without the fixture.
TEST(OverlayDescriptionLine, SkipsBlankAndCommentLinesAndStopsAtTheEnd)
{
    const std::string path =
        writeFile(scratchDir() + "/lines.dat", "\n  # c\n \t \n  first line\n#\nsecond\n");
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buffer[256];
    ASSERT_EQ(arVrmlReadLine(buffer, sizeof buffer, f), buffer);
    EXPECT_STREQ(buffer, "  first line\n") << "returned as read";
    ASSERT_EQ(arVrmlReadLine(buffer, sizeof buffer, f), buffer);
    EXPECT_STREQ(buffer, "second\n");
    // The "#" between the two text lines was passed over by the call before, so only the end of
    // the file is left.
    EXPECT_EQ(arVrmlReadLine(buffer, sizeof buffer, f), nullptr);
    // A buffer with no room for a character would never reach the end of the file.
    rewind(f);
    // The file has been rewound and has lines to give, so the null here comes from the buffer size
    // and not from the end of the file.
    EXPECT_EQ(arVrmlReadLine(buffer, 1, f), nullptr);
    std::fclose(f);
}

}  // namespace
