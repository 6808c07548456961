// What the precise mode costs per marker: whole detection (plus pose) of
// frames with our marker in both modes, and the three precise steps alone
// against the described steps they follow or replace. 640 x 480, shipped
// camera, markers at 30-90 cm with assorted tilts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "detect/edge_refine.h"
#include "base/settings.h"
#include "detect/square.h"
#include "pattern/identify.h"
#include "pattern/identify_precise.h"
#include "pattern/table.h"
#include "pose/pose.h"
#include "synth/synth.h"

namespace {

constexpr double kDeg = M_PI / 180.0;
// Each row holds three angles in degrees, then the three offsets given to arSynthMakePose in
// millimetres; the last one, 300 to 900, is the distance of 30 to 90 cm.
const double kViews[][6] = {
    {0, 0, 0, 0, 0, 300},        {25, 0, 30, 20, -10, 400},    {-30, 20, 90, -40, 20, 500},
    {15, -35, 180, 30, 30, 600}, {40, 10, 270, -20, -30, 700}, {-20, -25, 45, 60, -20, 900},
};
constexpr int kViewCount = sizeof kViews / sizeof kViews[0];

arCameraParam gCamera;
// gFrames, gMarkers and gCandidates are filled together in one loop of prepare(), so index i means
// the same view in all three. The step benchmarks rely on this when they pair a frame with its
// stored corners.
std::vector<std::vector<uint8_t>> gFrames;
std::vector<std::vector<uint8_t>> gCluttered;  // the same views on a cluttered background
std::vector<arMarker> gMarkers;                // described detection of each frame
std::vector<arSquareCandidate> gCandidates;
std::vector<uint8_t> gEmpty;  // clutter, no marker
std::vector<uint8_t> gDark;   // our marker at 40 % light: the fixed threshold misses it

// Reads the current settings first and changes a single field, so the other settings survive a
// mode switch.
void setPrecise(int on)
{
    arSettings s;
    arSettingsGet(&s);
    s.precise = on;
    arSettingsSet(&s);
}

// Builds all the shared input once, outside timing. The camera has to be read first because its
// width and height size every frame, and the pattern has to be loaded before the detections below.
// Any step that fails returns false, and the benchmarks are then skipped.
bool prepare()
{
    if (arCameraRead(QUORVIX_SOURCE_DIR "/Data/camera_para.dat", 1, &gCamera) < 0) return false;
    arCameraInstall(&gCamera);
    if (arPatternLoad(QUORVIX_SOURCE_DIR "/Data/patt.tolv") < 0) return false;
    arSynthPicture* picture =
        arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
    if (picture == nullptr) return false;
    arSynthOptions options;
    arSynthDefaultOptions(&options);
    options.blurSigma = 0.5;
    options.noiseSigma = 2.0;
    for (const auto& v : kViews) {
        std::vector<uint8_t> frame(static_cast<size_t>(gCamera.width) * gCamera.height * 4);
        // 80 is the marker width in millimetres, the same width the pose calls are given later,
        // and 20 is the white margin around it.
        arSynthMarker m = {picture, 80.0, 20.0, {}};
        arSynthMakePose(v[0] * kDeg, v[1] * kDeg, v[2] * kDeg, v[3], v[4], v[5], m.pose);
        arSynthRender(frame.data(), gCamera.width, gCamera.height, &gCamera, &m, 1, &options,
                      nullptr);
        arMarker* markers;
        int count;
        // Exactly one marker is required, so that entry 0 of the marker list and entry 0 of the
        // square table can be stored as the same square.
        if (arMarkerDetectPlain(frame.data(), 100, &markers, &count) < 0 || count != 1)
            return false;
        gMarkers.push_back(markers[0]);
        gCandidates.push_back(arSquareTable[0]);
        gFrames.push_back(frame);
    }
    options.background = AR_SYNTH_BACKGROUND_CLUTTER;
    // The loop below overwrites the seed for each view, so the original is kept and put back for
    // the empty and dark frames.
    const uint32_t seed = options.seed;
    for (const auto& v : kViews) {
        std::vector<uint8_t> frame(gFrames[0].size());
        arSynthMarker m = {picture, 80.0, 20.0, {}};
        arSynthMakePose(v[0] * kDeg, v[1] * kDeg, v[2] * kDeg, v[3], v[4], v[5], m.pose);
        // The seed follows the number of frames already stored: 1 for the first view, 6 for the
        // last. Views differ from each other, yet every run renders the same pictures.
        options.seed = static_cast<uint32_t>(gCluttered.size() + 1);
        arSynthRender(frame.data(), gCamera.width, gCamera.height, &gCamera, &m, 1, &options,
                      nullptr);
        gCluttered.push_back(frame);
    }
    options.seed = seed;
    gEmpty.resize(gFrames[0].size());
    // With no markers passed, only the cluttered background is drawn, because options still
    // carries the clutter setting from above.
    arSynthRender(gEmpty.data(), gCamera.width, gCamera.height, &gCamera, nullptr, 0, &options,
                  nullptr);
    gDark.resize(gFrames[0].size());
    // Set only after gEmpty has been rendered, so the dark frame alone is dimmed. It keeps the
    // clutter, blur and noise.
    options.lightGain = 0.4;
    arSynthMarker m = {picture, 80.0, 20.0, {}};
    // The angles are in radians here, unlike the kViews rows: 0.3 is about 17 degrees.
    arSynthMakePose(0.3, 0.1, 0.5, 0, 0, 500, m.pose);
    arSynthRender(gDark.data(), gCamera.width, gCamera.height, &gCamera, &m, 1, &options, nullptr);
    arSynthPictureFree(picture);
    return true;
}

// The static local runs prepare() on the first call only and remembers the result, failure
// included. Benchmarks call this before setPrecise(), so the stored detections are made with the
// startup settings, whichever benchmark runs first.
bool ready()
{
    static const bool ok = prepare();
    return ok;
}

// Detection and pose of one marker per frame, as a tracker runs them
// (2: the precise mode with its earlier single-sample score).
void BM_DetectAndPose(benchmark::State& state)
{
    if (!ready()) return state.SkipWithError("cannot set up");
    // Arguments 1 and 2 both turn the precise mode on; they differ only in preciseMatch, which is
    // cleared for 2.
    setPrecise(state.range(0) ? 1 : 0);
    arSettings s;
    arSettingsGet(&s);
    s.preciseMatch = state.range(0) == 2 ? 0 : 1;
    arSettingsSet(&s);
    const double centre[2] = {0, 0};
    int i = 0;
    for (auto _ : state) {
        arMarker* markers;
        int count;
        arMarkerDetectPlain(gFrames[i].data(), 100, &markers, &count);
        double T[3][4];
        for (int k = 0; k < count; k++)
            if (markers[k].patternId >= 0)
                benchmark::DoNotOptimize(arPoseFromMarker(&markers[k], centre, 80.0, T));
        i = (i + 1) % kViewCount;
    }
    // s was read after the mode was set, so writing it back also writes that mode again.
    // setPrecise(0) therefore has to come last, or the precise mode would stay on for the next
    // benchmark.
    s.preciseMatch = 1;
    arSettingsSet(&s);
    setPrecise(0);
    state.SetLabel(state.range(0) == 2 ? "precise, single-sample score"
                   : state.range(0)    ? "precise"
                                       : "described");
}
BENCHMARK(BM_DetectAndPose)->Arg(0)->Arg(1)->Arg(2);

// The same on a background of dark shapes, text and frames: squares that are
// not markers, described and scored like one.
void BM_DetectAndPoseCluttered(benchmark::State& state)
{
    if (!ready()) return state.SkipWithError("cannot set up");
    setPrecise(static_cast<int>(state.range(0)));
    const double centre[2] = {0, 0};
    int i = 0;
    for (auto _ : state) {
        arMarker* markers;
        int count;
        arMarkerDetectPlain(gCluttered[i].data(), 100, &markers, &count);
        double T[3][4];
        for (int k = 0; k < count; k++)
            if (markers[k].patternId >= 0)
                benchmark::DoNotOptimize(arPoseFromMarker(&markers[k], centre, 80.0, T));
        i = (i + 1) % kViewCount;
    }
    // Squares and identified markers of the six frames together.
    int squares = 0, identified = 0;
    // This count runs after the timed loop, so it adds nothing to the measured time. It must stay
    // ahead of setPrecise(0), since it has to see the mode being measured.
    for (const auto& frame : gCluttered) {
        arMarker* markers;
        int count;
        if (arMarkerDetectPlain(frame.data(), 100, &markers, &count) < 0) continue;
        squares += count;
        for (int k = 0; k < count; k++) identified += markers[k].patternId >= 0;
    }
    setPrecise(0);
    state.SetLabel(std::string(state.range(0) ? "precise" : "described") + ", squares " +
                   std::to_string(squares) + ", identified " + std::to_string(identified));
}
BENCHMARK(BM_DetectAndPoseCluttered)->Arg(0)->Arg(1);

// Frames where the fixed threshold finds nothing: the precise mode tries a
// second threshold there (empty: clutter only; dark: a marker at 40 % light).
void BM_DetectNothingFound(benchmark::State& state)
{
    if (!ready()) return state.SkipWithError("cannot set up");
    setPrecise(static_cast<int>(state.range(0)));
    const std::vector<uint8_t>& frame = state.range(1) ? gDark : gEmpty;
    int found = 0;
    for (auto _ : state) {
        arMarker* markers;
        int count;
        arMarkerDetectPlain(frame.data(), 100, &markers, &count);
        // The frame is the same in every iteration, so the last count can stand for all of them in
        // the label.
        found = count;
    }
    setPrecise(0);
    state.SetLabel(std::string(state.range(0) ? "precise" : "described") +
                   (state.range(1) ? ", dark" : ", empty") + ", markers " + std::to_string(found));
}
// The first number of each pair is the mode and the second the frame: {1, 0} is precise on the
// empty frame, {0, 1} described on the dark one.
BENCHMARK(BM_DetectNothingFound)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

void BM_RefineEdges(benchmark::State& state)
{
    if (!ready()) return state.SkipWithError("cannot set up");
    int i = 0;
    for (auto _ : state) {
        // A fresh copy on each pass keeps changes to the lines and corners away from gMarkers,
        // which other benchmarks read, and lets each pass start from the detected values.
        arMarker m = gMarkers[i];
        benchmark::DoNotOptimize(arMarkerRefineEdges(gFrames[i].data(), gCamera.width,
                                                     gCamera.height, gCamera.distortion, 3.0, 16.0,
                                                     m.lines, m.corners));
        i = (i + 1) % kViewCount;
    }
}
BENCHMARK(BM_RefineEdges);

// Works from the contour points and corner indices of the stored square, whereas the two
// benchmarks after it start from the marker's corners and the camera distortion.
void BM_IdentifyDescribed(benchmark::State& state)
{
    if (!ready()) return state.SkipWithError("cannot set up");
    int i = 0;
    for (auto _ : state) {
        int id, dir;
        double c;
        const arSquareCandidate& s = gCandidates[i];
        arPatternIdentify(gFrames[i].data(), s.pointX, s.pointY, s.cornerIndex, &id, &dir, &c);
        benchmark::DoNotOptimize(c);
        i = (i + 1) % kViewCount;
    }
}
BENCHMARK(BM_IdentifyDescribed);

void BM_IdentifyPrecise(benchmark::State& state)
{
    if (!ready()) return state.SkipWithError("cannot set up");
    int i = 0;
    for (auto _ : state) {
        int id, dir;
        double c;
        arPatternIdentifyPrecise(gFrames[i].data(), gCamera.distortion, gMarkers[i].corners, 0.7,
                                 0.15, &id, &dir, &c, nullptr);
        benchmark::DoNotOptimize(c);
        i = (i + 1) % kViewCount;
    }
}
BENCHMARK(BM_IdentifyPrecise);

// Uses the same frames and corners as BM_IdentifyPrecise, so the two times can be compared
// directly.
void BM_IdentifyMatched(benchmark::State& state)
{
    if (!ready()) return state.SkipWithError("cannot set up");
    int i = 0;
    for (auto _ : state) {
        int id, dir;
        double c;
        arPatternIdentifyMatched(gFrames[i].data(), gCamera.distortion, gMarkers[i].corners, 0.7,
                                 2.0, 1.5, &id, &dir, &c);
        benchmark::DoNotOptimize(c);
        i = (i + 1) % kViewCount;
    }
}
BENCHMARK(BM_IdentifyMatched);

// Both modes get the same stored corners, so a difference in time comes from the pose step and not
// from better or worse input.
void BM_Pose(benchmark::State& state)
{
    if (!ready()) return state.SkipWithError("cannot set up");
    setPrecise(static_cast<int>(state.range(0)));
    const double centre[2] = {0, 0};
    int i = 0;
    for (auto _ : state) {
        double T[3][4];
        benchmark::DoNotOptimize(arPoseFromMarker(&gMarkers[i], centre, 80.0, T));
        i = (i + 1) % kViewCount;
    }
    setPrecise(0);
    state.SetLabel(state.range(0) ? "precise" : "described");
}
BENCHMARK(BM_Pose)->Arg(0)->Arg(1);

}  // namespace

// Expands to main(), which has to be at global scope and so stands outside the unnamed namespace.
BENCHMARK_MAIN();
