// Synthesised camera frames through the detection drivers.
#include "detect/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "camera/camera_param.h"
#include "detect/label.h"
#include "detect/square.h"
#include "pattern/table.h"
#include "pattern/write.h"
#include "synth/synth.h"

namespace {

constexpr double kDeg = M_PI / 180.0;
// Millimetres, like the translations in Pose; every rendered marker has this width.
constexpr double kMarkerWidth = 80.0;

// Shared by the whole suite: loaded once before its first test, used by each render that has
// poses, and freed after the last test.
arSynthPicture* picture = nullptr;
int patternId = -1;

// Makes the default camera for this size the current one and switches half mode off. Call it
// before render(), which takes the frame size and the camera from the installed state. A failed
// ASSERT leaves only this helper, not the test that called it.
void installCamera(int width, int height)
{
    arCameraParam camera;
    ASSERT_EQ(arSynthDefaultCamera(width, height, &camera), 0);
    arCameraInstall(&camera);
    arLabelHalfMode = 0;
}

// Renders markers at the given poses (degrees, mm) into a frame of the installed size.
struct Pose {
    double rotX, rotY, rotZ, tx, ty, tz;
};

// Truths come back in the order of the poses, so truths[k] belongs to poses[k]. The seed is fixed
// by default, which gives the same noise on each run.
std::vector<uint8_t> render(const std::vector<Pose>& poses,
                            std::vector<arSynthTruth>* truths = nullptr, double noise = 0.0,
                            double blur = 0.0, uint32_t seed = 1)
{
    // Four bytes per pixel; the cast makes the product size_t before it can overflow an int.
    std::vector<uint8_t> frame((size_t)arFrameWidth * arFrameHeight * 4);
    std::vector<arSynthMarker> markers(poses.size());
    for (size_t i = 0; i < poses.size(); i++) {
        const Pose& p = poses[i];
        markers[i].picture = picture;
        markers[i].width = kMarkerWidth;
        markers[i].margin = 15.0;
        arSynthMakePose(p.rotX * kDeg, p.rotY * kDeg, p.rotZ * kDeg, p.tx, p.ty, p.tz,
                        markers[i].pose);
    }
    arSynthOptions options;
    arSynthDefaultOptions(&options);
    options.noiseSigma = noise;
    options.blurSigma = blur;
    options.seed = seed;
    std::vector<arSynthTruth> t(poses.size());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(arSynthRender(frame.data(), arFrameWidth, arFrameHeight, &arCurrentCamera,
                            markers.data(), (int)markers.size(), &options, t.data()),
              0);
    if (truths) *truths = t;
    return frame;
}

std::vector<uint8_t> blank() { return render({}); }

// Largest distance between detected corners and the truth, pairing detected
// corner (k + 4 - direction) % 4 with model corner k.
double cornerError(const arMarker& m, const arSynthTruth& truth)
{
    double worst = 0.0;
    for (int k = 0; k < 4; k++) {
        // With direction 1, model corner 0 pairs with detected corner (0 + 4 - 1) % 4 = 3 and
        // model corner 1 with detected corner 0. Adding 4 keeps the left operand of % from going
        // negative. A wrong direction therefore shows up as an error of about a whole marker side,
        // not just as a wrong number.
        const double* c = m.corners[(k + 4 - m.direction) % 4];
        worst = std::max(worst, std::hypot(c[0] - truth.ideal[k][0], c[1] - truth.ideal[k][1]));
    }
    return worst;
}

// Returns the first match, or null if the pattern was not identified. The result points into the
// caller's table, so use it before the next detection call.
const arMarker* findPattern(const arMarker* markers, int count)
{
    for (int i = 0; i < count; i++)
        if (markers[i].patternId == patternId) return &markers[i];
    return nullptr;
}

// Empties the detection history: entries age out after three calls.
void flushHistory()
{
    // The blank frame has the installed size, so this works at whichever resolution the caller has
    // set up.
    std::vector<uint8_t> frame = blank();
    arMarker* markers;
    int count;
    for (int i = 0; i < 3; i++) ASSERT_EQ(arMarkerDetect(frame.data(), 100, &markers, &count), 0);
    ASSERT_EQ(count, 0);
}

// The picture and the pattern are made once for the suite, while the camera is installed again
// before each test, since tests change the frame size and the half mode.
class DetectScene : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        picture = arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
        ASSERT_NE(picture, nullptr);
        // Record our own pattern from a straight-on view.
        installCamera(640, 480);
        // An unrotated view defines the pattern's upright position, against which the directions
        // found in later tests are measured.
        std::vector<uint8_t> frame = render({{0, 0, 0, 0, 0, 350}});
        arMarker* markers;
        int count;
        // The plain variant keeps this frame out of the detection history, so the first test does
        // not start with a held marker.
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        ASSERT_EQ(count, 1);
        // One file per process: ctest runs the tests of this suite side by side.
        std::string path = testing::TempDir() + "detect_e2e_" + std::to_string(getpid()) + ".patt";
        // The pattern is cut out of the frame at the detected corners, written to a file and
        // loaded again. patternId is the number that all later identifications are compared with,
        // and the file is not needed after loading.
        ASSERT_EQ(arPatternWrite(frame.data(), &markers[0], path.c_str()), 0);
        patternId = arPatternLoad(path.c_str());
        ASSERT_GE(patternId, 0);
        std::remove(path.c_str());
    }
    static void TearDownTestSuite()
    {
        arPatternFree(patternId);
        arSynthPictureFree(picture);
        picture = nullptr;
    }
    void SetUp() override { installCamera(640, 480); }
};

}  // namespace

// The edge lines run through the centres of the outermost dark pixels. With
// ink 25, paper 235 and threshold 100 a pixel is dark from 64 % ink coverage,
// so those centres lie 0.15 to 1.15 px inside the printed edge, and a corner
// up to about 1.6 px inside the true one (twice that in half mode).
TEST_F(DetectScene, FindsAndIdentifiesRenderedMarkers)
{
    // The first four poses turn the marker by 0, 90, 180 and 270 degrees, so the corner comparison
    // also covers the direction at every quarter turn. The others add tilt, noise, blur and larger
    // frames.
    struct Case {
        int width, height, half;
        Pose pose;
        double noise, blur, tolerance;
    } cases[] = {
        {640, 480, 0, {0, 0, 0, 0, 0, 400}, 0, 0, 1.75},
        {640, 480, 0, {0, 0, 90, 30, -20, 450}, 0, 0, 1.75},
        {640, 480, 0, {0, 0, 180, -40, 30, 500}, 0, 0, 1.75},
        {640, 480, 0, {0, 0, 270, 0, 0, 380}, 0, 0, 1.75},
        {640, 480, 0, {35, 0, 20, 60, 40, 420}, 3, 0.7, 1.75},
        {640, 480, 0, {-20, 45, 200, -120, -80, 550}, 3, 0.7, 1.75},  // near a frame corner
        {640, 480, 0, {10, -30, -60, 150, 100, 600}, 5, 1.0, 1.75},
        {1280, 720, 0, {25, 15, 30, -100, 50, 500}, 3, 0.8, 1.75},
        {1920, 1080, 0, {-15, 30, 120, 80, -60, 450}, 3, 0.8, 1.75},
        {640, 480, 1, {0, 0, 30, 0, 0, 300}, 0, 0, 3.0},  // half-resolution labeling
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.height << " half " << c.half << " pose " << c.pose.rotX
                     << "," << c.pose.rotY << "," << c.pose.rotZ);
        // Has to come before render(), and it also clears the half mode.
        installCamera(c.width, c.height);
        std::vector<arSynthTruth> truths;
        std::vector<uint8_t> frame = render({c.pose}, &truths, c.noise, c.blur);
        ASSERT_TRUE(truths[0].inside);
        arLabelHalfMode = c.half;
        arMarker* markers;
        int count;
        int result = arMarkerDetectPlain(frame.data(), 100, &markers, &count);
        // Reset before the ASSERT below, which would otherwise leave the test with half mode still
        // on.
        arLabelHalfMode = 0;
        ASSERT_EQ(result, 0);
        const arMarker* m = findPattern(markers, count);
        ASSERT_NE(m, nullptr);
        EXPECT_GT(m->confidence, 0.7);
        double error = cornerError(*m, truths[0]);
        EXPECT_LT(error, c.tolerance);
        printf("  %dx%d%s: corner error %.3f px, confidence %.3f\n", c.width, c.height,
               c.half ? " half" : "", error, m->confidence);
    }
}

TEST_F(DetectScene, ThreeMarkersInOneFrame)
{
    std::vector<arSynthTruth> truths;
    std::vector<uint8_t> frame =
        render({{0, 0, 0, -120, -40, 500}, {20, 0, 90, 20, 40, 480}, {0, -30, 180, 150, -50, 520}},
               &truths, 2.0, 0.5);
    arMarker* markers;
    int count;
    ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
    ASSERT_EQ(count, 3);
    // The order in which markers are reported is not part of the check: each truth looks through
    // all of them. All three carry the same pattern, so it is the corner distance that tells them
    // apart.
    for (int k = 0; k < 3; k++) {
        bool found = false;
        for (int i = 0; i < count; i++)
            if (markers[i].patternId == patternId && cornerError(markers[i], truths[k]) < 1.75)
                found = true;
        EXPECT_TRUE(found) << k;
    }
}

TEST_F(DetectScene, LostMarkersAreHeldForTwoFrames)
{
    // The history is global and outlives a test, so a marker held from an earlier one would change
    // the counts below.
    flushHistory();
    std::vector<uint8_t> seen = render({{0, 0, 20, 10, 0, 400}});
    std::vector<uint8_t> empty = blank();
    arMarker* markers;
    int count;
    ASSERT_EQ(arMarkerDetect(seen.data(), 100, &markers, &count), 0);
    ASSERT_EQ(count, 1);
    // Copied by value, because the calls below set markers again and may refill the table it
    // points to.
    arMarker first = markers[0];
    ASSERT_EQ(first.patternId, patternId);

    // Frames t+1 and t+2 still report the marker and t+3 drops it; the fourth blank frame shows
    // that it does not come back.
    const int expected[] = {1, 1, 0, 0};
    for (int t = 0; t < 4; t++) {
        ASSERT_EQ(arMarkerDetect(empty.data(), 100, &markers, &count), 0);
        ASSERT_EQ(count, expected[t]) << "frame t+" << t + 1;
        if (count) {
            // A held marker is the earlier record byte for byte, not a new estimate.
            EXPECT_EQ(0, memcmp(&markers[0], &first, sizeof(arMarker)));
        }
    }

    // Seen again in t + 2 at the same place: reported once, and held afresh.
    ASSERT_EQ(arMarkerDetect(seen.data(), 100, &markers, &count), 0);
    // One blank frame in between leaves a held entry, so the next call meets both that entry and a
    // new sighting of the same marker. A count of 1 shows that they were merged.
    ASSERT_EQ(arMarkerDetect(empty.data(), 100, &markers, &count), 0);
    ASSERT_EQ(arMarkerDetect(seen.data(), 100, &markers, &count), 0);
    EXPECT_EQ(count, 1);
    // Counted from the first sighting, the entry would already be gone at the first of these
    // frames. Two more held frames show that its age started again at the second sighting.
    const int afterwards[] = {1, 1, 0};
    for (int t = 0; t < 3; t++) {
        ASSERT_EQ(arMarkerDetect(empty.data(), 100, &markers, &count), 0);
        EXPECT_EQ(count, afterwards[t]) << t;
    }
}

TEST_F(DetectScene, WeakerViewKeepsTheEarlierIdentification)
{
    flushHistory();
    Pose pose{0, 0, 0, 0, 0, 450};
    std::vector<uint8_t> clean = render({pose});
    std::vector<uint8_t> poor = render({pose}, nullptr, 12.0, 1.6, 7);
    arMarker* markers;
    int count;
    // Both views are first measured without history. Unless the poor one really scores lower, the
    // comparison further down would prove nothing.
    ASSERT_EQ(arMarkerDetectPlain(clean.data(), 100, &markers, &count), 0);
    ASSERT_EQ(count, 1);
    double cleanConfidence = markers[0].confidence;
    ASSERT_EQ(arMarkerDetectPlain(poor.data(), 100, &markers, &count), 0);
    ASSERT_EQ(count, 1);
    ASSERT_LT(markers[0].confidence, cleanConfidence);

    ASSERT_EQ(arMarkerDetect(clean.data(), 100, &markers, &count), 0);
    int direction = markers[0].direction;
    ASSERT_EQ(arMarkerDetect(poor.data(), 100, &markers, &count), 0);
    ASSERT_EQ(count, 1);
    // Exact equality is right here: the earlier confidence is carried over, not computed again
    // from the poor frame.
    EXPECT_EQ(markers[0].confidence, cleanConfidence);
    EXPECT_EQ(markers[0].patternId, patternId);
    EXPECT_EQ(markers[0].direction, direction);
}

TEST_F(DetectScene, PlainDetectionAndFailuresLeaveTheHistoryAlone)
{
    flushHistory();
    std::vector<uint8_t> seen = render({{0, 0, 0, 0, 0, 400}});
    std::vector<uint8_t> empty = blank();
    // Isolated dark pixels everywhere: more labels than a scan may create.
    std::vector<uint8_t> dots(empty.size(), 255);
    // Dots sit at every second column and row, so no two touch, not even diagonally. That makes
    // 238 rows of 318, or 75,684 separate regions. Only the first three bytes of a pixel are
    // cleared; the fourth stays 255.
    for (int y = 2; y < 478; y += 2)
        for (int x = 2; x < 638; x += 2) memset(&dots[((size_t)y * 640 + x) * 4], 0, 3);

    arMarker* markers;
    int count;
    ASSERT_EQ(arMarkerDetect(seen.data(), 100, &markers, &count), 0);
    // Four calls are more than the three that empty the history, so the marker would be gone below
    // if plain detection aged it.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(arMarkerDetectPlain(empty.data(), 100, &markers, &count), 0);
    // Preset to a wrong value to show that a failing call sets the count to 0 itself.
    count = 5;
    EXPECT_EQ(arMarkerDetect(dots.data(), 100, &markers, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(arMarkerDetectPlain(dots.data(), 100, &markers, &count), -1);
    // The history aged only with the calls that succeeded.
    const int expected[] = {1, 1, 0};
    for (int t = 0; t < 3; t++) {
        ASSERT_EQ(arMarkerDetect(empty.data(), 100, &markers, &count), 0);
        EXPECT_EQ(count, expected[t]) << t;
    }
}

TEST_F(DetectScene, PairCamerasKeepSeparateTablesAndOneFrameOfHistory)
{
    // The pair camera has its own size and distortion record. Filling both halves from the
    // installed camera makes its results comparable between the two sides.
    arCurrentCameraPair.width = 640;
    arCurrentCameraPair.height = 480;
    memcpy(arCurrentCameraPair.firstDistortion, arCurrentCamera.distortion, sizeof(double) * 4);
    memcpy(arCurrentCameraPair.secondDistortion, arCurrentCamera.distortion, sizeof(double) * 4);
    std::vector<uint8_t> seen = render({{0, 0, 0, 0, 0, 400}});
    std::vector<uint8_t> empty = blank();

    arMarker* first;
    arMarker* second;
    int firstCount, secondCount;
    // The last argument selects the side: 1 goes with the first table here and 0 with the second.
    ASSERT_EQ(arMarkerPairDetect(seen.data(), 100, &first, &firstCount, 1), 0);
    ASSERT_EQ(firstCount, 1);
    arMarker firstMarker = first[0];
    ASSERT_EQ(arMarkerPairDetect(empty.data(), 100, &second, &secondCount, 0), 0);
    EXPECT_EQ(secondCount, 0);
    EXPECT_NE(first, second);
    // Detecting on the second side must leave the marker found on the first side in place, since a
    // caller reads both tables after both calls.
    EXPECT_EQ(0, memcmp(&first[0], &firstMarker, sizeof(arMarker)));
    EXPECT_EQ(firstMarker.patternId, patternId);

    // No holding for a pair camera; the plain variant finds the same marker.
    ASSERT_EQ(arMarkerPairDetect(empty.data(), 100, &first, &firstCount, 1), 0);
    EXPECT_EQ(firstCount, 0);
    ASSERT_EQ(arMarkerPairDetectPlain(seen.data(), 100, &second, &secondCount, 0), 0);
    ASSERT_EQ(secondCount, 1);
    // Same frame and same distortion on both sides, so the corners must agree to the last bit.
    EXPECT_EQ(0, memcmp(second[0].corners, firstMarker.corners, sizeof firstMarker.corners));
}

TEST_F(DetectScene, AnyFrameContentFinishesCleanly)
{
    std::mt19937 rng(99);
    struct Case {
        const char* name;
        int width, height;
        std::vector<Pose> poses;
        int fill;  // -1 render, else a plain level; 256 random noise
    } cases[] = {
        {"all dark", 640, 480, {}, 0},
        {"all bright", 640, 480, {}, 255},
        {"noise", 640, 480, {}, 256},
        {"cut by the left edge", 640, 480, {{0, 0, 10, -330, 0, 400}}, -1},
        {"cut by the bottom edge", 640, 480, {{20, 0, 0, 0, 240, 420}}, -1},
        {"nearly edge-on", 640, 480, {{82, 0, 15, 0, 0, 300}}, -1},
        {"filling the frame", 640, 480, {{0, 0, 5, 0, 0, 90}}, -1},
        {"far away", 640, 480, {{0, 0, 0, 0, 0, 4000}}, -1},
        {"many markers",
         640,
         480,
         {{0, 0, 0, -200, -150, 900},
          {0, 0, 0, 0, -150, 900},
          {0, 0, 0, 200, -150, 900},
          {0, 0, 0, -200, 0, 900},
          {0, 0, 0, 0, 0, 900},
          {0, 0, 0, 200, 0, 900},
          {0, 0, 0, -200, 150, 900},
          {0, 0, 0, 0, 150, 900},
          {0, 0, 0, 200, 150, 900}},
         -1},
        {"tiny frame", 7, 5, {}, 0},
    };
    for (const Case& c : cases) {
        installCamera(c.width, c.height);
        std::vector<uint8_t> frame;
        if (c.fill < 0) {
            frame = render(c.poses);
        } else {
            // A fill of 256 becomes 0 in the cast, which does not matter because the noise then
            // overwrites every byte.
            frame.assign((size_t)c.width * c.height * 4, (uint8_t)c.fill);
            if (c.fill == 256)
                for (uint8_t& b : frame) b = (uint8_t)rng();
        }
        for (int half = 0; half <= 1; half++) {
            arLabelHalfMode = half;
            arMarker* markers;
            int count = -1;
            // A braced list is evaluated from left to right, so markers and count end up with the
            // values of the last call, the plain pair detection.
            int results[4] = {
                arMarkerDetect(frame.data(), 100, &markers, &count),
                arMarkerDetectPlain(frame.data(), 100, &markers, &count),
                arMarkerPairDetect(frame.data(), 100, &markers, &count, 0),
                arMarkerPairDetectPlain(frame.data(), 100, &markers, &count, 1),
            };
            for (int r : results) {
                EXPECT_TRUE(r == 0 || r == -1) << c.name;
                // Noise may need more labels than a scan can create, so -1 is accepted for it.
                // Every other frame has to succeed.
                if (c.fill != 256) {
                    EXPECT_EQ(r, 0) << c.name;
                }
            }
            EXPECT_GE(count, 0) << c.name;
            EXPECT_LE(count, AR_MARKER_MAX) << c.name;
            EXPECT_LE(arSquareCount, AR_SQUARE_MAX) << c.name;
        }
        arLabelHalfMode = 0;
    }
    // Runs with the 7x5 camera of the last case still installed, and clears whatever the frames
    // above left in the history.
    flushHistory();
}

// Past 640 x 480 the area limits scale with the pixel count and labels are not
// limited to 16 bits; up to 640 x 480 the limits stay as they are.
TEST_F(DetectScene, HdFramesFindCloseMarkersAndLabelNoise)
{
    // A 1920x1080 frame has 6.75 times the pixels of a 640x480 one, so a region of 170,000 pixels
    // there covers the same share of the frame as about 25,000 in the small one.
    struct Case {
        int width, height;
        Pose pose;
        bool found;
    } cases[] = {
        {640, 480, {0, 0, 10, 0, 0, 130}, false},   // border region over 100,000 pixels
        {1920, 1080, {0, 0, 10, 0, 0, 350}, true},  // about 170,000 pixels
        {1920, 1080, {20, -15, 40, 30, 20, 300}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.pose.tz);
        installCamera(c.width, c.height);
        std::vector<uint8_t> frame = render({c.pose}, nullptr, 2, 0.6);
        int labelCount = 0;
        int32_t *areas = nullptr, *eq = nullptr;
        double* centres = nullptr;
        arLabelBox* boxes = nullptr;
        // Labels the frame directly to learn the size of the regions, which the marker table does
        // not show.
        ASSERT_NE(arLabelFrame(frame.data(), 100, &labelCount, &areas, &centres, &boxes, &eq),
                  nullptr);
        int largest = 0;
        for (int i = 0; i < labelCount; i++) largest = std::max(largest, areas[i]);
        // Holds for the missed marker too: its region was labelled, so the different outcome comes
        // from the limits and not from the labelling.
        EXPECT_GT(largest, 100000);
        arMarker* markers;
        int count;
        ASSERT_EQ(arMarkerDetectPlain(frame.data(), 100, &markers, &count), 0);
        EXPECT_EQ(findPattern(markers, count) != nullptr, c.found);
    }

    // A noise frame needs far more than 32,767 labels; every driver labels it.
    installCamera(1920, 1080);
    std::vector<uint8_t> noise((size_t)1920 * 1080 * 4);
    std::mt19937 rng(5);
    for (uint8_t& b : noise) b = (uint8_t)rng();
    arMarker* markers;
    int count = -1;
    EXPECT_EQ(arMarkerDetect(noise.data(), 100, &markers, &count), 0);
    // A wide image must exist after a scan that needs label numbers beyond 16 bits; index 0 is
    // checked after the single-camera driver and index 1 after the pair driver.
    EXPECT_NE(arLabelWideImage(0), nullptr);
    EXPECT_EQ(arMarkerPairDetectPlain(noise.data(), 100, &markers, &count, 0), 0);
    EXPECT_NE(arLabelWideImage(1), nullptr);
    int labelCount = 0;
    int32_t* areas;
    arLabelBox* boxes;
    double* centres;
    arLabelGetTables(&labelCount, &areas, &boxes, &centres);
    EXPECT_GT(labelCount, AR_LABEL_MAX);
    // The noise went through the driver that keeps a history, so anything it took for a marker is
    // aged out here before another test starts.
    flushHistory();
}
