// Tracking report on synthesised frames with ground truth, shipped camera
// (640 x 480), our 80 mm marker.
//
// Tight layouts: markers 20-45 px wide, tilted 0-45 degrees, mild blur and
// noise, once on plain paper and once as a cell of a chessboard whose dark
// squares start where the marker's white margin ends (margins 10-20 mm, that
// is 2.5-11 px, and narrower ones of 5-10 mm). Corner error (ideal
// coordinates) in both modes.
//
// Clips at 30 fps through the frame-to-frame history (arMarkerDetect), each
// frame the mean of 8 renderings over its exposure (motion blur): one marker
// swinging at up to 1 m/s at 60 cm with a dark stretch and a fingertip over
// part of the picture for 10 frames; two markers of our pattern crossing, one
// in front of the other, turned 90 degrees apart, in a dark stretch; and markers not ours that
// take our marker's place from one frame to the next. Frames where the world
// would be drawn (our marker reported at its place in the right direction),
// and identities passed to another marker (our id on a stranger, or on one of
// the crossing pair in the wrong direction).
//
// usage: track_report [--frames N] [--seed S]
#include <algorithm>
#include <cstring>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/common/marker_at.h"
#include "camera/camera_param.h"
#include "detect/detect.h"
#include "pattern/table.h"
#include "synth/synth.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kMarkerMm = 80.0;

void useMode(int precise)
{
    arSettings s = arSettingsDefault();
    s.precise = precise;
    arSettingsSet(&s);
}

// Pose of a point (X, Y) of the marker plane carried along with the marker.
void offsetPose(const double pose[3][4], double X, double Y, double out[3][4])
{
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) out[r][c] = pose[r][c];
        out[r][3] = pose[r][3] + pose[r][0] * X + pose[r][1] * Y;
    }
}

double cornerMean(const arMarker& m, const arSynthTruth& truth)
{
    const int d = arSynthTrueDirection(m.corners, &truth);
    double sum = 0;
    for (int k = 0; k < 4; k++) {
        const double* c = m.corners[(k + 4 - d) % 4];
        sum += std::hypot(c[0] - truth.ideal[k][0], c[1] - truth.ideal[k][1]) / 4;
    }
    return sum;
}

double meanOf(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? NAN : s / v.size();
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

void tightLayouts(const arCameraParam& camera, const arSynthPicture* picture, int frames,
                  std::mt19937& random)
{
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    uint8_t black[3] = {0, 0, 0};
    arSynthPicture* ink = arSynthPictureFromRgb(black, 1, 1);
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    // [layout][mode]: corner errors of found markers, and how many were found.
    constexpr int kLayouts = 3;
    std::vector<double> errors[kLayouts][2];
    int found[kLayouts][2] = {}, total = 0;
    const double fx = camera.matrix[0][0];
    for (int n = 0; n < frames; n++) {
        const double px = uniform(20, 45), wide = uniform(10, 20), narrow = uniform(5, 10);
        const double z = fx * kMarkerMm / px;
        double pose[3][4];
        arSynthMakePose(uniform(-45, 45) * kDeg, uniform(-20, 20) * kDeg, uniform(0, 360) * kDeg,
                        uniform(-0.25, 0.25) * z, uniform(-0.2, 0.2) * z, z, pose);
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.background = AR_SYNTH_BACKGROUND_PLAIN;
        options.backgroundLevel = 200;
        options.blurSigma = uniform(0.3, 0.7);
        options.noiseSigma = 2.0;
        options.seed = static_cast<uint32_t>(random());
        for (int layout = 0; layout < kLayouts; layout++) {
            // The marker's cell and two rings of chessboard cells around it.
            const double margin = layout == 2 ? narrow : wide, cell = kMarkerMm + 2 * margin;
            std::vector<arSynthMarker> scene;
            for (int j = -2; j <= 2 && layout > 0; j++)
                for (int i = -2; i <= 2; i++) {
                    if ((i + j) % 2 == 0)
                        continue;  // the marker's cell and its diagonals stay white
                    arSynthMarker sq = {ink, cell, 0.0, {}, 1};
                    offsetPose(pose, i * cell, j * cell, sq.pose);
                    scene.push_back(sq);
                }
            arSynthMarker marker = {picture, kMarkerMm, margin, {}};
            std::copy(&pose[0][0], &pose[0][0] + 12, &marker.pose[0][0]);
            scene.push_back(marker);
            std::vector<arSynthTruth> truths(scene.size());
            arSynthRender(frame.data(), camera.width, camera.height, &camera, scene.data(),
                          static_cast<int>(scene.size()), &options, truths.data());
            const arSynthTruth& truth = truths.back();
            if (!truth.inside) continue;
            if (layout == 0) total++;
            for (int mode = 0; mode < 2; mode++) {
                useMode(mode);
                arMarker* markers;
                int markerCount;
                if (arMarkerDetectPlain(frame.data(), 100, &markers, &markerCount) < 0) continue;
                const arMarker* m = markerAt(markers, markerCount, truth);
                if (!m) continue;
                found[layout][mode]++;
                errors[layout][mode].push_back(cornerMean(*m, truth));
            }
        }
    }
    useMode(0);
    arSynthPictureFree(ink);
    std::printf(
        "Tight layouts: markers 20-45 px, tilt up to 45 deg, blur 0.3-0.7, noise 2, %d frames per layout\n",
        total);
    std::printf("%-28s %-10s %7s %12s %12s\n", "layout", "mode", "found", "corner mean",
                "corner p90");
    const char* layouts[kLayouts] = {"plain paper", "chessboard, margin 10-20 mm",
                                     "chessboard, margin 5-10 mm"};
    const char* modes[2] = {"described", "precise"};
    for (int layout = 0; layout < kLayouts; layout++)
        for (int mode = 0; mode < 2; mode++)
            std::printf("%-28s %-10s %7d %9.3f px %9.3f px\n", layouts[layout], modes[mode],
                        found[layout][mode], meanOf(errors[layout][mode]),
                        percentile(errors[layout][mode], 0.9));
}

// A clip frame: the scene at time t, drawn as the mean of renderings over
// the exposure; truths at mid-exposure. The fingertip, when given, is a skin
// coloured disc (centre in marker units, radius in the same) over marker 0.
using Scene = std::function<void(double t, std::vector<arSynthMarker>&)>;
constexpr int kSubframes = 8;

void clipFrame(const arCameraParam& camera, const Scene& scene, double t, double exposure,
               double gain, uint32_t seed, const double* finger, std::vector<uint8_t>& frame,
               std::vector<arSynthTruth>& truths)
{
    const size_t size = static_cast<size_t>(camera.width) * camera.height * 4;
    std::vector<float> sum(size, 0.0f);
    std::vector<uint8_t> sub(size);
    std::vector<arSynthMarker> markers;
    for (int s = 0; s < kSubframes; s++) {
        markers.clear();
        scene(t + exposure * ((s + 0.5) / kSubframes - 0.5), markers);
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.background = AR_SYNTH_BACKGROUND_CLUTTER;
        options.clutterSeed = 7;
        options.lightGain = gain;
        options.blurSigma = 0.5;
        options.noiseSigma = 3.0 * std::sqrt(static_cast<double>(kSubframes));
        options.seed = seed * kSubframes + s;
        arSynthRender(sub.data(), camera.width, camera.height, &camera, markers.data(),
                      static_cast<int>(markers.size()), &options, nullptr);
        for (size_t i = 0; i < size; i++) sum[i] += sub[i];
    }
    for (size_t i = 0; i < size; i++) frame[i] = static_cast<uint8_t>(sum[i] / kSubframes + 0.5f);
    markers.clear();
    scene(t, markers);
    truths.resize(markers.size());
    for (size_t m = 0; m < markers.size(); m++)
        arSynthProjectCorners(&camera, camera.width, camera.height, markers[m].width,
                              markers[m].pose, &truths[m]);
    if (!finger || markers.empty()) return;
    // The disc in the marker's plane, traced through the camera pixel by pixel
    // of its projected bounding box.
    arSynthTruth disc;
    double pose[3][4];
    offsetPose(markers[0].pose, finger[0], finger[1], pose);
    arSynthProjectCorners(&camera, camera.width, camera.height, 2 * finger[2], pose, &disc);
    double cx = 0, cy = 0, r = 0;
    for (int k = 0; k < 4; k++) cx += disc.observed[k][0] / 4, cy += disc.observed[k][1] / 4;
    for (int k = 0; k < 4; k++)
        r = std::max(r, std::hypot(disc.observed[k][0] - cx, disc.observed[k][1] - cy));
    r /= std::sqrt(2.0);
    for (int y = std::max(0, static_cast<int>(cy - r));
         y <= std::min(camera.height - 1, static_cast<int>(cy + r)); y++)
        for (int x = std::max(0, static_cast<int>(cx - r));
             x <= std::min(camera.width - 1, static_cast<int>(cx + r)); x++) {
            if (std::hypot(x - cx, y - cy) > r) continue;
            uint8_t* p = &frame[(static_cast<size_t>(y) * camera.width + x) * 4];
            p[0] = static_cast<uint8_t>(120 * gain), p[1] = static_cast<uint8_t>(150 * gain),
            p[2] = static_cast<uint8_t>(200 * gain);
        }
}

bool wholly(const arCameraParam& camera, const arSynthTruth& t)
{
    if (!t.inside || !t.frontFacing) return false;
    for (int k = 0; k < 4; k++)
        if (t.observed[k][0] < 8 || t.observed[k][1] < 8 || t.observed[k][0] > camera.width - 9 ||
            t.observed[k][1] > camera.height - 9)
            return false;
    return true;
}

struct ClipCount {
    int visible = 0, drawn = 0, passed = 0;
};

// Frames where true marker `ours` is visible and reported right; markers
// reported with our id at another marker's place, or at ours in the wrong
// direction, count as passed.
void countFrame(const arCameraParam& camera, const arMarker* markers, int count, int patternId,
                const std::vector<arSynthTruth>& truths, const std::vector<bool>& ours,
                ClipCount& c)
{
    for (size_t m = 0; m < truths.size(); m++) {
        if (!wholly(camera, truths[m])) continue;
        // A marker that another may cover is left out.
        bool covered = false;
        for (size_t o = 0; o < truths.size(); o++) {
            if (o == m) continue;
            const double gap = std::hypot(truths[o].ideal[0][0] + truths[o].ideal[2][0] -
                                              truths[m].ideal[0][0] - truths[m].ideal[2][0],
                                          truths[o].ideal[0][1] + truths[o].ideal[2][1] -
                                              truths[m].ideal[0][1] - truths[m].ideal[2][1]) /
                               2;
            const double reach = std::hypot(truths[o].ideal[0][0] - truths[o].ideal[2][0],
                                            truths[o].ideal[0][1] - truths[o].ideal[2][1]) /
                                     2 +
                                 std::hypot(truths[m].ideal[0][0] - truths[m].ideal[2][0],
                                            truths[m].ideal[0][1] - truths[m].ideal[2][1]) /
                                     2;
            covered = covered || gap < reach;
        }
        if (covered) continue;
        const arMarker* found = markerAt(markers, count, truths[m]);
        if (ours[m]) {
            c.visible++;
            if (found && found->patternId == patternId &&
                found->direction == arSynthTrueDirection(found->corners, &truths[m]))
                c.drawn++;
            else if (found && found->patternId == patternId)
                c.passed++;
        } else if (found && found->patternId == patternId) {
            c.passed++;
        }
    }
}

void clips(const arCameraParam& camera, const arSynthPicture* picture, int patternId,
           std::mt19937& random)
{
    const double fps = 30.0, exposure = 0.5 / fps;
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    std::vector<arSynthTruth> truths;
    const char* modes[3] = {"described, history", "precise, no history", "precise, history"};
    std::printf(
        "\nClips at 30 fps, exposure half the frame time, blur 0.5, noise 3, cluttered background\n");
    std::printf("%-46s %-20s %8s %8s %8s\n", "clip", "mode", "visible", "drawn", "passed");
    // Renders the clip once, then runs it through each mode from an empty
    // history. ours: which drawn markers are ours; from: frames before it are
    // only a lead-in, not counted.
    auto run = [&](int frames, const Scene& scene, const std::vector<bool>& ours,
                   const std::function<double(int)>& gain,
                   const std::function<const double*(int)>& finger, ClipCount out[3],
                   int from = 0) {
        std::vector<std::vector<uint8_t>> clip(frames, frame);
        std::vector<std::vector<arSynthTruth>> clipTruths(frames);
        for (int n = 0; n < frames; n++)
            clipFrame(camera, scene, n / fps, exposure, gain(n), static_cast<uint32_t>(n + 1),
                      finger(n), clip[n], clipTruths[n]);
        std::vector<uint8_t> blank(frame.size(), 128);
        for (int mode = 0; mode < 3; mode++) {
            useMode(mode > 0);
            arMarker* markers;
            int count;
            for (int i = 0; i < 4; i++) arMarkerDetect(blank.data(), 100, &markers, &count);
            for (int n = 0; n < frames; n++) {
                const int status = mode == 1
                                       ? arMarkerDetectPlain(clip[n].data(), 100, &markers, &count)
                                       : arMarkerDetect(clip[n].data(), 100, &markers, &count);
                if (status < 0 || n < from) continue;
                countFrame(camera, markers, count, patternId, clipTruths[n], ours, out[mode]);
            }
        }
    };
    auto print = [&](const char* name, const ClipCount c[3]) {
        for (int mode = 0; mode < 3; mode++)
            std::printf("%-46s %-20s %8d %8d %8d\n", mode == 0 ? name : "", modes[mode],
                        c[mode].visible, c[mode].drawn, c[mode].passed);
    };
    auto none = [](int) -> const double* { return nullptr; };
    auto steady = [](int) { return 1.0; };

    // One marker swinging left and right from its far left, 1 m/s at the
    // middle, turning slowly.
    const double amplitude = 150.0, omega = 1000.0 / amplitude;
    Scene swing = [&](double t, std::vector<arSynthMarker>& m) {
        arSynthMarker marker = {picture, kMarkerMm, 20.0, {}};
        arSynthMakePose(20 * kDeg, 10 * kDeg, (30 + 40 * t) * kDeg,
                        -amplitude * std::cos(omega * t), 20, 600, marker.pose);
        m.push_back(marker);
    };
    static const double tip[3] = {18.0, -12.0, 9.0};  // over the lower right of the picture
    ClipCount swingCount[3], tipCount[3];
    run(
        120, swing, {true}, [](int n) { return n >= 40 && n < 55 ? 0.45 : 1.0; },
        [](int n) -> const double* { return n >= 70 && n < 80 ? tip : nullptr; }, swingCount);
    print("one marker, 1 m/s, dark stretch, fingertip", swingCount);
    // The fingertip frames again, counted alone after the same lead-in.
    run(
        80, swing, {true}, [](int n) { return n >= 40 && n < 55 ? 0.45 : 1.0; },
        [](int n) -> const double* { return n >= 70 ? tip : nullptr; }, tipCount, 70);
    print("  of which the 10 fingertip frames", tipCount);

    // Two markers of our pattern crossing, the nearer one passing in front.
    Scene cross = [&](double t, std::vector<arSynthMarker>& m) {
        arSynthMarker far = {picture, kMarkerMm, 20.0, {}}, near = far;
        arSynthMakePose(10 * kDeg, 0, 0, -240 + 576 * t, 0, 700, far.pose);
        arSynthMakePose(-10 * kDeg, 0, 90 * kDeg, 205 - 492 * t, 10, 600, near.pose);
        m.push_back(far);
        m.push_back(near);
    };
    ClipCount crossCount[3];
    run(
        26, cross, {true, true}, [](int n) { return n >= 6 && n < 20 ? 0.45 : 1.0; }, none,
        crossCount);
    print("two of ours crossing, 0.6 m/s, dark meanwhile", crossCount);

    // Strangers taking our marker's place from one frame to the next, moving
    // at 0.3 m/s: only the stranger's frames count.
    ClipCount strangerCount[3];
    const int strangers = 20;
    for (int s = 0; s < strangers; s++) {
        arSynthPicture* other = arSynthGalleryPicture(static_cast<uint32_t>(random()), 64);
        const double turn = std::uniform_real_distribution<double>(0, 360)(random);
        Scene swap = [&](double t, std::vector<arSynthMarker>& m) {
            arSynthMarker marker = {t < 9.5 / fps ? picture : other, kMarkerMm, 20.0, {}};
            arSynthMakePose(15 * kDeg, 0, turn * kDeg, -50 + 300 * t, 0, 600, marker.pose);
            m.push_back(marker);
        };
        run(16, swap, {false}, steady, none, strangerCount, 10);
        arSynthPictureFree(other);
    }
    print("20 strangers taking our marker's place", strangerCount);
    useMode(0);
}

}  // namespace

int main(int argc, char** argv)
{
    int frames = 200;
    unsigned seed = 1;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if ((a == "--frames" || a == "--seed") && i + 1 < argc) {
            const long v = std::strtol(argv[++i], nullptr, 10);
            if (v < 1) {
                std::fprintf(stderr, "track_report: %s must be at least 1\n", a.c_str());
                return 2;
            }
            if (a == "--frames")
                frames = static_cast<int>(v);
            else
                seed = static_cast<unsigned>(v);
        } else {
            std::fprintf(stderr, "usage: track_report [--frames N] [--seed S]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    arCameraParam camera;
    if (arCameraRead(QUORVIX_SOURCE_DIR "/Data/camera_para.dat", 1, &camera) < 0) {
        std::fprintf(stderr, "track_report: cannot read Data/camera_para.dat\n");
        return 1;
    }
    arCameraInstall(&camera);
    const int patternId = arPatternLoad(QUORVIX_SOURCE_DIR "/Data/patt.tolv");
    arSynthPicture* picture =
        arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
    if (patternId < 0 || picture == nullptr) {
        std::fprintf(stderr, "track_report: cannot load the shipped pattern and picture\n");
        return 1;
    }
    std::mt19937 random(seed);
    tightLayouts(camera, picture, frames, random);
    clips(camera, picture, patternId, random);
    arSynthPictureFree(picture);
    arPatternFree(patternId);
    return 0;
}
