// The frame loop, marker selection, keys and shutdown, against stand-ins for
// capture, detection, pose and the overlay (swapped in at link time), with
// the real display drawing into an Xvfb window.
#include <GL/gl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "app/app.h"
#include "display/screen.h"
#include "tests/display/gl_harness.h"

namespace {

std::vector<std::string> calls;
std::vector<uint8_t> frame;
bool frameReady = true;
int detectResult = 0;
arMarker markerTable[4];
int markerCount = 0;
const arMarker* posedMarker = nullptr;
const arMarker* failingPose = nullptr;  // the marker whose pose fails
std::vector<double> renderedAtX;        // modelview x translation at each render
double posedCentre[2] = {-1, -1};
double posedWidth = 0;
const double kPose[3][4] = {{0, -1, 0, 5}, {1, 0, 0, -3}, {0, 0, 1, 400}};

struct RenderView {
    double modelview[16];
    double projection[16];
    bool depthTest;
    float depth;
    uint8_t colour[4];
} seenAtRender;

// Shutdown steps also go to standard error, where death tests can see them.
void log(const std::string& call, bool toStderr = false)
{
    calls.push_back(call);
    if (toStderr) fprintf(stderr, "%s;", call.c_str());
}

}  // namespace

// Stand-ins, named by their linker symbols (see CMakeLists.txt).
extern "C" {
uint8_t* __wrap_arVideoGetImage()
{
    log("get");
    return frameReady ? frame.data() : nullptr;
}
int __wrap_arVideoCapNext()
{
    log("next");
    return 0;
}
int __wrap_arVideoCapStop()
{
    log("stop", true);
    return 0;
}
int __wrap_arVideoClose()
{
    log("close", true);
    return 0;
}
void __real_arScreenCleanup();
void __wrap_arScreenCleanup()
{
    log("cleanup", true);
    __real_arScreenCleanup();
}
void __real_arScreenSwap();
void __wrap_arScreenSwap()
{
    log("swap");
    __real_arScreenSwap();
}
void __real_arScreenDrawImage(const uint8_t*, int, int);
void __wrap_arScreenDrawImage(const uint8_t* f, int column, int row)
{
    log("draw " + std::to_string(column) + "," + std::to_string(row));
    __real_arScreenDrawImage(f, column, row);
}
void __wrap_arTimerSleep(int ms) { log("sleep " + std::to_string(ms)); }
int __wrap_arMarkerDetect(const uint8_t* f, int threshold, arMarker** markers, int* count)
{
    log("detect " + std::to_string(threshold) + (f == frame.data() ? "" : " wrong frame"));
    if (detectResult < 0) return -1;
    *markers = markerTable;
    *count = markerCount;
    return 0;
}
double __wrap_arPoseFromMarker(const arMarker* marker, const double centre[2], double width,
                               double transform[3][4])
{
    log("pose");
    posedMarker = marker;
    posedCentre[0] = centre[0];
    posedCentre[1] = centre[1];
    posedWidth = width;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) transform[i][j] = kPose[i][j];
    // Each marker's own place, so a test can tell whose pose a world got.
    transform[0][3] = marker->area;
    if (marker == failingPose) {
        transform[0][3] = -999;  // what a failing fit may leave behind
        return -1.0;
    }
    return 0.5;
}
int __wrap_arVrmlAdvance()
{
    log("advance");
    return 0;
}
int __wrap_arVrmlRender(int slot)
{
    log("render " + std::to_string(slot));
    glGetDoublev(GL_MODELVIEW_MATRIX, seenAtRender.modelview);
    glGetDoublev(GL_PROJECTION_MATRIX, seenAtRender.projection);
    renderedAtX.push_back(seenAtRender.modelview[12]);
    seenAtRender.depthTest = glIsEnabled(GL_DEPTH_TEST);
    glReadPixels(5, 5, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &seenAtRender.depth);
    glReadPixels(5, 5, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, seenAtRender.colour);
    return 0;
}
int __wrap_arVrmlRelease(int slot)
{
    log("release " + std::to_string(slot), true);
    return 0;
}
}

namespace {

using ::testing::ElementsAre;

arMarker marker(int patternId, double confidence, int area = 5)
{
    arMarker m{};
    m.patternId = patternId;
    m.confidence = confidence;
    m.area = area;
    return m;
}

class Frame : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool open = false;
        if (!open) openScreen(testCamera(64, 48), 1.0);
        open = true;
        // A mid-grey picture; the depth buffer starts at the near plane so
        // only a depth clear lets the world be drawn.
        frame.assign(64 * 48 * 4, 128);
        frameReady = true;
        detectResult = 0;
        markerCount = 0;
        posedMarker = nullptr;
        failingPose = nullptr;
        renderedAtX.clear();
        appExtraWorldCount = 0;
        seenAtRender = RenderView{};
        appPatternId = 4;
        appSceneSlot = 7;
        glClearDepth(0.0);
        glClear(GL_DEPTH_BUFFER_BIT);
        glClearDepth(1.0);
        calls.clear();
    }
};

TEST_F(Frame, NoNewFrameSleepsAndDrawsNothing)
{
    frameReady = false;
    appFrame();
    EXPECT_THAT(calls, ElementsAre("get", "sleep 2"));
}

TEST_F(Frame, WithoutTheMarkerTheFrameIsShownAndSwapped)
{
    markerTable[0] = marker(2, 0.9);
    markerTable[1] = marker(-1, 0.95);
    markerCount = 2;
    appFrame();
    EXPECT_THAT(calls, ElementsAre("get", "advance", "draw 0,0", "detect 100", "next", "swap"));
}

TEST_F(Frame, WorldIsDrawnOnTheSelectedMarkerAfterTheFrameIsHandedBack)
{
    markerTable[0] = marker(2, 0.9);
    markerTable[1] = marker(4, 0.6);
    markerTable[2] = marker(4, 0.6);
    markerCount = 3;
    appFrame();
    EXPECT_THAT(calls, ElementsAre("get", "advance", "draw 0,0", "detect 100", "next", "pose",
                                   "render 7", "swap"));
    EXPECT_EQ(posedMarker, &markerTable[1]);
    EXPECT_EQ(posedCentre[0], 0.0);
    EXPECT_EQ(posedCentre[1], 0.0);
    EXPECT_EQ(posedWidth, 80.0);

    // The world sees the marker transform as modelview, the camera
    // projection, depth testing and a cleared depth buffer over the picture.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) EXPECT_EQ(seenAtRender.modelview[i + 4 * j], kPose[i][j]);
    EXPECT_EQ(seenAtRender.modelview[15], 1.0);
    for (int i = 0; i < 16; i++)
        EXPECT_FLOAT_EQ(static_cast<float>(seenAtRender.projection[i]),
                        static_cast<float>(arScreenState.projection[i]));
    EXPECT_TRUE(seenAtRender.depthTest);
    EXPECT_EQ(seenAtRender.depth, 1.0f);
    EXPECT_EQ(seenAtRender.colour[0], 128);
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
}

TEST(Selection, HighestConfidenceOfTheLoadedPatternFirstOnTies)
{
    struct Case {
        const char* name;
        std::vector<arMarker> markers;
        int expected;
    } cases[] = {
        {"empty", {}, -1},
        {"only other patterns", {marker(1, 0.9), marker(-1, 0.99)}, -1},
        {"single", {marker(4, 0.3)}, 0},
        {"best wins", {marker(4, 0.5), marker(4, 0.8), marker(4, 0.7)}, 1},
        {"first on a tie", {marker(4, 0.5), marker(4, 0.8), marker(4, 0.8)}, 1},
        {"other pattern more confident", {marker(3, 0.99), marker(4, 0.4)}, 1},
        {"zero confidence still counts", {marker(1, 0.5), marker(4, 0.0)}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(appSelectMarker(c.markers.data(), static_cast<int>(c.markers.size()), 4),
                  c.expected)
            << c.name;
}

// Escape, q and Q are 27, 113 and 81. Death tests run in a fresh copy of the program, away from this one's window.
class Ending : public Frame {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        Frame::SetUp();
    }
};

TEST_F(Ending, QuitKeysExitWithStatusZeroThroughShutdown)
{
    for (unsigned char key : {27, 113, 81}) {
        EXPECT_EXIT(
            {
                atexit(appShutdown);
                appKey(key, 10, 10);
            },
            ::testing::ExitedWithCode(0), "^stop;close;cleanup;release 7;$")
            << "key " << int(key);
    }
}

TEST_F(Ending, OtherKeysAreIgnored)
{
    for (unsigned char key : {97, 119, 32, 13, 0, 255}) {
        EXPECT_EXIT(
            {
                atexit(appShutdown);
                appKey(key, 0, 0);
                _exit(3);
            },
            ::testing::ExitedWithCode(3), "^$")
            << "key " << int(key);
    }
}

// A frame detection fails on is shown and skipped; the viewer goes on. The
// message comes once per run of failing frames.
TEST_F(Frame, DetectionFailureSkipsTheFrameAndSaysSoOncePerRun)
{
    const char* const kSkipped =
        "このフレームはマーカー検出ができないため、表示だけしてスキップします\n";
    const int pattern[] = {-1, -1, -1, 0, -1, -1};  // detection results, frame by frame
    std::string printed;
    for (int result : pattern) {
        detectResult = result;
        markerTable[0] = marker(4, 0.9);
        markerCount = 1;
        calls.clear();
        ::testing::internal::CaptureStdout();
        appFrame();
        printed += ::testing::internal::GetCapturedStdout();
        if (result < 0)
            EXPECT_THAT(calls,
                        ElementsAre("get", "advance", "draw 0,0", "detect 100", "next", "swap"));
        else
            EXPECT_THAT(calls, ElementsAre("get", "advance", "draw 0,0", "detect 100", "next",
                                           "pose", "render 7", "swap"));
    }
    EXPECT_EQ(printed, std::string(kSkipped) + kSkipped);
}

// Each world is drawn on its own marker's pose; a world whose pose fails is
// skipped rather than drawn where another marker (or the last frame) was.
TEST_F(Frame, AWorldWhosePoseFailsIsSkipped)
{
    appExtraWorlds[0] = {5, 8};
    appExtraWorlds[1] = {6, 9};
    appExtraWorldCount = 2;
    markerTable[0] = marker(4, 0.9, 100);
    markerTable[1] = marker(5, 0.9, 200);
    markerTable[2] = marker(6, 0.9, 300);
    markerCount = 3;

    failingPose = &markerTable[1];
    appFrame();
    EXPECT_THAT(calls, ElementsAre("get", "advance", "draw 0,0", "detect 100", "next", "pose",
                                   "render 7", "pose", "pose", "render 9", "swap"));
    EXPECT_THAT(renderedAtX, ElementsAre(100, 300));

    failingPose = &markerTable[0];
    calls.clear();
    renderedAtX.clear();
    appFrame();
    EXPECT_THAT(calls, ElementsAre("get", "advance", "draw 0,0", "detect 100", "next", "pose",
                                   "pose", "render 8", "pose", "render 9", "swap"));
    EXPECT_THAT(renderedAtX, ElementsAre(200, 300));
}

}  // namespace
