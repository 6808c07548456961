// Cost of one marker transform: arPoseFromMarker on markers detected in
// synthesised frames (30-60 cm, assorted tilts), and on exact marker records.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "pose/pose.h"
#include "synth/synth.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr double kDeg = M_PI / 180.0;

// Each row holds three rotations in degrees, then a translation. Only the rotations are multiplied
// by kDeg when the row is handed to arSynthMakePose.
const double kViews[][6] = {
    {0, 0, 0, 0, 0, 300},         {25, 0, 0, 20, -10, 350},     {-30, 20, 90, -40, 20, 400},
    {15, -35, 180, 30, 30, 450},  {40, 10, 270, -20, -30, 500}, {-20, -25, 45, 60, -20, 550},
    {35, 30, -120, -50, 40, 600}, {10, 45, 200, 0, 0, 450},     {-45, 0, 10, 10, 50, 380},
};

// Detected markers, the direction set from the drawn corners.
std::vector<arMarker> gDetected;
// The same views as exact records (corners and edges from the true projection).
std::vector<arMarker> gExact;

// Adds one entry to both vectors for each view that renders and is detected, and skips the others,
// so an index means the same view in either vector. The false result on an empty set matters
// because runMarkers reads markers[0] without a check.
bool prepare()
{
    arCameraParam cam;
    if (arSynthDefaultCamera(kWidth, kHeight, &cam) != 0) return false;
    arCameraInstall(&cam);
    arSynthPicture* picture =
        arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
    std::vector<uint8_t> frame(kWidth * kHeight * 4);
    for (const auto& v : kViews) {
        arSynthMarker mk{};
        mk.picture = picture;
        mk.width = 80;
        mk.margin = 20;
        arSynthMakePose(v[0] * kDeg, v[1] * kDeg, v[2] * kDeg, v[3], v[4], v[5], mk.pose);
        arSynthTruth t;
        if (arSynthRender(frame.data(), kWidth, kHeight, &cam, &mk, 1, nullptr, &t) != 0) continue;
        arMarker* markers = nullptr;
        int count = 0;
        if (arMarkerDetectPlain(frame.data(), arSettingsDefault().threshold, &markers, &count) !=
                0 ||
            count < 1)
            continue;
        arMarker m = markers[0];
        // The detector's own direction is overwritten, so a failed or wrong identification does
        // not reach the timed input. This comes before the copy below, which relies on the
        // corrected direction.
        m.direction = arSynthTrueDirection(m.corners, &t);
        gDetected.push_back(m);

        arMarker e = m;
        for (int j = 0; j < 4; j++) {
            // Shifts the true corners into the detected order: with direction 3, corner 0 takes
            // ideal[3] and corner 1 takes ideal[0].
            const double* p = t.ideal[(j + e.direction) % 4];
            e.corners[j][0] = p[0];
            e.corners[j][1] = p[1];
        }
        for (int j = 0; j < 4; j++) {
            const double* p = e.corners[j];
            const double* q = e.corners[(j + 1) % 4];
            // Edge j runs from corner j to the next one and is stored as ax + by + c = 0 with a
            // unit normal. For p = (0,5) and q = (10,5), a = 0, b = -10 and len = 10, which gives
            // (0, -1, 5).
            double a = q[1] - p[1], b = p[0] - q[0], len = std::hypot(a, b);
            e.lines[j][0] = a / len;
            e.lines[j][1] = b / len;
            e.lines[j][2] = -(a * p[0] + b * p[1]) / len;
        }
        gExact.push_back(e);
    }
    arSynthPictureFree(picture);
    std::printf("%zu of %zu views detected\n", gDetected.size(), sizeof kViews / sizeof kViews[0]);
    return !gDetected.empty();
}

// Times one transform per iteration while cycling through the views, so the result is an average
// over them. The vector must not be empty.
void runMarkers(benchmark::State& state, const std::vector<arMarker>& markers)
{
    const double centre[2] = {0, 0};
    double T[3][4];
    size_t i = 0;
    for (auto _ : state) {
        double error = arPoseFromMarker(&markers[i], centre, 80.0, T);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(T);
        if (++i == markers.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PoseDetectedMarker(benchmark::State& state) { runMarkers(state, gDetected); }
void BM_PoseExactMarker(benchmark::State& state) { runMarkers(state, gExact); }

}  // namespace

int main(int argc, char** argv)
{
    // The markers are gathered before any benchmark runs, which keeps rendering and detection out
    // of the measured time.
    if (!prepare()) {
        std::fprintf(stderr, "no marker detected in the synthesised frames\n");
        return 1;
    }
    benchmark::RegisterBenchmark("PoseFromMarker/detected", BM_PoseDetectedMarker)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("PoseFromMarker/exact", BM_PoseExactMarker)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
