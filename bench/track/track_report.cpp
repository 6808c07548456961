// Tracking report on synthesised frames with ground truth, shipped camera
// (640 x 480), our 80 mm marker.
//
// Tight layouts: markers 20-45 px wide, tilted 0-45 degrees, mild blur and
// noise, once on plain paper and once as a cell of a chessboard whose dark
// squares start where the marker's white margin ends (margins 10-20 mm, that
// is 2.5-11 px, and narrower ones of 5-10 mm). Corner error (ideal
// coordinates) in both modes.
//
// usage: track_report [--frames N] [--seed S]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "pattern/table.h"
#include "synth/synth.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kMarkerMm = 80.0;

void useMode(int precise) {
    arSettings s = arSettingsDefault();
    s.precise = precise;
    arSettingsSet(&s);
}

// Pose of a point (X, Y) of the marker plane carried along with the marker.
void offsetPose(const double pose[3][4], double X, double Y, double out[3][4]) {
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) out[r][c] = pose[r][c];
        out[r][3] = pose[r][3] + pose[r][0] * X + pose[r][1] * Y;
    }
}

// The marker found where the truth lies, or null.
const arMarker* markerAt(const arMarker* markers, int count, const arSynthTruth& truth) {
    double cx = 0, cy = 0;
    for (int k = 0; k < 4; k++) cx += truth.ideal[k][0] / 4, cy += truth.ideal[k][1] / 4;
    const double side = std::hypot(truth.ideal[1][0] - truth.ideal[0][0], truth.ideal[1][1] - truth.ideal[0][1]);
    for (int i = 0; i < count; i++) {
        double mx = 0, my = 0;
        for (int k = 0; k < 4; k++) mx += markers[i].corners[k][0] / 4, my += markers[i].corners[k][1] / 4;
        if (std::hypot(mx - cx, my - cy) < 0.2 * side) return &markers[i];
    }
    return nullptr;
}

double cornerMean(const arMarker& m, const arSynthTruth& truth) {
    const int d = arSynthTrueDirection(m.corners, &truth);
    double sum = 0;
    for (int k = 0; k < 4; k++) {
        const double* c = m.corners[(k + 4 - d) % 4];
        sum += std::hypot(c[0] - truth.ideal[k][0], c[1] - truth.ideal[k][1]) / 4;
    }
    return sum;
}

double meanOf(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? NAN : s / v.size();
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

void tightLayouts(const arCameraParam& camera, const arSynthPicture* picture, int frames, std::mt19937& random) {
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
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
                    if ((i + j) % 2 == 0) continue;  // the marker's cell and its diagonals stay white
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
    std::printf("Tight layouts: markers 20-45 px, tilt up to 45 deg, blur 0.3-0.7, noise 2, %d frames per layout\n", total);
    std::printf("%-28s %-10s %7s %12s %12s\n", "layout", "mode", "found", "corner mean", "corner p90");
    const char* layouts[kLayouts] = {"plain paper", "chessboard, margin 10-20 mm", "chessboard, margin 5-10 mm"};
    const char* modes[2] = {"described", "precise"};
    for (int layout = 0; layout < kLayouts; layout++)
        for (int mode = 0; mode < 2; mode++)
            std::printf("%-28s %-10s %7d %9.3f px %9.3f px\n", layouts[layout], modes[mode], found[layout][mode],
                        meanOf(errors[layout][mode]), percentile(errors[layout][mode], 0.9));
}

}  // namespace

int main(int argc, char** argv) {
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
            if (a == "--frames") frames = static_cast<int>(v);
            else seed = static_cast<unsigned>(v);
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
    arSynthPicture* picture = arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
    if (patternId < 0 || picture == nullptr) {
        std::fprintf(stderr, "track_report: cannot load the shipped pattern and picture\n");
        return 1;
    }
    std::mt19937 random(seed);
    tightLayouts(camera, picture, frames, random);
    arSynthPictureFree(picture);
    arPatternFree(patternId);
    return 0;
}
