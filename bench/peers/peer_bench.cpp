// Per-frame tracking cost against peers, on synthesised frames in one run,
// one thread, at 640 x 480 and 1920 x 1080, in CPU time of the thread:
//   ours         detection (label, extract, describe with identification) and
//                the pose of every identified marker; its stages timed one
//                after another in one pass, as the whole call runs them, and
//                line fitting and identification each alone
//   ours precise the same with the precise mode switched on
//   ArUco        OpenCV's ArUco module (dictionary 4x4_50, default parameters):
//                detection and the pose of every marker found
//   AprilTag     AprilTag 3 (tag36h11, one thread, default decimation 2):
//                detection and the pose of every tag found
//   contours     OpenCV threshold + findContours + approxPolyDP, bare
//   components   OpenCV threshold + connectedComponentsWithStats: labeling
//                alone by a general-purpose labeler, without exact
//                provisional labels
//   byte sum     one vectorised read of every frame byte: the memory floor
// The binary-marker trackers see frames with their own markers, made by our
// synthesiser from the images their own generators draw, under the same
// poses, background, blur, noise and light as ours. They and the contour
// baseline are handed a grey frame; the conversion from our BGRx frame is
// timed on its own. Prints medians per condition and their ratio to ours,
// twice: with each method repeated on one frame (warm: the frame cached, its
// branches learnt), and in a frame loop, every frame once a pass in turn, as
// a video arrives.
// ArUco and AprilTag rows appear when their libraries were found at build time.
//
// usage: peer_bench [--frames N] [--repeat R] [--seed S]
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#ifdef QUORVIX_HAVE_ARUCO
#include <opencv2/aruco.hpp>
#endif
#ifdef QUORVIX_HAVE_APRILTAG
#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <apriltag/common/image_u8.h>
#include <apriltag/tag36h11.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/peer_markers.h"
#include "camera/camera_param.h"
#include "detect/detect.h"
#include "detect/label.h"
#include "detect/describe.h"
#include "detect/lines.h"
#include "base/settings.h"
#include "detect/square.h"
#include "pattern/identify.h"
#include "pattern/table.h"
#include "pose/pose.h"
#include "synth/synth.h"

namespace {

constexpr double kMarkerMm = 80.0;  // black square of every marker kind
constexpr double kMarginMm = 20.0;  // white paper around it
constexpr double kDeg = 3.14159265358979323846 / 180.0;
const int kThreshold = arSettingsDefault().threshold;

struct Size {
    int width, height;
};
const Size kSizes[] = {{640, 480}, {1920, 1080}};

struct Pose {
    double m[3][4];
};

// One scene: poses and picture conditions, rendered at every size and for every marker kind.
struct Scene {
    bool hard = false;
    arSynthOptions options;
    std::vector<Pose> poses;
};

// Frames of one scene at one size.
struct Frames {
    std::vector<uint8_t> ours;  // BGRx
    cv::Mat oursGrey, arucoGrey, tagGrey;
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
    const double gap =
        0.35 * std::max(box[0][1] - box[0][0], box[1][1] - box[1][0]);  // paper margin
    return !(box[0][1] + gap < box[1][0] || box[1][1] + gap < box[0][0] ||
             box[0][3] + gap < box[1][2] || box[1][3] + gap < box[0][2]);
}

// Poses are kept only when the marker lies wholly in view at every size.
std::vector<Scene> makeScenes(int count, unsigned seed, const std::vector<arCameraParam>& cameras)
{
    std::mt19937 random(seed);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    std::vector<Scene> scenes;
    for (int s = 0; s < count; s++) {
        Scene scene;
        scene.hard = s % 2 == 1;
        arSynthDefaultOptions(&scene.options);
        arSynthOptions& options = scene.options;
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
        std::vector<arSynthTruth> truths;
        for (int attempt = 0; attempt < 400 && static_cast<int>(scene.poses.size()) < wanted;
             attempt++) {
            Pose pose;
            const double z = uniform(350.0, 900.0);
            arSynthMakePose(uniform(-tilt, tilt) * kDeg, uniform(-tilt, tilt) * kDeg,
                            uniform(0.0, 360.0) * kDeg, uniform(-0.35, 0.35) * z,
                            uniform(-0.2, 0.2) * z, z, pose.m);
            bool clear = true;
            arSynthTruth first;
            for (size_t c = 0; c < cameras.size() && clear; c++) {
                arSynthTruth truth;
                clear = arSynthProjectCorners(&cameras[c], kSizes[c].width, kSizes[c].height,
                                              kMarkerMm, pose.m, &truth) == 0 &&
                        truth.inside && truth.frontFacing;
                if (c == 0) first = truth;
            }
            for (const arSynthTruth& t : truths) clear = clear && !overlaps(t, first);
            if (!clear) continue;
            truths.push_back(first);
            scene.poses.push_back(pose);
        }
        scenes.push_back(scene);
    }
    return scenes;
}

arSynthPicture* pictureFromGrey(const cv::Mat& grey)
{
    std::vector<uint8_t> rgb(grey.total() * 3);
    for (int y = 0; y < grey.rows; y++)
        for (int x = 0; x < grey.cols; x++)
            for (int k = 0; k < 3; k++)
                rgb[(static_cast<size_t>(y) * grey.cols + x) * 3 + k] = grey.at<uint8_t>(y, x);
    return arSynthPictureFromRgb(rgb.data(), grey.cols, grey.rows);
}

// The peers' marker images, from their own generators. Empty without the library.
std::vector<arSynthPicture*> arucoPictures()
{
    std::vector<arSynthPicture*> pictures;
#ifdef QUORVIX_HAVE_ARUCO
    for (int id = 0; id < 3; id++)
        pictures.push_back(pictureFromGrey(peer::arucoImage(id, 240)));  // 40 px a cell
#endif
    return pictures;
}

std::vector<arSynthPicture*> tagPictures()
{
    std::vector<arSynthPicture*> pictures;
#ifdef QUORVIX_HAVE_APRILTAG
    for (int id = 0; id < 3; id++) {
        cv::Mat image;
        cv::resize(peer::tagImage(id), image, cv::Size(), 24, 24, cv::INTER_NEAREST);
        pictures.push_back(pictureFromGrey(image));
    }
#endif
    return pictures;
}

Frames render(const Scene& scene, const Size& size, const arCameraParam& camera,
              const arSynthPicture* tolv, const std::vector<arSynthPicture*>& aruco,
              const std::vector<arSynthPicture*>& tags)
{
    Frames f;
    const size_t bytes = static_cast<size_t>(size.width) * size.height * 4;
    f.ours.resize(bytes);
    std::vector<arSynthMarker> markers;
    for (const Pose& p : scene.poses) {
        arSynthMarker m = {tolv, kMarkerMm, kMarginMm, {}, 0};
        std::memcpy(m.pose, p.m, sizeof m.pose);
        markers.push_back(m);
    }
    arSynthRender(f.ours.data(), size.width, size.height, &camera, markers.data(),
                  static_cast<int>(markers.size()), &scene.options, nullptr);
    cv::cvtColor(cv::Mat(size.height, size.width, CV_8UC4, f.ours.data()), f.oursGrey,
                 cv::COLOR_BGRA2GRAY);
    std::vector<uint8_t> bgrx(bytes);
    auto peer = [&](const std::vector<arSynthPicture*>& pictures, double width, cv::Mat& grey) {
        if (pictures.empty()) return;
        for (size_t i = 0; i < markers.size(); i++) {
            markers[i].picture = pictures[i % pictures.size()];
            markers[i].width = width;
            markers[i].margin = kMarginMm - (width - kMarkerMm) / 2;
            markers[i].pictureOnly = 1;
        }
        arSynthRender(bgrx.data(), size.width, size.height, &camera, markers.data(),
                      static_cast<int>(markers.size()), &scene.options, nullptr);
        cv::cvtColor(cv::Mat(size.height, size.width, CV_8UC4, bgrx.data()), grey,
                     cv::COLOR_BGRA2GRAY);
    };
    peer(aruco, kMarkerMm, f.arucoGrey);
    peer(tags, kMarkerMm * peer::kTagCells / peer::kTagBlackCells, f.tagGrey);
    return f;
}

// CPU time of this thread: on a shared machine, wall time would also count
// the time other processes hold the core.
double threadUs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Each method runs three times untimed first, so that it finds its input, its
// own tables and its code warm, as in a frame loop; every method alike. (With
// one untimed run the method timed after the peers paid for what they had
// evicted.)
template <typename F>
double timeUs(F&& f)
{
    f();
    f();
    f();
    const double t0 = threadUs();
    f();
    return threadUs() - t0;
}

double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Sum of every byte, read in whole vectors: what reading the frame once costs.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) uint64_t byteSumAvx2(const uint8_t* p, size_t n)
{
    __m256i acc = _mm256_setzero_si256();
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32)
        acc = _mm256_add_epi64(
            acc,
            _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), zero));
    uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc);
    uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; i++) sum += p[i];
    return sum;
}

__attribute__((target("sse2"))) uint64_t byteSumSse2(const uint8_t* p, size_t n)
{
    __m128i acc = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        acc = _mm_add_epi64(
            acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
    uint64_t sum = lanes[0] + lanes[1];
    for (; i < n; i++) sum += p[i];
    return sum;
}
#endif

uint64_t byteSum(const uint8_t* p, size_t n)
{
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) return byteSumAvx2(p, n);
    return byteSumSse2(p, n);
#else
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) sum += p[i];
    return sum;
#endif
}

enum Method {
    kOurs,
    kPrecise,
    kLabel,
    kExtract,
    kDescribe,
    kLineFit,
    kIdentify,
    kPose,
    kAruco,
    kAprilTag,
    kGrey,
    kContours,
    kComponents,
    kByteSum,
    kMethods
};
const char* const kNames[kMethods] = {"ours: whole frame (detect + pose)",
                                      "ours, precise mode",
                                      "  label",
                                      "  extract squares",
                                      "  describe (lines + identify)",
                                      "    line fitting alone",
                                      "    identification alone",
                                      "  pose of identified markers",
                                      "ArUco 4x4_50 (detect + pose)",
                                      "AprilTag tag36h11 (detect + pose)",
                                      "grey conversion (for the peers)",
                                      "threshold+findContours+approxPolyDP",
                                      "threshold+connectedComponentsWithStats",
                                      "byte sum of the frame (vectorised)"};

bool available(int m)
{
    return (m != kAruco || peer::kHaveAruco) && (m != kAprilTag || peer::kHaveAprilTag);
}

struct Counts {
    long markers = 0, ours = 0, aruco = 0, tags = 0;
};

// One size: medians per condition (0 mild, 1 hard) and method, and what was found.
struct Result {
    double med[2][kMethods];
    double loop[2][kMethods];  // in the frame loop; NAN where not timed there
    Counts counts[2];
    std::vector<int> foundPerScene;  // ours, first pass
};

volatile uint64_t sink;

void setPrecise(int on)
{
    arSettings settings;
    arSettingsGet(&settings);
    settings.precise = on;
    arSettingsSet(&settings);
}

Result runSize(const Size& size, const arCameraParam& camera, const std::vector<Scene>& scenes,
               int repeat, int patternId, const arSynthPicture* tolv,
               const std::vector<arSynthPicture*>& aruco, const std::vector<arSynthPicture*>& tags)
{
    arCameraInstall(&camera);
    std::vector<Frames> frames;
    for (const Scene& scene : scenes)
        frames.push_back(render(scene, size, camera, tolv, aruco, tags));

#ifdef QUORVIX_HAVE_ARUCO
    cv::Ptr<cv::aruco::Dictionary> dictionary =
        cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50);
    cv::Ptr<cv::aruco::DetectorParameters> parameters = cv::aruco::DetectorParameters::create();
#endif
    const cv::Mat cameraMatrix =
        (cv::Mat_<double>(3, 3) << camera.matrix[0][0], camera.matrix[0][1], camera.matrix[0][2], 0,
         camera.matrix[1][1], camera.matrix[1][2], 0, 0, 1);
    const cv::Mat noDistortion = cv::Mat::zeros(1, 5, CV_64F);
    (void)noDistortion;
#ifdef QUORVIX_HAVE_APRILTAG
    apriltag_family_t* family = tag36h11_create();
    apriltag_detector_t* detector = apriltag_detector_create();
    apriltag_detector_add_family(detector, family);
    detector->nthreads = 1;
#endif

    Result result;
    result.foundPerScene.assign(scenes.size(), 0);
    for (auto& row : result.loop)
        for (double& v : row) v = NAN;

    // Each method once on one scene's frames; the counts of what was found
    // are read after the first pass.
    int arucoFound = 0, tagsFound = 0, identified = 0;
#ifdef QUORVIX_HAVE_ARUCO
    auto runAruco = [&](const Frames& f) {
        std::vector<std::vector<cv::Point2f>> corners;
        std::vector<int> ids;
        cv::aruco::detectMarkers(f.arucoGrey, dictionary, corners, ids, parameters);
        std::vector<cv::Vec3d> rvecs, tvecs;
        if (!ids.empty())
            cv::aruco::estimatePoseSingleMarkers(corners, static_cast<float>(kMarkerMm),
                                                 cameraMatrix, noDistortion, rvecs, tvecs);
        arucoFound = 0;
        for (int id : ids) arucoFound += id >= 0 && id < 3;
    };
#endif
#ifdef QUORVIX_HAVE_APRILTAG
    auto runTags = [&](const Frames& f) {
        image_u8_t image = {f.tagGrey.cols, f.tagGrey.rows, static_cast<int32_t>(f.tagGrey.step),
                            const_cast<uint8_t*>(f.tagGrey.data)};
        zarray_t* detections = apriltag_detector_detect(detector, &image);
        tagsFound = 0;
        for (int i = 0; i < zarray_size(detections); i++) {
            apriltag_detection_t* d;
            zarray_get(detections, i, &d);
            if (d->id < 0 || d->id >= 3) continue;
            tagsFound++;
            apriltag_detection_info_t info = {d,
                                              kMarkerMm,
                                              camera.matrix[0][0],
                                              camera.matrix[1][1],
                                              camera.matrix[0][2],
                                              camera.matrix[1][2]};
            apriltag_pose_t pose;
            estimate_tag_pose(&info, &pose);
            // This library version does not export matd_destroy; its matrices are one allocation each.
            free(pose.R);
            free(pose.t);
        }
        apriltag_detections_destroy(detections);
    };
#endif
    auto runOurs = [&](const Frames& f) {
        arMarker* markers = nullptr;
        int count = 0;
        identified = 0;
        arMarkerDetectPlain(f.ours.data(), kThreshold, &markers, &count);
        const double centre[2] = {0, 0};
        double T[3][4];
        for (int i = 0; i < count; i++)
            if (markers[i].patternId == patternId) {
                arPoseFromMarker(&markers[i], centre, kMarkerMm, T);
                identified++;
            }
    };
    cv::Mat binary;
    auto runContours = [&](const Frames& f) {
        cv::threshold(f.oursGrey, binary, kThreshold, 255, cv::THRESH_BINARY_INV);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
        std::vector<cv::Point> approx;
        for (const auto& contour : contours)
            if (contour.size() >= 20)
                cv::approxPolyDP(contour, approx, 0.03 * cv::arcLength(contour, true), true);
    };
    auto runByteSum = [&](const Frames& f) { sink = byteSum(f.ours.data(), f.ours.size()); };
    // Our work stage by stage, timed one stage after another as the whole call
    // runs them, so that the stages sum to about the whole: timed alone, a
    // stage repeated on one frame finds its data cached and its branches
    // learnt, and measures less than it costs in a frame loop. The candidates
    // stay for the stages timed alone. False when labeling fails.
    arSquareCandidate* candidates = nullptr;
    int candidateCount = 0;
    auto runStages = [&](const Frames& f, double stage[4]) {
        const uint8_t* frame = f.ours.data();
        int labelCount = 0;
        int32_t *areas = nullptr, *equivalence = nullptr;
        double* centres = nullptr;
        arLabelBox* boxes = nullptr;
        const double t0 = threadUs();
        const int16_t* labels =
            arLabelFrame(frame, kThreshold, &labelCount, &areas, &centres, &boxes, &equivalence);
        const double t1 = threadUs();
        if (labels == nullptr) return false;
        int maxArea = 100000, minArea = 70;
        arSquareAreaLimits(&maxArea, &minArea);
        const int32_t* wide = arLabelWideImage(0);
        candidates = wide ? arSquareExtractWide(wide, labelCount, equivalence, areas, centres,
                                                boxes, maxArea, minArea, 1.0, &candidateCount)
                          : arSquareExtract(labels, labelCount, equivalence, areas, centres, boxes,
                                            maxArea, minArea, 1.0, &candidateCount);
        const double t2 = threadUs();
        int markerCount = candidateCount;
        arMarker* markers = arMarkerDescribe(frame, candidates, &markerCount);
        const double t3 = threadUs();
        const double centre[2] = {0, 0};
        double T[3][4];
        for (int i = 0; i < markerCount; i++)
            if (markers[i].patternId == patternId && markers[i].confidence >= 0.5)
                arPoseFromMarker(&markers[i], centre, kMarkerMm, T);
        const double t4 = threadUs();
        stage[0] = t1 - t0;
        stage[1] = t2 - t1;
        stage[2] = t3 - t2;
        stage[3] = t4 - t3;
        return true;
    };

    std::vector<double> samples[2][kMethods];
    for (int pass = 0; pass <= repeat; pass++) {  // pass 0 warms up and counts
        for (size_t s = 0; s < scenes.size(); s++) {
            const Scene& scene = scenes[s];
            const Frames& f = frames[s];
            const int c = scene.hard ? 1 : 0;
            double t[kMethods] = {};
            const uint8_t* frame = f.ours.data();

#ifdef QUORVIX_HAVE_ARUCO
            t[kAruco] = timeUs([&] { runAruco(f); });
#endif
#ifdef QUORVIX_HAVE_APRILTAG
            t[kAprilTag] = timeUs([&] { runTags(f); });
#endif
            auto whole = [&] { runOurs(f); };
            t[kOurs] = timeUs(whole);
            const int identifiedPlain = identified;
            setPrecise(1);
            t[kPrecise] = timeUs(whole);
            setPrecise(0);

            // The same work stage by stage (three untimed passes first, like
            // every method).
            double stage[4];
            bool labelled = true;
            for (int run = 0; run < 4 && labelled; run++) labelled = runStages(f, stage);
            t[kLabel] = stage[0];
            t[kExtract] = stage[1];
            t[kDescribe] = stage[2];
            t[kPose] = stage[3];
            if (!labelled) continue;
            t[kLineFit] = timeUs([&] {
                double lines[4][3], corners[4][2];
                for (int i = 0; i < candidateCount; i++)
                    arMarkerFitLines(candidates[i].pointX, candidates[i].pointY,
                                     candidates[i].pointCount, candidates[i].cornerIndex, lines,
                                     corners);
            });
            t[kIdentify] = timeUs([&] {
                int id, dir;
                double conf;
                for (int i = 0; i < candidateCount; i++)
                    arPatternIdentify(frame, candidates[i].pointX, candidates[i].pointY,
                                      candidates[i].cornerIndex, &id, &dir, &conf);
            });

            cv::Mat oursBgrx(size.height, size.width, CV_8UC4, const_cast<uint8_t*>(frame)),
                oursGrey;
            t[kGrey] = timeUs([&] { cv::cvtColor(oursBgrx, oursGrey, cv::COLOR_BGRA2GRAY); });
            t[kContours] = timeUs([&] { runContours(f); });
            // OpenCV's labeling (8-connected, areas, boxes, centroids): what a
            // labeler without our exact provisional labels costs.
            cv::Mat components, componentStats, componentCentres;
            t[kComponents] = timeUs([&] {
                cv::threshold(f.oursGrey, binary, kThreshold, 255, cv::THRESH_BINARY_INV);
                cv::connectedComponentsWithStats(binary, components, componentStats,
                                                 componentCentres, 8, CV_32S);
            });
            t[kByteSum] = timeUs([&] { runByteSum(f); });

            if (pass == 0) {
                result.counts[c].markers += static_cast<long>(scene.poses.size());
                result.counts[c].ours += identifiedPlain;
                result.counts[c].aruco += arucoFound;
                result.counts[c].tags += tagsFound;
                result.foundPerScene[s] = identifiedPlain;
                if (repeat > 0) continue;
            }
            for (int m = 0; m < kMethods; m++) samples[c][m].push_back(t[m]);
        }
    }

    // The frame loop: each method on every frame once a pass, in turn, as a
    // video arrives. Repeated on one frame, as above, a method finds the
    // frame in the cache and its branches learnt (on noise, by heart); here
    // neither holds. The first pass is untimed. Each entry times one frame
    // into the rows it names (our stages, one after another: four).
    struct Looped {
        std::vector<int> rows;
        std::function<bool(const Frames&, double*)> time;
    };
    auto timed = [](std::function<void(const Frames&)> run) {
        return [run](const Frames& f, double* us) {
            const double t0 = threadUs();
            run(f);
            us[0] = threadUs() - t0;
            return true;
        };
    };
    std::vector<Looped> looped = {{{kOurs}, timed(runOurs)},
                                  {{kLabel, kExtract, kDescribe, kPose}, runStages}};
#ifdef QUORVIX_HAVE_ARUCO
    looped.push_back({{kAruco}, timed(runAruco)});
#endif
#ifdef QUORVIX_HAVE_APRILTAG
    looped.push_back({{kAprilTag}, timed(runTags)});
#endif
    looped.push_back({{kContours}, timed(runContours)});
    looped.push_back({{kByteSum}, timed(runByteSum)});
    for (const Looped& entry : looped) {
        std::vector<double> times[2][4];
        for (int pass = 0; pass <= repeat; pass++)
            for (size_t s = 0; s < scenes.size(); s++) {
                double us[4] = {};
                if (entry.time(frames[s], us) && (pass > 0 || repeat == 0))
                    for (size_t k = 0; k < entry.rows.size(); k++)
                        times[scenes[s].hard ? 1 : 0][k].push_back(us[k]);
            }
        for (int c = 0; c < 2; c++)
            for (size_t k = 0; k < entry.rows.size(); k++)
                result.loop[c][entry.rows[k]] = median(times[c][k]);
    }
#ifdef QUORVIX_HAVE_APRILTAG
    apriltag_detector_destroy(detector);
    tag36h11_destroy(family);
#endif
    for (int c = 0; c < 2; c++)
        for (int m = 0; m < kMethods; m++) result.med[c][m] = median(samples[c][m]);
    return result;
}

void printResult(const Size& size, const Result& r, size_t scenes, int repeat)
{
    std::printf("\n%d x %d, %zu frames x %d passes; medians of thread CPU time in microseconds.\n",
                size.width, size.height, scenes, repeat);
    std::printf("%-40s %10s %10s %10s %10s\n", "method", "mild us", "hard us", "mild/ours",
                "hard/ours");
    for (int m = 0; m < kMethods; m++) {
        if (!available(m)) {
            std::printf("%-40s %10s %10s\n", kNames[m], "-", "-");
            continue;
        }
        std::printf("%-40s %10.1f %10.1f", kNames[m], r.med[0][m], r.med[1][m]);
        if (m == kOurs || m == kPrecise || m >= kAruco)
            std::printf(" %9.2fx %9.2fx", r.med[0][m] / r.med[0][kOurs],
                        r.med[1][m] / r.med[1][kOurs]);
        std::printf("\n");
    }
    std::printf("In the frame loop (every frame once a pass, in turn):\n");
    for (int m = 0; m < kMethods; m++) {
        if (std::isnan(r.loop[0][m])) continue;
        std::printf("%-40s %10.1f %10.1f", kNames[m], r.loop[0][m], r.loop[1][m]);
        if (m == kOurs || m >= kAruco)
            std::printf(" %9.2fx %9.2fx", r.loop[0][m] / r.loop[0][kOurs],
                        r.loop[1][m] / r.loop[1][kOurs]);
        std::printf("\n");
    }
    std::printf("Found (first pass, of %ld mild and %ld hard): ours %ld and %ld",
                r.counts[0].markers, r.counts[1].markers, r.counts[0].ours, r.counts[1].ours);
    if (available(kAruco)) std::printf(", ArUco %ld and %ld", r.counts[0].aruco, r.counts[1].aruco);
    if (available(kAprilTag))
        std::printf(", AprilTag %ld and %ld", r.counts[0].tags, r.counts[1].tags);
    std::printf(".\n");
}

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
            if (a == "--frames")
                frames = static_cast<int>(v);
            else if (a == "--repeat")
                repeat = static_cast<int>(v);
            else
                seed = static_cast<unsigned>(v);
        } else {
            std::fprintf(stderr, "usage: peer_bench [--frames N] [--repeat R] [--seed S]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    cv::setNumThreads(0);  // everything on this thread

    std::vector<arCameraParam> cameras;
    for (const Size& size : kSizes) {
        arCameraParam camera;
        arSynthDefaultCamera(size.width, size.height, &camera);
        cameras.push_back(camera);
    }
    const int patternId = arPatternLoad(QUORVIX_SOURCE_DIR "/Data/patt.tolv");
    arSynthPicture* tolv =
        arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
    if (patternId < 0 || tolv == nullptr) return 1;
    const std::vector<arSynthPicture*> aruco = arucoPictures(), tags = tagPictures();

    const std::vector<Scene> scenes = makeScenes(frames, seed, cameras);
    // HD frames are 6.75 times larger: fewer of them keep the run short and the memory small.
    const std::vector<Scene> hdScenes(scenes.begin(),
                                      scenes.begin() + std::max(2, std::min(frames, frames / 4)));

    std::printf(
        "Per-frame cost on synthesised frames with 1-3 markers (80 mm, 35-90 cm), one thread.\n");
    std::printf(
        "mild: tilt <= 30 deg, blur 0.5 px, noise 2; hard: tilt <= 60 deg, blur 1.2 px, noise 6, "
        "gain 0.85, light gradient 0.3. Cluttered background in both.\n");
    std::printf(
        "Peers see their own markers (same size, poses and conditions) and a ready grey frame.\n");
    Result results[2];
    for (int k = 0; k < 2; k++) {
        const std::vector<Scene>& list = k == 0 ? scenes : hdScenes;
        results[k] = runSize(kSizes[k], cameras[k], list, repeat, patternId, tolv, aruco, tags);
        printResult(kSizes[k], results[k], list.size(), repeat);
    }

    // A noise frame at 1920 x 1080 holds far more regions than 16-bit labels allow.
    arCameraInstall(&cameras[1]);
    std::vector<uint8_t> noise(static_cast<size_t>(kSizes[1].width) * kSizes[1].height * 4);
    std::mt19937 random(seed);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    std::vector<double> noiseTimes;
    int noiseResult = 0, noiseLabels = 0;
    for (int pass = 0; pass <= repeat; pass++) {
        arMarker* markers;
        int count;
        const double us = timeUs(
            [&] { noiseResult = arMarkerDetectPlain(noise.data(), kThreshold, &markers, &count); });
        if (pass > 0 || repeat == 0) noiseTimes.push_back(us);
    }
    int32_t* areas;
    arLabelBox* boxes;
    double* centres;
    arLabelGetTables(&noiseLabels, &areas, &boxes, &centres);
    const double noiseUs = median(noiseTimes);
    std::printf("\nNoise frame 1920 x 1080: detection %s, %d regions, %.1f us.\n",
                noiseResult == 0 ? "succeeded" : "FAILED", noiseLabels, noiseUs);

    // Targets, each against figures of this run: warm (each method repeated
    // on its frame) and in the frame loop.
    auto verdict = [](bool met) { return met ? "met" : "missed"; };
    std::printf("\nTargets:\n");
    for (int loop = 0; loop < 2; loop++) {
        const double(&sd)[2][kMethods] = loop ? results[0].loop : results[0].med;
        const double(&hd)[2][kMethods] = loop ? results[1].loop : results[1].med;
        std::printf(" %s\n",
                    loop ? "in the frame loop:" : "warm (each method repeated on its frame):");
        std::printf("  640x480 mild <= 250 us: %.1f us (%s)\n", sd[0][kOurs],
                    verdict(sd[0][kOurs] <= 250));
        std::printf("  640x480 hard <= 400 us: %.1f us (%s)\n", sd[1][kOurs],
                    verdict(sd[1][kOurs] <= 400));
        if (available(kAruco))
            std::printf("  >= 10x faster than ArUco on mild frames: %.2fx (%s)\n",
                        sd[0][kAruco] / sd[0][kOurs], verdict(sd[0][kAruco] >= 10 * sd[0][kOurs]));
        std::printf("  >= 3x faster than the contour baseline on mild frames: %.2fx (%s)\n",
                    sd[0][kContours] / sd[0][kOurs], verdict(sd[0][kContours] >= 3 * sd[0][kOurs]));
        std::printf("  within 5x of the vectorised read on mild frames: %.2fx (%s)\n",
                    sd[0][kOurs] / sd[0][kByteSum], verdict(sd[0][kOurs] <= 5 * sd[0][kByteSum]));
        std::printf("  1920x1080 <= 1200 us: mild %.1f us, hard %.1f us (%s)\n", hd[0][kOurs],
                    hd[1][kOurs], verdict(hd[0][kOurs] <= 1200 && hd[1][kOurs] <= 1200));
    }
    int lost = 0;
    for (size_t s = 0; s < hdScenes.size(); s++)
        lost += results[1].foundPerScene[s] < results[0].foundPerScene[s];
    std::printf(
        "  every marker found at 640x480 also found at 1920x1080: %d of %zu frames lose one (%s)\n",
        lost, hdScenes.size(), verdict(lost == 0));
    std::printf("  noise frame at 1920x1080 labelled in <= 20 ms: %.1f ms (%s)\n", noiseUs / 1000.0,
                verdict(noiseResult == 0 && noiseUs <= 20000));

    for (arSynthPicture* p : aruco) arSynthPictureFree(p);
    for (arSynthPicture* p : tags) arSynthPictureFree(p);
    arSynthPictureFree(tolv);
    return 0;
}
