// Per-frame tracking cost against peers, on the same synthesised frames in
// one run, one thread:
//   ours       detection (label, extract, describe with identification) and
//              the pose of every identified marker, plus each stage alone
//   contours   OpenCV threshold + findContours + approxPolyDP, bare
//   byte sum   one read of every frame byte: the memory floor
// Prints medians per condition and their ratio to ours. Only generic image
// processing serves as a peer: no other marker tracker is built or run.
//
// usage: peer_bench [--frames N] [--repeat R] [--seed S]
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "detect/label.h"
#include "detect/lines.h"
#include "detect/square.h"
#include "pattern/identify.h"
#include "pattern/table.h"
#include "pose/pose.h"
#include "synth/synth.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr double kMarkerMm = 80.0;
constexpr double kDeg = 3.14159265358979323846 / 180.0;
const int kThreshold = arSettingsDefault().threshold;

struct Scene {
    bool hard = false;
    int markers = 0;
    std::vector<uint8_t> ours;  // BGRx frame
};

bool overlaps(const arSynthTruth& a, const arSynthTruth& b)
{
    double box[2][4];
    const arSynthTruth* t[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        box[i][0] = box[i][1] = t[i]->observed[0][0];
        box[i][2] = box[i][3] = t[i]->observed[0][1];
        for (int k = 1; k < 4; k++) {
            box[i][0] = std::min(box[i][0], t[i]->observed[k][0]);
            box[i][1] = std::max(box[i][1], t[i]->observed[k][0]);
            box[i][2] = std::min(box[i][2], t[i]->observed[k][1]);
            box[i][3] = std::max(box[i][3], t[i]->observed[k][1]);
        }
    }
    const double gap = 0.35 * std::max(box[0][1] - box[0][0], box[1][1] - box[1][0]);  // paper margin
    return !(box[0][1] + gap < box[1][0] || box[1][1] + gap < box[0][0] || box[0][3] + gap < box[1][2] ||
             box[1][3] + gap < box[0][2]);
}

std::vector<Scene> makeScenes(int count, unsigned seed, const arCameraParam& camera, const arSynthPicture* tolv)
{
    std::mt19937 random(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    std::vector<Scene> scenes;
    for (int s = 0; s < count; s++) {
        Scene scene;
        scene.hard = s % 2 == 1;
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.background = AR_SYNTH_BACKGROUND_CLUTTER;
        options.seed = seed * 1000u + static_cast<unsigned>(s);
        const double tilt = scene.hard ? 60.0 : 30.0;
        if (scene.hard) {
            options.blurSigma = 1.2;
            options.noiseSigma = 6.0;
            options.lightGain = 0.85;
            options.lightGradientX = 0.3;
        } else {
            options.blurSigma = 0.5;
            options.noiseSigma = 2.0;
        }
        const int wanted = 1 + s / 2 % 3;
        std::vector<arSynthMarker> ours;
        std::vector<arSynthTruth> truths;
        for (int attempt = 0; attempt < 200 && static_cast<int>(ours.size()) < wanted; attempt++) {
            arSynthMarker m = {tolv, kMarkerMm, 20.0, {}};
            const double z = uniform(350.0, 900.0);
            arSynthMakePose(uniform(-tilt, tilt) * kDeg, uniform(-tilt, tilt) * kDeg, uniform(0.0, 360.0) * kDeg,
                            uniform(-0.35, 0.35) * z, uniform(-0.25, 0.25) * z, z, m.pose);
            arSynthTruth truth;
            if (arSynthProjectCorners(&camera, kWidth, kHeight, kMarkerMm, m.pose, &truth) != 0 || !truth.inside ||
                !truth.frontFacing)
                continue;
            bool clear = true;
            for (const arSynthTruth& t : truths) clear = clear && !overlaps(t, truth);
            if (!clear) continue;
            truths.push_back(truth);
            ours.push_back(m);
        }
        scene.markers = static_cast<int>(ours.size());
        scene.ours.resize(kWidth * kHeight * 4);
        arSynthRender(scene.ours.data(), kWidth, kHeight, &camera, ours.data(), scene.markers, &options, nullptr);
        scenes.push_back(std::move(scene));
    }
    return scenes;
}

using Clock = std::chrono::steady_clock;

template <typename F>
double timeUs(F&& f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

enum Method { kOurs, kLabel, kExtract, kDescribe, kLineFit, kIdentify, kPose, kGrey, kContours, kByteSum, kMethods };
const char* const kNames[kMethods] = {
    "ours: whole frame (detect + pose)", "  label", "  extract squares", "  describe (lines + identify)",
    "    of which line fitting", "    of which identification", "  pose of identified markers",
    "grey conversion (for OpenCV)", "threshold+findContours+approxPolyDP",
    "byte sum of the frame"};

struct Counts {
    long markers = 0, ours = 0;
};

volatile uint64_t sink;

}  // namespace

int main(int argc, char** argv)
{
    int frames = 120, repeat = 5;
    unsigned seed = 1;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if ((a == "--frames" || a == "--repeat" || a == "--seed") && i + 1 < argc) {
            const long v = std::strtol(argv[++i], nullptr, 10);
            if (v < 1) {
                std::fprintf(stderr, "peer_bench: %s must be at least 1\n", a.c_str());
                return 2;
            }
            if (a == "--frames") frames = static_cast<int>(v);
            else if (a == "--repeat") repeat = static_cast<int>(v);
            else seed = static_cast<unsigned>(v);
        } else {
            std::fprintf(stderr, "usage: peer_bench [--frames N] [--repeat R] [--seed S]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    cv::setNumThreads(0);  // everything on this thread

    arCameraParam file, camera;
    if (arCameraRead(QUORVIX_SOURCE_DIR "/Data/camera_para.dat", 1, &file) < 0) {
        std::fprintf(stderr, "peer_bench: cannot read Data/camera_para.dat\n");
        return 1;
    }
    arCameraResize(&file, kWidth, kHeight, &camera);
    arCameraInstall(&camera);
    const int patternId = arPatternLoad(QUORVIX_SOURCE_DIR "/Data/patt.tolv");
    arSynthPicture* tolv = arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
    if (patternId < 0 || tolv == nullptr) return 1;
    const std::vector<Scene> scenes = makeScenes(frames, seed, camera, tolv);

    std::vector<double> samples[2][kMethods];
    Counts counts[2];
    std::vector<int32_t> emptyIndex;
    for (int pass = 0; pass <= repeat; pass++) {  // pass 0 warms up
        for (const Scene& scene : scenes) {
            const int c = scene.hard ? 1 : 0;
            double t[kMethods] = {};
            const uint8_t* frame = scene.ours.data();

            int identified = 0;
            t[kOurs] = timeUs([&] {
                arMarker* markers = nullptr;
                int count = 0;
                arMarkerDetectPlain(frame, kThreshold, &markers, &count);
                const double centre[2] = {0, 0};
                double T[3][4];
                for (int i = 0; i < count; i++)
                    if (markers[i].patternId == patternId) {
                        arPoseFromMarker(&markers[i], centre, kMarkerMm, T);
                        identified++;
                    }
            });

            // The same work stage by stage.
            int labelCount = 0, candidateCount = 0, markerCount = 0;
            int32_t *areas = nullptr, *equivalence = nullptr;
            double* centres = nullptr;
            arLabelBox* boxes = nullptr;
            int16_t* labels = nullptr;
            arSquareCandidate* candidates = nullptr;
            arMarker* markers = nullptr;
            t[kLabel] = timeUs([&] {
                labels = arLabelFrame(frame, kThreshold, &labelCount, &areas, &centres, &boxes, &equivalence);
            });
            if (labels == nullptr) continue;
            t[kExtract] = timeUs([&] {
                candidates = arSquareExtract(labels, labelCount, equivalence, areas, centres, boxes, 100000, 70, 1.0,
                                             &candidateCount);
            });
            markerCount = candidateCount;
            t[kDescribe] = timeUs([&] { markers = arMarkerDescribe(frame, candidates, &markerCount); });
            t[kLineFit] = timeUs([&] {
                double lines[4][3], corners[4][2];
                for (int i = 0; i < candidateCount; i++)
                    arMarkerFitLines(candidates[i].pointX, candidates[i].pointY, candidates[i].pointCount,
                                     candidates[i].cornerIndex, lines, corners);
            });
            t[kIdentify] = timeUs([&] {
                int id, dir;
                double conf;
                for (int i = 0; i < candidateCount; i++)
                    arPatternIdentify(frame, candidates[i].pointX, candidates[i].pointY, candidates[i].cornerIndex,
                                      &id, &dir, &conf);
            });
            t[kPose] = timeUs([&] {
                const double centre[2] = {0, 0};
                double T[3][4];
                for (int i = 0; i < markerCount; i++)
                    if (markers[i].patternId == patternId && markers[i].confidence >= 0.5)
                        arPoseFromMarker(&markers[i], centre, kMarkerMm, T);
            });

            cv::Mat oursBgrx(kHeight, kWidth, CV_8UC4, const_cast<uint8_t*>(frame)), oursGrey, binary;
            t[kGrey] = timeUs([&] { cv::cvtColor(oursBgrx, oursGrey, cv::COLOR_BGRA2GRAY); });
            t[kContours] = timeUs([&] {
                cv::threshold(oursGrey, binary, kThreshold, 255, cv::THRESH_BINARY_INV);
                std::vector<std::vector<cv::Point>> contours;
                cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
                std::vector<cv::Point> approx;
                for (const auto& contour : contours)
                    if (contour.size() >= 20)
                        cv::approxPolyDP(contour, approx, 0.03 * cv::arcLength(contour, true), true);
            });

            t[kByteSum] = timeUs([&] {
                uint64_t sum = 0;
                for (size_t i = 0; i < scene.ours.size(); i++) sum += frame[i];
                sink = sum;
            });

            if (pass == 0) {
                counts[c].markers += scene.markers;
                counts[c].ours += identified;
                continue;
            }
            for (int m = 0; m < kMethods; m++) samples[c][m].push_back(t[m]);
        }
    }

    std::printf("Per-frame cost, %d x %d synthesised frames with 1-3 markers (80 mm, 35-90 cm), %d frames x %d "
                "passes, one thread; medians in microseconds.\n",
                kWidth, kHeight, frames, repeat);
    std::printf("mild: tilt <= 30 deg, blur 0.5 px, noise 2; hard: tilt <= 60 deg, blur 1.2 px, noise 6, "
                "gain 0.85, light gradient 0.3. Cluttered background in both.\n\n");
    // Mild and hard frames cost very different amounts (noise makes many small
    // regions), so each condition gets its own median rather than one pooled one.
    const char* label[2] = {"mild", "hard"};
    std::printf("%-40s %10s %10s %10s %10s\n", "method", "mild us", "hard us", "mild/ours", "hard/ours");
    double med[2][kMethods];
    for (int c = 0; c < 2; c++)
        for (int m = 0; m < kMethods; m++) med[c][m] = median(samples[c][m]);
    for (int m = 0; m < kMethods; m++) {
        std::printf("%-40s %10.1f %10.1f", kNames[m], med[0][m], med[1][m]);
        if (m == kOurs || m >= kGrey)
            std::printf(" %9.2fx %9.2fx", med[0][m] / med[0][kOurs], med[1][m] / med[1][kOurs]);
        std::printf("\n");
    }
    std::printf("\nMarkers found (first pass): ours identified %ld of %ld mild, %ld of %ld hard.\n",
                counts[0].ours, counts[0].markers, counts[1].ours, counts[1].markers);
    // Targets: the peer's median over ours, per condition.
    auto target = [&](const char* what, int m, double factor) {
        std::printf("Target ours <= 1/%g of %s: peer takes", factor, what);
        for (int c = 0; c < 2; c++)
            std::printf(" %.2fx ours on %s frames (%s)%s", med[c][m] / med[c][kOurs], label[c],
                        med[c][m] >= factor * med[c][kOurs] ? "met" : "missed", c < 1 ? "," : ".\n");
    };
    target("the contour baseline", kContours, 2);

    arSynthPictureFree(tolv);
    return 0;
}
