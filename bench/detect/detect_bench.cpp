// Labeling alone and whole detection on synthesised 640x480 frames with one to
// three markers, and on a frame of uniform random noise.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "detect/label.h"
#include "pattern/table.h"
#include "pattern/write.h"
#include "synth/synth.h"

namespace {

// Renders each test frame before its timing loop, then measures repeated labeling or detection of
// that one frame. makeFrame first runs setUp, which loads the marker picture and installs the
// camera that the renderer is then given. BM_Detect also depends on loadPattern, which makes its
// pattern by detecting a marker in a rendered frame. The counters carry the last pass's results
// beside the times, so a run that found nothing can be told from a fast one.
constexpr int kWidth = 640, kHeight = 480;
constexpr double kDeg = M_PI / 180.0;

arSynthPicture* picture = nullptr;

// Called from makeFrame every time, but does its work once. A picture that fails to load ends the
// process, so later code can use the pointer unchecked.
void setUp()
{
    static bool done = false;
    if (done) return;
    done = true;
    arCameraParam camera;
    arSynthDefaultCamera(kWidth, kHeight, &camera);
    arCameraInstall(&camera);
    picture = arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
    if (!picture) {
        fprintf(stderr, "marker picture missing\n");
        exit(1);
    }
}

// markers: 0 for the noise frame, else 1..3 markers at typical poses.
// background: AR_SYNTH_BACKGROUND_PLAIN or _CLUTTER. hard: dim, uneven light,
// more blur and noise, as in the peer benchmark's hard frames.
std::vector<uint8_t> makeFrame(int markers, int background, bool hard = false)
{
    setUp();
    std::vector<uint8_t> frame((size_t)kWidth * kHeight * 4);
    // The fixed seed gives the same noise bytes on every run, so times stay comparable. Background
    // and hard have no effect on this frame.
    if (markers == 0) {
        std::mt19937 rng(2024);
        for (uint8_t& b : frame) b = (uint8_t)rng();
        return frame;
    }
    // Each row holds three angles in degrees, then the position. A frame with two markers uses the
    // first two rows, and the table limits markers to 3.
    const double poses[3][6] = {
        {15, -10, 20, -90, -30, 450}, {-20, 25, 110, 110, 40, 500}, {30, 10, 250, -10, 120, 550}};
    arSynthMarker m[3] = {};
    for (int i = 0; i < markers; i++) {
        m[i].picture = picture;
        m[i].width = 80.0;
        m[i].margin = 15.0;
        arSynthMakePose(poses[i][0] * kDeg, poses[i][1] * kDeg, poses[i][2] * kDeg, poses[i][3],
                        poses[i][4], poses[i][5], m[i].pose);
    }
    arSynthOptions options;
    arSynthDefaultOptions(&options);
    options.background = background;
    options.noiseSigma = 2.0;
    options.blurSigma = 0.6;
    if (hard) {
        options.blurSigma = 1.2;
        options.noiseSigma = 6.0;
        options.lightGain = 0.85;
        options.lightGradientX = 0.3;
    }
    arSynthRender(frame.data(), kWidth, kHeight, &arCurrentCamera, m, markers, &options, nullptr);
    return frame;
}

// A pattern recorded from the first marker, so identification has work to do.
void loadPattern()
{
    // Set before the work is tried, so a failed attempt is not repeated and detection then runs
    // without this pattern.
    static bool done = false;
    if (done) return;
    done = true;
    std::vector<uint8_t> frame = makeFrame(1, AR_SYNTH_BACKGROUND_PLAIN);
    arMarker* markers;
    int count;
    std::string path = "/tmp/quorvix_detect_bench.patt";
    if (arMarkerDetectPlain(frame.data(), arSettingsDefault().threshold, &markers, &count) == 0 &&
        count > 0 && arPatternWrite(frame.data(), &markers[0], path.c_str()) == 0)
        arPatternLoad(path.c_str());
    std::remove(path.c_str());
}

void BM_Label(benchmark::State& state)
{
    std::vector<uint8_t> frame =
        makeFrame((int)state.range(0), (int)state.range(1), state.range(2) != 0);
    int labels = 0;
    int32_t* areas;
    double* centres;
    arLabelBox* boxes;
    int32_t* eq;
    bool ok = true;
    for (auto _ : state) {
        int16_t* image = arLabelFrame(frame.data(), arSettingsDefault().threshold, &labels, &areas,
                                      &centres, &boxes, &eq);
        // Keeps the outcome of the last pass, so a null label image is reported as -1 and not as a
        // stale label count.
        ok = image != nullptr;
        benchmark::DoNotOptimize(image);
    }
    state.counters["labels"] = ok ? labels : -1;
}

// Labeling of the cluttered three-marker frame by each way of finding dark pixels.
void BM_LabelPath(benchmark::State& state)
{
    std::vector<uint8_t> frame = makeFrame(3, AR_SYNTH_BACKGROUND_CLUTTER);
    // A negative result means this machine cannot run the chosen path. Returning before the loop
    // reports the case as skipped and leaves the others running.
    if (arPathSet((int)state.range(0)) < 0) {
        state.SkipWithError("path not available here");
        return;
    }
    int labels = 0;
    int32_t* areas;
    double* centres;
    arLabelBox* boxes;
    int32_t* eq;
    for (auto _ : state) {
        int16_t* image = arLabelFrame(frame.data(), arSettingsDefault().threshold, &labels, &areas,
                                      &centres, &boxes, &eq);
        benchmark::DoNotOptimize(image);
    }
    // The path is a global choice, so it goes back to automatic before BM_Detect runs.
    arPathSet(AR_PATH_AUTO);
    state.counters["labels"] = labels;
}

void BM_Detect(benchmark::State& state)
{
    loadPattern();
    std::vector<uint8_t> frame =
        makeFrame((int)state.range(0), (int)state.range(1), state.range(2) != 0);
    arMarker* markers;
    int count = 0, result = 0;
    for (auto _ : state) {
        // Each pass sees the same frame again, through the detection call that keeps history
        // between calls.
        result = arMarkerDetect(frame.data(), arSettingsDefault().threshold, &markers, &count);
        benchmark::DoNotOptimize(markers);
    }
    state.counters["markers"] = count;
    state.counters["result"] = result;
}

// Args: markers (0 = random noise frame), background, hard conditions.
void frameArgs(benchmark::internal::Benchmark* b)
{
    // Two backgrounds times three marker counts give six cases; the hard frame and the noise frame
    // make eight.
    for (int background : {AR_SYNTH_BACKGROUND_PLAIN, AR_SYNTH_BACKGROUND_CLUTTER})
        for (int markers = 1; markers <= 3; markers++) b->Args({markers, background, 0});
    b->Args({3, AR_SYNTH_BACKGROUND_CLUTTER, 1});
    b->Args({0, 0, 0});
    b->ArgNames({"markers", "clutter", "hard"});
    b->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Label)->Apply(frameArgs);
BENCHMARK(BM_LabelPath)
    ->ArgName("path")
    ->DenseRange(AR_PATH_PORTABLE, AR_PATH_AVX2)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Detect)->Apply(frameArgs);

}  // namespace

BENCHMARK_MAIN();
