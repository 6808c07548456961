// Held-out evaluation: identification, corners and pose on frames made a
// different way from our synthesiser, with pattern sets users would make.
//
// Frames (640 x 480, Data/camera_para.dat's matrix and lens) are OpenCV warps
// of printed markers (see render.h) over photographs and clutter, under mild
// and hard conditions:
//   mild  markers 60-140 px, tilt <= 30 deg, exposure 0.9-1.1, light gradient
//         <= 0.1, vignetting 0.1-0.2, a faint shadow on a quarter of frames,
//         blur 0.4-0.6 px, motion 0-1 px, noise 1-3, JPEG 80-90
//   hard  markers 40-80 px, tilt <= 60 deg, dark (exposure 0.45-0.75) or on a
//         third of frames over-exposed (1.3-1.7), gradient 0.3-0.6, vignetting
//         0.3-0.5, a shadow edge across a marker on half of frames, blur
//         0.7-1.3 px and motion 1-2 px, noise 4-9, JPEG 50-75
// 1-3 markers a frame. Pattern sets, five pictures each, loaded together:
// letters, digits, photos, icons, shapes (pictures.h). Strangers: markers made
// from pictures no set loads (other glyphs, icons, photo crops, random
// shapes), which must never be identified. Sequences at 30 fps, detected with
// history: a marker moving at up to 1 m/s at 60 cm with exposure blur along
// its motion, an exposure change, a fingertip over the inner picture, two
// markers of one pattern crossing, and a marker swapped for a stranger and
// then for another pattern at its place. Corners of markers 20-45 px wide on
// plain paper and inside a chessboard.
// Our tracker runs in the described mode and in the precise mode (as ar-track
// uses it); ArUco 4x4_50 and AprilTag 36h11 run on the same warps of their
// own markers when they were found at build time.
//
// TUNING: `--set tune` runs the tuning sets (serif digits and three shapes;
// five other photographs, "tune-photos"; five other shapes, "tune-shapes";
// five textured photographs of scikit-image's, "tune-textures"; five
// photographs of objects and scenes of scikit-image's, "tune-photos2"; five
// colourful photographs of things and scenes, "tune-photos3"),
// with their own seeds, strangers and sequences (on "tune"), and nothing else;
// `--set tune-photos` runs one of them. Tune on these sets only; the default
// run reports the other sets, which must stay unseen while tuning.
//
// usage: heldout_eval [--set NAME] [--frames N] [--strangers N] [--seed S] [--quick] [--misses]
//                     [--cost [--repeat R]] [--dump FILE]
//   --frames N     frames per condition and set (default 40)
//   --strangers N  stranger markers (default 240)
//   --quick        a short run for CI (6 frames per condition, 24 strangers,
//                  short sequences)
//   --misses       lists every marker the precise mode did not identify, with
//                  its size, tilt and light
//   --cost         tuning sets only: tracks their mild frames in both modes and
//                  nothing else, for instruction counts of the tracking alone:
//                  valgrind --tool=callgrind --collect-atstart=no
//                  --toggle-collect='*costTrackPrecise*' (costTrackDescribed,
//                  costTrackPrecise and costTrackFirstScan, the precise mode
//                  without its retries, each run every frame once). The costs
//                  are those of the toggled pass, but callgrind's call counts
//                  are the whole run's (every mode's warm-up and measured
//                  passes): per-call figures come from the costs of two
//                  passes, not from those counts. --repeat R times R more
//                  passes and keeps each frame's least CPU time
//   --dump FILE    writes every result of our tracker (ids, turns, confidences,
//                  corners, poses) at full precision, to compare two builds
// Needs opencv-doc (photographs), adwaita-icon-theme and fonts-dejavu-core.
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#ifdef QUORVIX_HAVE_ARUCO
#include <opencv2/aruco.hpp>
#endif
#ifdef QUORVIX_HAVE_APRILTAG
#include <apriltag/apriltag.h>
#include <apriltag/common/image_u8.h>
#include <apriltag/tag36h11.h>
#endif

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/common/peer_markers.h"
#include "bench/eval/pictures.h"
#include "bench/eval/render.h"
#include "camera/camera_param.h"
#include "camera/distortion.h"
#include "detect/detect.h"
#include "base/settings.h"
#include "pattern/table.h"
#include "pose/pose.h"
#include "tools/ar-marker/marker_sheet.h"

using namespace heldout;

namespace {

// Renders marker scenes with known poses, runs our tracker in two modes and the available peers on
// them, and tallies the answers against the truth. main loads every set's patterns switched off,
// then turns on one set at a time for runSet, and finally uses the first set for sequences and
// corner tests. A Scene stores seeds and poses instead of pixels, so it can be drawn again with
// another method's markers. The tracker's settings, pattern table, history and installed camera
// are global, so functions that change the mode put the described one back before they return.
constexpr double kPi = 3.14159265358979323846, kDeg = kPi / 180.0;
// A set may hold no more than five pictures, because runSet uses a scene's pattern index for the
// peers' sheets too.
constexpr int kPeerIds = 5;  // peers' markers 0..4 stand for a set's five patterns

// The order carries meaning: the values 0 and 1 double as setMode's argument and as the index of
// the two-element mode arrays, `m < 2` selects our tracker, and loops from kAruco to kMethods
// cover the peers.
enum Method { kDescribed, kPrecise, kAruco, kAprilTag, kMethods };
const char* const kMethodNames[kMethods] = {"described fit", "precise mode", "ArUco 4x4_50",
                                            "AprilTag 36h11"};

bool available(int m)
{
    return (m != kAruco || peer::kHaveAruco) && (m != kAprilTag || peer::kHaveAprilTag);
}

int currentMode = 0;

// mode 0 described, 1 precise, 2 precise without its retries (--cost only).
void setMode(int mode)
{
    currentMode = mode == 0 ? 0 : 1;
    arSettings s = arSettingsDefault();
    s.precise = currentMode;
    if (mode == 2) s.preciseRetry = 0;
    arSettingsSet(&s);
}

// One marker in a frame: which picture (index in its set, -1 a stranger) and where.
struct Target {
    int pattern = -1;
    int picture = -1;  // a stranger's picture
    arSynthTruth truth;
};

// What a method reported: corners in ideal (ours) or observed (peers) pixels.
struct Detection {
    double corners[4][2];
    int id = -1;        // set index or peer id; -1 unidentified
    int direction = 0;  // ours: the reported direction
    bool ours = true;
    // Peers fill in the last column alone, the translation, which is the part translationError
    // reads. The values mean something only when posed is true.
    double T[3][4];
    bool posed = false;
};

double dist(const double a[2], const double b[2]) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// Checks that the point lies on the same side of all four edges, by the sign of a cross product,
// so the corners may run either way round. In the square (0,0), (10,0), (10,10), (0,10), the point
// (5,5) gives 50 at the first two edges, while (15,5) gives 50 and then -50 and is rejected. The
// quadrilateral has to be convex.
bool insideQuad(const double p[2], const double q[4][2])
{
    int sign = 0;
    for (int k = 0; k < 4; k++) {
        const double *a = q[k], *b = q[(k + 1) % 4];
        const int s = (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]) > 0 ? 1 : -1;
        if (sign == 0)
            sign = s;
        else if (s != sign)
            return false;
    }
    return true;
}

// The truth corners in the detection's space.
const double (*truthCorners(const Target& t, bool ours))[2]
{
    // Our corners have the lens distortion removed and the peers' do not. Comparing across the two
    // spaces would add the lens's displacement to the error.
    return ours ? t.truth.ideal : t.truth.observed;
}

// Decides whether a detection belongs to a marker by comparing the means of the corners, so their
// order does not matter. The mean must lie inside the true square and within a quarter of its
// diagonal: for a square 80 px wide the diagonal is 113 px and the limit about 28 px.
bool at(const Detection& d, const Target& t)
{
    const double(*q)[2] = truthCorners(t, d.ours);
    double c[2] = {0, 0}, tc[2] = {0, 0};
    for (int k = 0; k < 4; k++)
        c[0] += d.corners[k][0] / 4, c[1] += d.corners[k][1] / 4, tc[0] += q[k][0] / 4,
            tc[1] += q[k][1] / 4;
    return insideQuad(c, q) && dist(c, tc) < 0.25 * dist(q[0], q[2]);
}

// Mean corner error after the best pairing of corners (any start, either turn).
double cornerError(const Detection& d, const Target& t, int* shift = nullptr,
                   bool* reversed = nullptr)
{
    const double(*q)[2] = truthCorners(t, d.ours);
    double best = 1e18;
    for (int rev = 0; rev < 2; rev++)
        for (int s = 0; s < 4; s++) {
            // Tries one of eight pairings: four starting corners, each in both directions. If the
            // detection lists the true corners starting one later, shift 3 without reversal brings
            // the sum to zero. Adding 4 before subtracting k keeps the index from going negative.
            double sum = 0;
            for (int k = 0; k < 4; k++)
                sum += dist(d.corners[rev ? (s + 4 - k) % 4 : (s + k) % 4], q[k]);
            if (sum < best) {
                // shift and reversed are updated together with the best sum, so peerPose can read
                // the corners back in the truth's order.
                best = sum;
                if (shift) *shift = s;
                if (reversed) *reversed = rev;
            }
        }
    return best / 4;
}

bool rightlyIdentified(const Detection& d, const Target& t)
{
    // The test for a negative id comes first because a stranger's pattern is -1 too; without it an
    // unidentified square on a stranger would count as right.
    if (d.id < 0 || d.id != t.pattern) return false;
    if (!d.ours) return true;  // a binary code read gives its turn with its id
    // Our id alone is not enough: with the wrong quarter turn the world would be drawn turned on
    // the marker.
    return arSynthTrueDirection(d.corners, &t.truth) == d.direction;
}

// Straight-line distance between the two translation columns, in the pose's millimetres. The
// caller has to check posed first.
double translationError(const Detection& d, const Target& t)
{
    return std::sqrt(std::pow(d.T[0][3] - t.truth.pose[0][3], 2) +
                     std::pow(d.T[1][3] - t.truth.pose[1][3], 2) +
                     std::pow(d.T[2][3] - t.truth.pose[2][3], 2));
}

// CPU time of this thread, microseconds.
double threadUs()
{
    // Time spent waiting or running other processes is not counted, so a busy machine disturbs the
    // figures less than wall time would. Only differences between two calls are used.
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

double lastOursUs = 0;  // detection and the pose of identified markers in the last runOurs
FILE* dumpFile = nullptr;  // --dump

void dump(const arMarker& m, const Detection& d)
{
    std::fprintf(dumpFile, "  id %d dir %d cf %.9f corners", m.patternId, m.direction,
                 m.confidence);
    for (int k = 0; k < 4; k++)
        std::fprintf(dumpFile, " %.6f %.6f", m.corners[k][0], m.corners[k][1]);
    if (d.posed) {
        std::fprintf(dumpFile, " T");
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 4; c++) std::fprintf(dumpFile, " %.9g", d.T[r][c]);
    }
    std::fprintf(dumpFile, "\n");
}

// Our tracker on a BGRx frame, without or with history; ids as set indices.
std::vector<Detection> trackOurs(const uint8_t* bgrx, const std::vector<int>& slots, bool history)
{
    arMarker* markers = nullptr;
    int count = 0;
    const int threshold = arSettingsDefault().threshold;
    const int r = history ? arMarkerDetect(bgrx, threshold, &markers, &count)
                          : arMarkerDetectPlain(bgrx, threshold, &markers, &count);
    std::vector<Detection> out;
    if (dumpFile) std::fprintf(dumpFile, "frame precise %d: %d\n", currentMode, r < 0 ? -1 : count);
    if (r < 0) return out;
    for (int i = 0; i < count; i++) {
        Detection d;
        std::copy(&markers[i].corners[0][0], &markers[i].corners[0][0] + 8, &d.corners[0][0]);
        d.direction = markers[i].direction;
        for (size_t k = 0; k < slots.size(); k++)
            if (markers[i].patternId == slots[k]) d.id = static_cast<int>(k);
        if (markers[i].patternId >= 0 && d.id < 0)
            d.id = 1000;  // a pattern of no set in use: cannot happen
        if (d.id >= 0) {
            const double centre[2] = {0, 0};
            d.posed = arPoseFromMarker(&markers[i], centre, kMarkerMm, d.T) >= 0;
        }
        if (dumpFile) dump(markers[i], d);
        out.push_back(d);
    }
    return out;
}

std::vector<Detection> runOurs(const cv::Mat& bgr, const std::vector<int>& slots, bool history)
{
    cv::Mat bgrx;
    cv::cvtColor(bgr, bgrx, cv::COLOR_BGR2BGRA);
    const double t0 = threadUs();
    std::vector<Detection> out = trackOurs(bgrx.data, slots, history);
    lastOursUs = threadUs() - t0;
    return out;
}

// The peers' pose: their corners undistorted by our lens model, then a
// square-marker PnP, corners paired with the model as the truth pairs them.
void peerPose(Detection& d, const Target& t, const arCameraParam& camera)
{
    int shift = 0;
    bool reversed = false;
    // Called for the pairing alone; its error value is dropped. A peer may start at another corner
    // or run the other way, and a PnP on mismatched corners would give a wrong pose.
    cornerError(d, t, &shift, &reversed);
    std::vector<cv::Point2d> image;
    for (int k = 0; k < 4; k++) {
        const double* c = d.corners[reversed ? (shift + 4 - k) % 4 : (shift + k) % 4];
        double ix, iy;
        // The corners are undistorted here because solvePnP is given no distortion. Doing both, or
        // neither, would shift the result.
        arCameraObservedToIdeal(camera.distortion, c[0], c[1], &ix, &iy);
        image.emplace_back(ix, iy);
    }
    // The square is centred on the origin, with its corners in the order the square solver
    // requires: top left, top right, bottom right, bottom left with y upwards. The truth's corners
    // must follow the same order, since the pairing above refers to them.
    const double h = kMarkerMm / 2;
    const std::vector<cv::Point3d> model = {{-h, h, 0}, {h, h, 0}, {h, -h, 0}, {-h, -h, 0}};
    const cv::Matx33d K(camera.matrix[0][0], camera.matrix[0][1], camera.matrix[0][2], 0,
                        camera.matrix[1][1], camera.matrix[1][2], 0, 0, 1);
    cv::Vec3d rvec, tvec;
    if (!cv::solvePnP(model, image, K, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_IPPE_SQUARE))
        return;
    // On failure the function has already returned with posed false, and score leaves the marker
    // out of the translation figures. The rotation is not compared, so it is dropped.
    for (int i = 0; i < 3; i++) d.T[i][3] = tvec[i];
    d.posed = true;
}

// Owns the peer detectors for the whole run. Every method can be asked about any peer: for one
// whose library was not built in, the lists and images come back empty, so callers use available()
// to skip it. Copying is disabled because the destructor releases raw handles, and a second owner
// would release them again.
class Peers {
public:
    Peers()
    {
#ifdef QUORVIX_HAVE_ARUCO
        dictionary_ = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50);
        parameters_ = cv::aruco::DetectorParameters::create();
        parameters_->cornerRefinementMethod = cv::aruco::CORNER_REFINE_SUBPIX;
#endif
#ifdef QUORVIX_HAVE_APRILTAG
        family_ = tag36h11_create();
        detector_ = apriltag_detector_create();
        apriltag_detector_add_family(detector_, family_);
        detector_->nthreads = 1;
#endif
    }
    ~Peers()
    {
#ifdef QUORVIX_HAVE_APRILTAG
        // The detector goes first, because destroying it still touches the families added to it.
        apriltag_detector_destroy(detector_);
        tag36h11_destroy(family_);
#endif
    }
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

    // The peer's own marker images for ids 0..4, printed like ours.
    std::vector<Sheet> sheets(int method) const
    {
        std::vector<Sheet> out;
#ifdef QUORVIX_HAVE_ARUCO
        if (method == kAruco)
            for (int id = 0; id < kPeerIds; id++)
                out.push_back(imageSheet(peer::arucoImage(id, 240), 1.0));
#endif
#ifdef QUORVIX_HAVE_APRILTAG
        // The second argument is the black square's share of the image width. An ArUco image is
        // black to its edge, so its share is 1; a tag image is 8 black cells in 10, so its share
        // is 0.8.
        if (method == kAprilTag)
            for (int id = 0; id < kPeerIds; id++)
                out.push_back(
                    imageSheet(peer::tagImage(id), peer::kTagBlackCells / peer::kTagCells, 2.0));
#endif
        (void)method;
        return out;
    }
    // The black square of the peer's marker id alone, without white around it (for boards).
    cv::Mat black(int method, int id) const
    {
        cv::Mat image;
#ifdef QUORVIX_HAVE_ARUCO
        if (method == kAruco) image = peer::arucoImage(id, 240);
#endif
#ifdef QUORVIX_HAVE_APRILTAG
        if (method == kAprilTag) {
            const cv::Mat tag = peer::tagImage(id);
            // Cuts away the outer white cell, leaving 8 by 8 of the tag's 10 by 10 cells, and
            // enlarges them to 30 px each. Nearest-neighbour scaling keeps the cell edges sharp,
            // so the corners stay well defined.
            cv::resize(tag(cv::Rect(1, 1, tag.cols - 2, tag.rows - 2)), image, cv::Size(240, 240),
                       0, 0, cv::INTER_NEAREST);
        }
#endif
        (void)method, (void)id;
        cv::Mat bgr;
        // The guard matters because colour conversion throws on an empty image, which is what an
        // unknown or unavailable method leaves here.
        if (!image.empty()) cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    }

    std::vector<Detection> run(int method, const cv::Mat& bgr) const
    {
        std::vector<Detection> out;
        cv::Mat grey;
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
#ifdef QUORVIX_HAVE_ARUCO
        if (method == kAruco) {
            std::vector<std::vector<cv::Point2f>> corners;
            std::vector<int> ids;
            cv::aruco::detectMarkers(grey, dictionary_, corners, ids, parameters_);
            for (size_t i = 0; i < ids.size(); i++) {
                Detection d;
                d.ours = false;
                // The peer's own marker number serves as the id. It can be compared with a set
                // index because the sheets for ids 0 to 4 stand at the same positions.
                d.id = ids[i];
                for (int k = 0; k < 4; k++)
                    d.corners[k][0] = corners[i][k].x, d.corners[k][1] = corners[i][k].y;
                out.push_back(d);
            }
        }
#endif
#ifdef QUORVIX_HAVE_APRILTAG
        if (method == kAprilTag) {
            // Wraps the pixels of grey without copying them, so grey must stay alive until
            // detection has finished.
            image_u8_t image = {grey.cols, grey.rows, static_cast<int32_t>(grey.step), grey.data};
            zarray_t* found = apriltag_detector_detect(detector_, &image);
            for (int i = 0; i < zarray_size(found); i++) {
                apriltag_detection_t* t;
                // The array holds pointers, so this fetches the address of a detection and not a
                // copy. Everything needed is copied out before the array and its detections are
                // destroyed below.
                zarray_get(found, i, &t);
                Detection d;
                d.ours = false;
                d.id = t->id;
                // Its corners name pixel edges, ours pixel centres.
                for (int k = 0; k < 4; k++)
                    d.corners[k][0] = t->p[k][0] - 0.5, d.corners[k][1] = t->p[k][1] - 0.5;
                out.push_back(d);
            }
            apriltag_detections_destroy(found);
        }
#endif
        (void)method, (void)grey;
        return out;
    }

private:
#ifdef QUORVIX_HAVE_APRILTAG
    apriltag_family_t* family_ = nullptr;
    apriltag_detector_t* detector_ = nullptr;
#endif
#ifdef QUORVIX_HAVE_ARUCO
    cv::Ptr<cv::aruco::Dictionary> dictionary_;
    cv::Ptr<cv::aruco::DetectorParameters> parameters_;
#endif
};

// ---- counting ----

struct Tally {
    // markers counts targets that carry a pattern, not strangers. Each is credited with at most
    // one detection, so identified cannot exceed found, nor found exceed markers.
    long markers = 0, found = 0, identified = 0, falseIds = 0;
    // Pixel errors of found markers, and translation errors of those identified with a pose. Both
    // are filled only when score is asked to keep accuracy.
    std::vector<double> corner, mm;
};

// Takes a copy because it sorts. An even count averages the middle two, so 1, 2, 10, 20 gives 6.
// An empty list gives NaN, which num prints as a dash.
double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// As with median, NaN marks an empty list, so that no data does not look like a zero error.
double mean(const std::vector<double>& v)
{
    if (v.empty()) return NAN;
    double s = 0;
    for (double x : v) s += x;
    return s / v.size();
}

// Scores one frame's detections against its targets. A detection with an id
// that is not the right id and turn of the marker at its place, or at no
// marker's place, is a false identification; on strangers it counts in
// `strangers` instead.
void score(const std::vector<Detection>& found, const std::vector<Target>& targets,
           bool keepAccuracy, Tally& tally, long* strangers = nullptr)
{
    std::vector<bool> used(found.size(), false);
    for (const Target& t : targets) {
        if (t.pattern < 0) continue;
        tally.markers++;
        // Of two squares at one marker's place (one unidentified), the one
        // whose corners lie closest is the marker.
        size_t nearest = found.size();
        for (size_t i = 0; i < found.size(); i++)
            if (!used[i] && at(found[i], t) &&
                (nearest == found.size() ||
                 cornerError(found[i], t) < cornerError(found[nearest], t)))
                nearest = i;
        if (nearest == found.size()) continue;
        const Detection& d = found[nearest];
        used[nearest] = true;
        tally.found++;
        if (keepAccuracy) tally.corner.push_back(cornerError(d, t));
        if (rightlyIdentified(d, t)) {
            tally.identified++;
            if (keepAccuracy && d.posed) tally.mm.push_back(translationError(d, t));
        } else if (d.id >= 0) {
            tally.falseIds++;
        }
    }
    for (size_t i = 0; i < found.size(); i++) {
        if (used[i] || found[i].id < 0) continue;
        bool onStranger = false;
        for (const Target& t : targets)
            onStranger = onStranger || (t.pattern < 0 && at(found[i], t));
        if (onStranger && strangers)
            (*strangers)++;
        else
            tally.falseIds++;
    }
}

// ---- scenes ----

struct Scene {
    bool hard = false;
    Effects effects;
    // Feeds the sensor noise. Together with backgroundSeed and the poses it makes the frame
    // repeatable, so the peers see the same scene as our tracker with only the printed markers
    // exchanged.
    uint32_t seed = 0;
    unsigned backgroundSeed = 0;
    // Entry i of patterns and of poses describe the same marker. makeScene fills the poses, and
    // the caller must then add one pattern for each. The pictures list is read only where the
    // pattern is negative.
    std::vector<int> patterns;  // set index per marker, -1 for a stranger
    std::vector<int> pictures;  // stranger picture per marker
    std::vector<std::array<std::array<double, 4>, 3>> poses;
};

bool wholeInView(const arSynthTruth& t, double edge)
{
    // A marker seen from behind or not wholly inside the image is refused before its corners are
    // looked at.
    if (!t.inside || !t.frontFacing) return false;
    // Uses the distorted positions, as those are where the corners fall in the image. With an edge
    // of 8, x may run from 8 to 631 and y from 8 to 471.
    for (int k = 0; k < 4; k++)
        if (t.observed[k][0] < edge || t.observed[k][0] > kWidth - 1 - edge ||
            t.observed[k][1] < edge || t.observed[k][1] > kHeight - 1 - edge)
            return false;
    return true;
}

// Marker papers apart from each other (boxes of the black squares, widened by a third).
bool apart(const arSynthTruth& a, const arSynthTruth& b)
{
    double box[2][4];
    const arSynthTruth* t[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        // Each box starts as a single point at the first corner and grows over the other three,
        // giving left, right, top and bottom.
        box[i][0] = box[i][1] = t[i]->ideal[0][0];
        box[i][2] = box[i][3] = t[i]->ideal[0][1];
        for (int k = 1; k < 4; k++) {
            box[i][0] = std::min(box[i][0], t[i]->ideal[k][0]),
            box[i][1] = std::max(box[i][1], t[i]->ideal[k][0]);
            box[i][2] = std::min(box[i][2], t[i]->ideal[k][1]),
            box[i][3] = std::max(box[i][3], t[i]->ideal[k][1]);
        }
    }
    // The gap scales with the wider of the two boxes: a box 100 px wide asks for more than 35 px.
    // Clearance along one axis is enough, since boxes that are separate in x or in y cannot
    // overlap.
    const double gap = 0.35 * std::max(box[0][1] - box[0][0], box[1][1] - box[1][0]);
    return box[0][1] + gap < box[1][0] || box[1][1] + gap < box[0][0] ||
           box[0][3] + gap < box[1][2] || box[1][3] + gap < box[0][2];
}

// Everything comes from the caller's generator in a fixed order, and some branches draw more
// numbers than others. Adding, removing or reordering a draw therefore changes every later scene
// of the same seed and makes results incomparable with earlier runs.
Effects makeEffects(bool hard, std::mt19937& r)
{
    Effects e;
    e.gradientAngle = uniform(r, 0, 2 * kPi);
    e.motionAngle = uniform(r, 0, kPi);
    e.shadowAngle = uniform(r, 0, 2 * kPi);
    // A position somewhere in the middle of the image, which makeScene replaces when the frame has
    // a shadow and a marker to put it on.
    e.shadowX = uniform(r, 0.3, 0.7) * kWidth;
    e.shadowY = uniform(r, 0.3, 0.7) * kHeight;
    if (hard) {
        // About one hard frame in three is over-exposed and the rest are dark, so a hard frame
        // never gets normal exposure.
        e.gain = r() % 3 == 0 ? uniform(r, 1.3, 1.7) : uniform(r, 0.45, 0.75);
        e.gradient = uniform(r, 0.3, 0.6);
        e.vignette = uniform(r, 0.3, 0.5);
        e.shadow = r() % 2 ? uniform(r, 0.3, 0.6) : 0;
        e.shadowSoft = uniform(r, 2, 8);
        e.blur = uniform(r, 0.7, 1.3);
        e.motion = uniform(r, 1, 2);
        e.noise = uniform(r, 4, 9);
        e.jpeg = static_cast<int>(uniform(r, 50, 75));
    } else {
        e.gain = uniform(r, 0.9, 1.1);
        e.gradient = uniform(r, 0, 0.1);
        e.vignette = uniform(r, 0.1, 0.2);
        e.shadow = r() % 4 == 0 ? uniform(r, 0.1, 0.2) : 0;
        e.shadowSoft = uniform(r, 4, 12);
        e.blur = uniform(r, 0.4, 0.6);
        e.motion = uniform(r, 0, 1);
        e.noise = uniform(r, 1, 3);
        e.jpeg = static_cast<int>(uniform(r, 80, 90));
    }
    return e;
}

// 1-3 markers (or `markers` when given) in view and apart, with a shadow edge through one of them.
Scene makeScene(const Camera& camera, bool hard, std::mt19937& r, int markers = 0)
{
    Scene s;
    s.hard = hard;
    s.effects = makeEffects(hard, r);
    s.seed = static_cast<uint32_t>(r());
    s.backgroundSeed = static_cast<unsigned>(r());
    // A given count takes no number from the generator. A drawn one gives 1, 2 or 3.
    const int wanted = markers > 0 ? markers : 1 + static_cast<int>(r() % 3);
    const arCameraParam& cam = camera.param();
    std::vector<arSynthTruth> placed;
    // Placement is by trial: a pose that leaves the view or comes too near another marker is
    // thrown away. After 400 tries the scene keeps what it has, possibly fewer markers than wanted
    // or none, so callers must go by poses.size().
    for (int attempt = 0; attempt < 400 && static_cast<int>(placed.size()) < wanted; attempt++) {
        const double px = hard ? uniform(r, 40, 80) : uniform(r, 60, 140);
        // Picks the size in pixels and solves the pinhole relation for the distance. With a focal
        // length of 700 and a marker of 80 mm, for instance, 70 px needs a distance of 800 mm.
        // Tilt then makes the marker look narrower.
        const double z = cam.matrix[0][0] * kMarkerMm / px;
        const double u = uniform(r, 0.12, 0.88) * kWidth, v = uniform(r, 0.12, 0.88) * kHeight;
        // Projects the chosen image point back to that distance, so the marker's centre lands at
        // (u, v) before lens distortion.
        const double t[3] = {(u - cam.matrix[0][2]) / cam.matrix[0][0] * z,
                             (v - cam.matrix[1][2]) / cam.matrix[1][1] * z, z};
        double pose[3][4];
        makePose(uniform(r, 0, hard ? 60 : 30) * kDeg, uniform(r, 0, 2 * kPi),
                 uniform(r, 0, 2 * kPi), t, pose);
        const arSynthTruth truth = camera.truth(pose);
        bool ok = wholeInView(truth, 8);
        for (const arSynthTruth& other : placed) ok = ok && apart(truth, other);
        if (!ok) continue;
        placed.push_back(truth);
        std::array<std::array<double, 4>, 3> p;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 4; j++) p[i][j] = pose[i][j];
        s.poses.push_back(p);
    }
    // Only frames that drew a shadow are changed. The shift of up to 10 px each way keeps the edge
    // near the centre without always cutting it exactly.
    if (!placed.empty() && s.effects.shadow > 0) {
        // The shadow's edge crosses the first marker.
        double c[2] = {0, 0};
        for (int k = 0; k < 4; k++)
            c[0] += placed[0].ideal[k][0] / 4, c[1] += placed[0].ideal[k][1] / 4;
        s.effects.shadowX = c[0] + uniform(r, -10, 10);
        s.effects.shadowY = c[1] + uniform(r, -10, 10);
    }
    return s;
}

void poseOf(const Scene& s, size_t i, double pose[3][4])
{
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 4; b++) pose[a][b] = s.poses[i][a][b];
}

// The frame of a scene with the given sheets: marker i shows sheets[patterns[i]]
// (or strangerSheets[pictures[i]] for a stranger).
cv::Mat renderScene(const Camera& camera, const Scene& s, const std::vector<cv::Mat>& photos,
                    const std::vector<Sheet>& sheets, const std::vector<Sheet>* strangerSheets,
                    std::vector<Target>* targets)
{
    // A generator of its own, started from the scene's seed, makes the background identical at
    // each rendering and leaves the caller's random sequence untouched.
    std::mt19937 r(s.backgroundSeed);
    cv::Mat ideal = makeBackground(photos, r);
    std::vector<Placed> placed;
    if (targets) targets->clear();
    for (size_t i = 0; i < s.poses.size(); i++) {
        Placed p;
        poseOf(s, i, p.pose);
        const int pattern = s.patterns[i];
        // Only a pointer is kept, so the sheets must outlive the drawing. A scene with a negative
        // pattern needs strangerSheets, which may be null otherwise.
        p.sheet = pattern >= 0 ? &sheets[pattern] : &(*strangerSheets)[s.pictures[i]];
        placed.push_back(p);
        if (targets) {
            Target t;
            t.pattern = pattern;
            t.picture = pattern >= 0 ? -1 : s.pictures[i];
            t.truth = camera.truth(p.pose);
            targets->push_back(t);
        }
    }
    // One list of markers means a single sub-exposure, so nothing moves while the shutter is open.
    // Motion blur in these frames comes from the effects.
    camera.drawIdeal(ideal, {placed});
    return camera.expose(ideal, s.effects, s.seed);
}

// ---- pattern files ----

class PatternFiles {
public:
    // Creates a private directory, so that two runs at once cannot overwrite each other's
    // patterns. mkdtemp writes the final name into its argument, which is why that is an array. On
    // failure dir_ stays empty and load returns no slots.
    PatternFiles()
    {
        char dir[] = "/tmp/heldout-eval-XXXXXX";
        if (mkdtemp(dir)) dir_ = dir;
    }
    ~PatternFiles()
    {
        // The files go first because rmdir refuses a directory that is not empty.
        for (const std::string& f : files_) std::remove(f.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    PatternFiles(const PatternFiles&) = delete;
    PatternFiles& operator=(const PatternFiles&) = delete;

    // Loads each picture's pattern as ar-marker makes it; the slots, or empty on failure.
    std::vector<int> load(const PatternSet& set)
    {
        // The slot at position i belongs to picture i of the set. runOurs relies on this order to
        // turn slots into ids.
        std::vector<int> slots;
        for (size_t i = 0; i < set.pictures.size() && !dir_.empty(); i++) {
            cv::Mat rgb;
            // The pictures are stored as BGR and the next call expects RGB. Without the swap the
            // pattern would have red and blue exchanged and match the printed marker poorly.
            cv::cvtColor(set.pictures[i].bgr, rgb, cv::COLOR_BGR2RGB);
            arSynthPicture* picture = arSynthPictureFromRgb(rgb.data, rgb.cols, rgb.rows);
            uint8_t pattern[4][768];
            arMarkerPatternFromPicture(picture, pattern);
            arSynthPictureFree(picture);
            const std::string path = dir_ + "/" + set.name + std::to_string(i) + ".patt";
            // Noted before the file is written, so that one left half written by a failed save is
            // removed as well.
            files_.push_back(path);
            const int slot =
                arMarkerPatternSave(path.c_str(), pattern) == 0 ? arPatternLoad(path.c_str()) : -1;
            // One bad pattern fails the whole set, since shorter lists would shift the ids. main
            // then ends the run.
            if (slot < 0) return {};
            slots.push_back(slot);
        }
        return slots;
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

// Switches a whole set in the tracker's global table. main keeps at most one set on, so a marker
// cannot be taken for a picture of another set.
void activate(const std::vector<int>& slots, bool on)
{
    for (int s : slots) on ? arPatternActivate(s) : arPatternDeactivate(s);
}

// ---- reports ----

struct SetReport {
    std::string name, what;
    // The first index is the method, the second 0 for mild and 1 for hard.
    Tally tally[kMethods][2];  // mild, hard
    long strangers = 0, strangerIds[kMethods] = {};
    // The first figure counts markers drawn, summed over the available peers. The second counts
    // detections that got one of our ids, separately for each mode, so each belongs over the same
    // total.
    long binary = 0, binaryIds[2] = {};       // peers' markers, given our ids (described, precise)
    std::vector<std::string> strangersNamed;  // what the precise mode took strangers for
    std::vector<double> mildUs[2];    // whole tracking of a mild frame, described and precise
    std::vector<std::string> misses;  // --misses: markers the precise mode did not identify
};

// One line on a marker the precise mode missed: what it was and under which light.
std::string describeMiss(const Target& t, const std::vector<Detection>& found, const Scene& s,
                         const PatternSet& set)
{
    const Detection* here = nullptr;
    // When several detections lie on the marker, the last one decides the wording.
    for (const Detection& d : found)
        if (at(d, t)) here = &d;
    double side = 0;
    // The longest side stands for the size, since tilt shortens the others.
    for (int k = 0; k < 4; k++)
        side = std::max(side, dist(t.truth.ideal[k], t.truth.ideal[(k + 1) % 4]));
    // This element of the rotation is the cosine of the angle between the marker's normal and the
    // viewing axis. Its sign depends on which way the normal points, so it is dropped: 0.5 or -0.5
    // both give 60 degrees. The cap at 1 protects acos from a value that rounding pushed just
    // above it, which would give NaN.
    const double tilt = std::acos(std::min(1.0, std::fabs(t.truth.pose[2][2]))) / kDeg;
    const Effects& e = s.effects;
    char b[320];
    std::snprintf(
        b, sizeof b,
        "%s %s: %s; %.0f px, tilt %.0f deg, exposure %.2f, gradient %.2f, shadow %.2f, blur %.1f + motion "
        "%.1f px, noise %.1f, JPEG %d",
        s.hard ? "hard" : "mild", set.pictures[t.pattern].name.c_str(),
        here == nullptr ? "not found"
        : here->id < 0  ? "found, no id"
                        : "found, wrong id or turn",
        side, tilt, e.gain, e.gradient, e.shadow, e.blur, e.motion, e.noise, e.jpeg);
    return b;
}

std::string rate(long n, long of)
{
    char b[64];
    // Avoids a division by zero when nothing was counted. Otherwise 57 of 60 becomes "95.0 %
    // (57/60)".
    if (of == 0) return "-";
    std::snprintf(b, sizeof b, "%.1f %% (%ld/%ld)", 100.0 * n / of, n, of);
    return b;
}

// The format must contain exactly one conversion for a double. NaN becomes a dash, which is how
// empty means and medians appear in the tables.
std::string num(double v, const char* format)
{
    if (std::isnan(v)) return "-";
    char b[32];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

void printSet(const SetReport& r)
{
    std::printf("\n#### Set \"%s\": %s\n\n", r.name.c_str(), r.what.c_str());
    std::printf(
        "| method | mild found | mild identified | hard found | hard identified | false ids | "
        "corner error mean, mild (px) | translation median, mild (mm) | strangers identified | "
        "binary markers given our id |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (int m = 0; m < kMethods; m++) {
        if (!available(m)) continue;
        const Tally &mild = r.tally[m][0], &hard = r.tally[m][1];
        // The temporary strings in these arguments live until printf returns, so their c_str()
        // pointers stay valid. The last column applies to our two modes only, and peers get a
        // dash.
        std::printf(
            "| %s | %s | %s | %s | %s | %ld | %s | %s | %ld of %ld | %s |\n", kMethodNames[m],
            rate(mild.found, mild.markers).c_str(), rate(mild.identified, mild.markers).c_str(),
            rate(hard.found, hard.markers).c_str(), rate(hard.identified, hard.markers).c_str(),
            mild.falseIds + hard.falseIds, num(mean(mild.corner), "%.3f").c_str(),
            num(median(mild.mm), "%.2f").c_str(), r.strangerIds[m], r.strangers,
            m < 2 ? (std::to_string(r.binaryIds[m]) + " of " + std::to_string(r.binary)).c_str()
                  : "-");
    }
    std::printf(
        "\nWhole tracking (detection and pose) of a mild frame, median CPU time: described %.0f us, "
        "precise %.0f us (%.2fx).\n",
        median(r.mildUs[0]), median(r.mildUs[1]), median(r.mildUs[1]) / median(r.mildUs[0]));
    if (!r.misses.empty()) {
        std::printf("\nMarkers the precise mode did not identify:\n");
        for (const std::string& m : r.misses) std::printf("  %s\n", m.c_str());
    }
    if (!r.strangersNamed.empty()) {
        std::printf("\nStrangers the precise mode identified:");
        for (size_t i = 0; i < r.strangersNamed.size(); i++)
            std::printf("%s %s", i ? ";" : "", r.strangersNamed[i].c_str());
        std::printf("\n");
    }
}

struct Options {
    std::string set;  // empty: every reported set
    int frames = 40, strangers = 240;
    unsigned seed = 1;
    bool quick = false, misses = false, cost = false;
    int repeat = 0;  // --cost: timed passes beyond the first
    std::string dump;
};

// ---- sequences ----

struct SeqFrame {
    // The outer list runs over moments while the shutter is open, the inner one over the markers
    // at that moment. The targets hold the pose at mid-exposure, about where a blurred marker
    // appears to be.
    std::vector<std::vector<Placed>> exposure;
    std::vector<Target> targets;
    Effects effects;
    std::string tag;  // frames of interest ("fast", "dark", "fingertip", ...)
};

struct SeqResult {
    // In the pairs, index 0 is the described mode and 1 the precise one. visible is a single
    // number, since both modes are shown the same images.
    long visible = 0, drawn[2] = {}, passed[2] = {}, ghost[2] = {};
    std::map<std::string, std::array<long, 3>>
        tagged;  // tag -> visible, drawn described, drawn precise
};

// Forgets the history: a few frames with no marker age every entry out.
void clearHistory(const std::vector<int>& slots)
{
    cv::Mat grey(kHeight, kWidth, CV_8UC3, cv::Scalar(128, 128, 128));
    // Blank frames are the way this code resets the history, and they go through the history call
    // to have any effect. Six has to stay above the number of misses after which the detector
    // drops an entry.
    for (int i = 0; i < 6; i++) runOurs(grey, slots, true);
}

SeqResult runSequence(const Camera& camera, const std::vector<SeqFrame>& frames,
                      const std::vector<cv::Mat>& photos, unsigned seed,
                      const std::vector<int>& slots)
{
    std::mt19937 r(seed);
    const cv::Mat background = makeBackground(photos, r);
    std::vector<cv::Mat> images;
    // All images are made before any detection, so both modes get identical pixels. The background
    // stays the same through the sequence, while each frame gets its own noise seed.
    for (size_t f = 0; f < frames.size(); f++) {
        cv::Mat ideal = background.clone();
        camera.drawIdeal(ideal, frames[f].exposure);
        images.push_back(
            camera.expose(ideal, frames[f].effects, seed * 977u + static_cast<unsigned>(f)));
    }
    SeqResult out;
    for (int mode = 0; mode < 2; mode++) {
        setMode(mode);
        // Without this the second mode would start with what the first had learnt from the same
        // images, and each sequence with the end of the previous one.
        clearHistory(slots);
        for (size_t f = 0; f < frames.size(); f++) {
            const std::vector<Detection> found = runOurs(images[f], slots, true);
            std::vector<bool> credited(found.size(), false);
            for (const Target& t : frames[f].targets) {
                // A stranger is never visible in this sense, nor is a marker with a corner less
                // than 2 px from the border. Ids given to them are still examined below.
                const bool visible = t.pattern >= 0 && wholeInView(t.truth, 2);
                bool drawn = false;
                for (size_t i = 0; i < found.size(); i++) {
                    if (!at(found[i], t) || found[i].id < 0) continue;
                    // Set even when the id is wrong, so that a wrong id on a marker counts as
                    // passed and not a second time as a ghost.
                    credited[i] = true;
                    if (rightlyIdentified(found[i], t))
                        drawn = true;
                    else
                        out.passed[mode]++;
                }
                // Comes after the loop on purpose: an id passed to a stranger has to be counted
                // before the target is left out of the visible frames.
                if (!visible) continue;
                if (mode == 0) out.visible++;
                out.drawn[mode] += drawn;
                if (!frames[f].tag.empty()) {
                    auto& row = out.tagged[frames[f].tag];
                    // Counted in the first mode only, like visible, or each tagged frame would
                    // count twice.
                    if (mode == 0) row[0]++;
                    row[1 + mode] += drawn;
                }
            }
            // Whatever has an id but lay on none of the targets is an identity drawn where there
            // is no marker.
            for (size_t i = 0; i < found.size(); i++)
                out.ghost[mode] += found[i].id >= 0 && !credited[i];
        }
    }
    setMode(0);
    return out;
}

// Poses along a path: t in seconds -> pose. Exposure of half the frame time,
// sampled often enough that the blur is smooth.
template <typename Path>
std::vector<Placed> exposureAt(const Camera& camera, const Sheet* sheet, Path path, double t,
                               std::vector<std::vector<Placed>>& subs)
{
    // In seconds: half of a 30 fps frame, centred on t.
    const double open = 1.0 / 60;
    double a[3][4], b[3][4];
    path(t - open / 2, a);
    path(t + open / 2, b);
    const arSynthTruth ta = camera.truth(a), tb = camera.truth(b);
    // The largest corner shift between the opening and closing of the shutter, measured in the
    // image and so including turning as well as travel.
    double move = 0;
    for (int k = 0; k < 4; k++)
        move = std::max(
            move, std::hypot(ta.ideal[k][0] - tb.ideal[k][0], ta.ideal[k][1] - tb.ideal[k][1]));
    // About one step for each pixel of movement: 12.3 px gives 13 steps, and a still marker 1. The
    // cap of 24 bounds the rendering work.
    const int steps = std::clamp(static_cast<int>(std::ceil(move / 1.0)), 1, 24);
    if (static_cast<int>(subs.size()) < steps) subs.resize(steps);
    for (int k = 0; k < steps; k++) {
        Placed p;
        p.sheet = sheet;
        // Samples the middle of each slice of the exposure. With two steps they lie a quarter of
        // the open time before and after t, so the blur is balanced around the pose used as truth.
        path(t + open * ((k + 0.5) / steps - 0.5), p.pose);
        subs[k].push_back(p);
    }
    std::vector<Placed> mid(1);
    mid[0].sheet = sheet;
    path(t, mid[0].pose);
    return mid;
}

// Several markers in one exposure: the sub-exposures of each are merged by index.
struct FrameBuilder {
    // Build one per frame, call add for each marker and then done. The camera is held by reference
    // and must outlive the builder.
    const Camera& camera;
    SeqFrame frame;
    std::vector<std::vector<Placed>> subs;
    template <typename Path>
    void add(const Sheet* sheet, int pattern, Path path, double t)
    {
        std::vector<std::vector<Placed>> mine;
        const std::vector<Placed> mid = exposureAt(camera, sheet, path, t, mine);
        // Spread each marker's sub-poses over the longest list.
        const size_t n = std::max(subs.size(), mine.size());
        // Markers can need different numbers of steps, so the shorter list is stretched: with four
        // moments and a marker of two, the indices are 0, 0, 1, 1. Each moment then shows every
        // marker once, and a slow marker is not missing from part of the exposure.
        std::vector<std::vector<Placed>> merged(n);
        for (size_t k = 0; k < n; k++) {
            if (!subs.empty()) merged[k] = subs[k * subs.size() / n];
            merged[k].push_back(mine[k * mine.size() / n][0]);
        }
        subs = merged;
        Target target;
        target.pattern = pattern;
        target.truth = camera.truth(mid[0].pose);
        frame.targets.push_back(target);
    }
    SeqFrame done()
    {
        // The sub-exposures are put into the frame only here, so a frame taken without this call
        // would have no markers.
        frame.exposure = subs;
        return frame;
    }
};

Effects steadyEffects(double noise = 2.5)
{
    Effects e;
    e.vignette = 0.15;
    e.gradient = 0.1;
    e.blur = 0.5;
    e.noise = noise;
    e.jpeg = 85;
    return e;
}

struct Sequence {
    std::string name;
    std::vector<SeqFrame> frames;
};

// The frames point to the sheets they show. The given sheets, the stranger and extraSheets must
// therefore stay alive, and the first two unmoved, until the returned sequences have been
// rendered.
std::vector<Sequence> makeSequences(const Camera& camera, const std::vector<Sheet>& sheets,
                                    const Sheet& stranger, const cv::Mat& fingerPicture,
                                    std::vector<std::unique_ptr<Sheet>>& extraSheets, bool quick)
{
    std::vector<Sequence> out;
    const double fps = 30;
    // Moving at up to 1 m/s at 60 cm.
    {
        Sequence s{"one marker moving at up to 1 m/s at 60 cm (exposure 1/60 s)", {}};
        const int n = quick ? 30 : 90;
        // For a sine path the top speed is amplitude times angular rate, so 1000 mm/s over 170 mm
        // gives about 5.9 rad/s and a full swing in just over a second.
        const double amp = 170, w = 1000.0 / amp;  // peak speed 1 m/s
        auto path = [=](double t, double pose[3][4]) {
            const double p[3] = {amp * std::sin(w * t), 50 * std::sin(2.1 * t), 600};
            makePose((20 + 10 * std::sin(1.3 * t)) * kDeg, 0.7, (30 + 20 * t) * kDeg, p, pose);
        };
        for (int f = 0; f < n; f++) {
            FrameBuilder b{camera, {}, {}};
            b.frame.effects = steadyEffects();
            b.add(&sheets[0], 0, path, f / fps);
            // The sideways speed at this frame, from the derivative of the sine. The slower
            // vertical movement is left out of the tag's threshold.
            const double speed = amp * w * std::fabs(std::cos(w * f / fps));
            if (speed > 600) b.frame.tag = "faster than 0.6 m/s";
            s.frames.push_back(b.done());
        }
        out.push_back(std::move(s));
    }
    // Exposure change: bright, a dark stretch with more noise, an overshoot, back.
    {
        Sequence s{"exposure change (gain 1 -> 0.3 -> 1.7 -> 1)", {}};
        // The stages scale with the length: 75 frames put the dark stretch at frames 20 to 47, and
        // the quick 40 frames at 10 to 24.
        const int n = quick ? 40 : 75, dark0 = n * 20 / 75, dark1 = n * 48 / 75;
        for (int f = 0; f < n; f++) {
            FrameBuilder b{camera, {}, {}};
            Effects e = steadyEffects();
            // Three frames fade to 0.77, 0.53 and 0.3, the dark stretch holds 0.3 with more noise,
            // and then six frames fall from 1.7 to about 1.12. Frames outside these ranges keep
            // the steady effects.
            if (f >= dark0 && f < dark0 + 3)
                e.gain = 1.0 - 0.7 * (f - dark0 + 1) / 3.0;
            else if (f >= dark0 + 3 && f < dark1)
                e.gain = 0.3, e.noise = 8;
            else if (f >= dark1 && f < dark1 + 6)
                e.gain = 1.7 - 0.7 * (f - dark1) / 6.0;
            b.frame.effects = e;
            // The tags go by gain and not by stage, so the last frame of the fade counts as dark,
            // and the last of the six bright ones, at 1.12, gets no tag.
            if (e.gain < 0.5)
                b.frame.tag = "dark (gain 0.3)";
            else if (e.gain > 1.2)
                b.frame.tag = "over-exposed";
            auto path = [](double t, double pose[3][4]) {
                const double p[3] = {60 * std::sin(0.8 * t) - 40, 20, 550};
                makePose(25 * kDeg, 1.1, (10 + 5 * t) * kDeg, p, pose);
            };
            // The remainder keeps the index valid for a set with fewer pictures; the sheet and the
            // pattern must use the same one.
            b.add(&sheets[1 % sheets.size()], static_cast<int>(1 % sheets.size()), path, f / fps);
            s.frames.push_back(b.done());
        }
        out.push_back(std::move(s));
    }
    // A fingertip over part of the inner picture for ten frames.
    {
        Sequence s{"fingertip over the inner picture for 10 frames", {}};
        // Centres the ten covered frames: 25 to 34 of 60, or 10 to 19 in a quick run. The clear
        // frames before them give the history something to hold on to.
        const int n = quick ? 30 : 60, on = n / 2 - 5;
        for (int f = 0; f < n; f++) {
            FrameBuilder b{camera, {}, {}};
            b.frame.effects = steadyEffects();
            const Sheet* sheet = &sheets[2 % sheets.size()];
            if (f >= on && f < on + 10) {
                cv::Mat picture = fingerPicture.clone();
                // Runs from 0 to 0.9, moving the fingertip left from 0.75 to 0.66 of the picture
                // and down from 0.7 to 0.745, so that each covered frame differs.
                const double k = (f - on) / 10.0;
                const cv::Point c(static_cast<int>(kPictureSide * (0.75 - 0.1 * k)),
                                  static_cast<int>(kPictureSide * (0.7 + 0.05 * k)));
                const cv::Size axes(static_cast<int>(kPictureSide * 0.2),
                                    static_cast<int>(kPictureSide * 0.3));
                cv::ellipse(picture, c, axes, 35, 0, 360, cv::Scalar(120, 145, 205), cv::FILLED,
                            cv::LINE_AA);
                cv::ellipse(picture, c + cv::Point(-8, -10), axes / 2, 35, 0, 360,
                            cv::Scalar(150, 175, 230), cv::FILLED, cv::LINE_AA);
                // Each covered frame needs its own sheet. Holding them by pointer keeps their
                // addresses fixed while the vector grows; stored directly, they would move and
                // leave earlier frames pointing at freed memory.
                extraSheets.push_back(std::make_unique<Sheet>(ourSheet(picture)));
                sheet = extraSheets.back().get();
                b.frame.tag = "fingertip";
            }
            auto path = [](double t, double pose[3][4]) {
                const double p[3] = {30 + 25 * std::sin(1.7 * t), -20 + 10 * std::sin(3.1 * t),
                                     500};
                makePose((15 + 3 * std::sin(2.0 * t)) * kDeg, 2.0, (200 + 4 * t) * kDeg, p, pose);
            };
            // The target keeps its pattern while covered, so a frame in which the tracker loses
            // the id counts as not drawn.
            b.add(sheet, static_cast<int>(2 % sheets.size()), path, f / fps);
            s.frames.push_back(b.done());
        }
        out.push_back(std::move(s));
    }
    // Two markers of one pattern, turned apart, crossing.
    {
        Sequence s{"two markers of one pattern crossing (0.25 m/s each)", {}};
        const int n = quick ? 30 : 60;
        for (int f = 0; f < n; f++) {
            FrameBuilder b{camera, {}, {}};
            b.frame.effects = steadyEffects();
            // Covers 500 mm between the first and the last frame: 60 frames give 500 / 59 * 30,
            // about 254 mm/s.
            const double span = 500.0 / (n - 1) * fps;  // mm/s
            auto a = [=](double t, double pose[3][4]) {
                const double p[3] = {-250 + span * t, -55, 650};
                makePose(10 * kDeg, 0.0, 0, p, pose);
            };
            auto c = [=](double t, double pose[3][4]) {
                // The mirrored path, 110 mm apart in y, so the markers pass without overlapping.
                // The quarter turn between them is what shows a mix-up: both have the same id, but
                // an identity carried over to the other marker has the wrong direction.
                const double p[3] = {250 - span * t, 55, 650};
                makePose(10 * kDeg, 0.0, 90 * kDeg, p, pose);
            };
            b.add(&sheets[0], 0, a, f / fps);
            b.add(&sheets[0], 0, c, f / fps);
            if (std::fabs(-250 + span * f / fps) < 60) b.frame.tag = "passing each other";
            s.frames.push_back(b.done());
        }
        out.push_back(std::move(s));
    }
    // A marker swapped for a stranger at its place, then for another pattern.
    {
        Sequence s{"marker swapped for a stranger, then another pattern, at one place", {}};
        const int third = quick ? 10 : 30;
        for (int f = 0; f < 3 * third; f++) {
            FrameBuilder b{camera, {}, {}};
            b.frame.effects = steadyEffects();
            const int part = f / third;
            const Sheet* sheet = part == 0   ? &sheets[0]
                                 : part == 1 ? &stranger
                                             : &sheets[3 % sheets.size()];
            const int pattern = part == 0   ? 0
                                : part == 1 ? -1
                                            : static_cast<int>(3 % sheets.size());
            // The path is the same in all three parts, so the tracker cannot tell the swap from
            // the place and has to notice the changed picture.
            auto path = [](double t, double pose[3][4]) {
                const double p[3] = {-20 + 3 * std::sin(5 * t), 10, 580};
                makePose(20 * kDeg, 0.5, 45 * kDeg, p, pose);
            };
            b.add(sheet, pattern, path, f / fps);
            // Frames showing the stranger are not visible ones in runSequence, so only those after
            // the second swap reach this tag's row. Errors on the stranger appear under passed.
            if (f % third < 4 && part > 0) b.frame.tag = "first 4 frames after a swap";
            s.frames.push_back(b.done());
        }
        out.push_back(std::move(s));
    }
    return out;
}

// ---- corners beside dark shapes ----

// Plain paper with a 10 mm margin, a chessboard beyond a 10 mm margin, and beyond a 5 mm margin.
constexpr int kLayouts = 3;
// Margin in millimetres and, below it, whether dark squares follow. Both arrays are indexed by
// layout.
const double kLayoutMargin[kLayouts] = {10, 10, 5};
const bool kLayoutDark[kLayouts] = {false, true, true};

struct BoardResult {
    Tally layout[kLayouts][kMethods];
};

BoardResult runBoards(const Camera& camera, const cv::Mat& picture, const std::vector<int>& slots,
                      const Peers& peers, const std::vector<cv::Mat>& photos, int count,
                      unsigned seed)
{
    BoardResult out;
    std::mt19937 r(seed);
    const cv::Mat ours = ourMarkerContent(picture, 480);
    Sheet sheets[kMethods][kLayouts];
    for (int m = 0; m < kMethods; m++) {
        if (!available(m)) continue;
        // Our two modes look at the same printed marker, so they share the content made above.
        const cv::Mat black = m < 2 ? ours : peers.black(m, 0);
        for (int l = 0; l < kLayouts; l++)
            sheets[m][l] = boardSheet(black, kLayoutMargin[l], kLayoutDark[l]);
    }
    const arCameraParam& cam = camera.param();
    for (int n = 0; n < count; n++) {
        double pose[3][4];
        arSynthTruth truth;
        int attempt = 0;
        // Draws poses until the marker lies wholly in view, with at most 100 tries. Sizes of 20 to
        // 45 px put it far from the camera.
        do {
            const double px = uniform(r, 20, 45), z = cam.matrix[0][0] * kMarkerMm / px;
            const double u = uniform(r, 0.2, 0.8) * kWidth, v = uniform(r, 0.2, 0.8) * kHeight;
            const double t[3] = {(u - cam.matrix[0][2]) / cam.matrix[0][0] * z,
                                 (v - cam.matrix[1][2]) / cam.matrix[1][1] * z, z};
            makePose(uniform(r, 0, 30) * kDeg, uniform(r, 0, 2 * kPi), uniform(r, 0, 2 * kPi), t,
                     pose);
            truth = camera.truth(pose);
        } while (!wholeInView(truth, 8) && ++attempt < 100);
        Effects e;
        e.blur = 0.5;
        e.noise = 2;
        e.jpeg = 90;
        e.vignette = 0.1;
        // Drawn once per pose, so every method and layout is shown the same background and noise.
        // Differences in corner error then come from the marker and what surrounds it.
        const uint32_t noiseSeed = static_cast<uint32_t>(r());
        const unsigned backgroundSeed = static_cast<unsigned>(r());
        for (int m = 0; m < kMethods; m++) {
            // The precise mode gets no turn of its own because the loop below runs it on the frame
            // rendered for the described one.
            if (!available(m) || m == kPrecise) continue;
            for (int l = 0; l < kLayouts; l++) {
                std::mt19937 br(backgroundSeed);
                cv::Mat ideal = makeBackground(photos, br);
                Placed p;
                p.sheet = &sheets[m][l];
                std::copy(&pose[0][0], &pose[0][0] + 12, &p.pose[0][0]);
                camera.drawIdeal(ideal, {{p}});
                const cv::Mat frame = camera.expose(ideal, e, noiseSeed);
                Target t;
                t.pattern = 0;
                t.truth = truth;
                // Ours runs twice and a peer once. Adding mode to kDescribed gives kPrecise, which
                // files the second result in the right column.
                for (int mode = 0; mode < (m == kDescribed ? 2 : 1); mode++) {
                    std::vector<Detection> found;
                    if (m == kDescribed) {
                        setMode(mode);
                        found = runOurs(frame, slots, false);
                    } else {
                        found = peers.run(m, frame);
                    }
                    score(found, {t}, true, out.layout[l][m + mode]);
                }
            }
        }
    }
    setMode(0);
    return out;
}

// ---- one set ----

std::vector<std::string> strangerNames;  // by stranger picture

struct StrangerFrame {
    cv::Mat frame;
    std::vector<Target> targets;
};

// Strangers: 2-3 a frame, half the frames hard, every stranger picture once.
std::vector<StrangerFrame> strangerFrames(const Camera& camera, const std::vector<cv::Mat>& photos,
                                          const std::vector<Sheet>& strangerSheets, unsigned seed)
{
    std::vector<StrangerFrame> out;
    std::mt19937 r(seed);
    size_t next = 0;
    for (int n = 0; next < strangerSheets.size(); n++) {
        // Two or three a frame, or fewer when the pictures run out.
        const int wanted = std::min<int>(2 + static_cast<int>(r() % 2),
                                         static_cast<int>(strangerSheets.size() - next));
        Scene s = makeScene(camera, n % 2 == 1, r, wanted);
        // next moves on only for markers that found a place. A picture that did not fit is used in
        // a following frame, so none is skipped, and a scene without markers is simply tried
        // again.
        for (size_t i = 0; i < s.poses.size(); i++)
            s.patterns.push_back(-1), s.pictures.push_back(static_cast<int>(next++));
        if (s.poses.empty()) continue;
        StrangerFrame f;
        // The empty list stands in for the pattern sheets, which is fine because every pattern in
        // this scene is -1.
        f.frame = renderScene(camera, s, photos, {}, &strangerSheets, &f.targets);
        out.push_back(std::move(f));
    }
    return out;
}

SetReport runSet(const Camera& camera, const PatternSet& set, const std::vector<int>& slots,
                 const Peers& peers, const std::vector<cv::Mat>& photos,
                 const std::vector<StrangerFrame>& strangers, const Options& o, unsigned seed)
{
    SetReport report;
    report.name = set.name;
    report.what = set.what;
    std::vector<Sheet> sheets;
    for (const Picture& p : set.pictures) sheets.push_back(ourSheet(p.bgr));
    // The peers' sheets are made once per set. Their positions match the pattern indices drawn for
    // our own sheets.
    std::vector<Sheet> peerSheets[kMethods];
    for (int m = kAruco; m < kMethods; m++)
        if (available(m)) peerSheets[m] = peers.sheets(m);

    std::mt19937 r(seed);
    // Even numbers are mild and odd ones hard, giving o.frames of each.
    for (int n = 0; n < 2 * o.frames; n++) {
        Scene s = makeScene(camera, n % 2 == 1, r);
        // Drawn with repetition, so two markers in one frame may show the same picture.
        for (size_t i = 0; i < s.poses.size(); i++)
            s.patterns.push_back(static_cast<int>(r() % sheets.size()));
        const int c = s.hard ? 1 : 0;
        std::vector<Target> targets;
        const cv::Mat frame = renderScene(camera, s, photos, sheets, nullptr, &targets);
        for (int mode = 0; mode < 2; mode++) {
            setMode(mode);
            runOurs(frame, slots,
                    false);  // once untimed, as in a frame loop that has its tables warm
            const std::vector<Detection> found = runOurs(frame, slots, false);
            // Accuracy is kept for mild frames alone, which is what the table's corner and
            // translation columns promise.
            score(found, targets, !s.hard, report.tally[mode][c]);
            if (!s.hard) report.mildUs[mode].push_back(lastOursUs);
            for (const Target& t : targets) {
                bool right = false;
                for (const Detection& d : found)
                    right = right || (at(d, t) && rightlyIdentified(d, t));
                // A miss means no detection at the place had the right id and turn. It is listed
                // for the precise mode only, and only on request.
                if (mode == 1 && o.misses && !right)
                    report.misses.push_back(describeMiss(t, found, s, set));
            }
        }
        for (int m = kAruco; m < kMethods; m++) {
            if (!available(m)) continue;
            std::vector<Target> peerTargets;
            // The same scene with the peer's markers: poses, background, light and noise repeat,
            // which makes the rates comparable between methods.
            const cv::Mat peerFrame =
                renderScene(camera, s, photos, peerSheets[m], nullptr, &peerTargets);
            std::vector<Detection> found = peers.run(m, peerFrame);
            // Must come before score, which takes the translation error only from detections that
            // already have a pose. Detections on no marker stay without one.
            for (Detection& d : found)
                for (const Target& t : peerTargets)
                    if (at(d, t)) peerPose(d, t, camera.param());
            score(found, peerTargets, !s.hard, report.tally[m][c]);
            // Their markers before our tracker with this set loaded: any id is false.
            for (int mode = 0; mode < 2; mode++) {
                setMode(mode);
                for (const Detection& d : runOurs(peerFrame, slots, false))
                    report.binaryIds[mode] += d.id >= 0;
            }
            // Added once per peer and not once per mode, since each mode's count is compared with
            // this total.
            report.binary += static_cast<long>(peerTargets.size());
        }
        setMode(0);
    }

    for (const StrangerFrame& f : strangers) {
        report.strangers += static_cast<long>(f.targets.size());
        for (int m = 0; m < kMethods; m++) {
            if (!available(m)) continue;
            // These frames hold strangers only, so nothing but falseIds can change in this tally.
            // It is added to the stranger count below.
            Tally unused;
            if (m < 2) setMode(m);
            const std::vector<Detection> found =
                m < 2 ? runOurs(f.frame, slots, false) : peers.run(m, f.frame);
            score(found, f.targets, false, unused, &report.strangerIds[m]);
            // Collects names for the report. The bound on the id keeps the picture lookup valid.
            for (const Detection& d : found)
                for (const Target& t : f.targets)
                    if (m == kPrecise && d.id >= 0 &&
                        d.id < static_cast<int>(set.pictures.size()) && t.picture >= 0 && at(d, t))
                        report.strangersNamed.push_back(strangerNames[t.picture] + " as " +
                                                        set.pictures[d.id].name);
            report.strangerIds[m] += unused.falseIds;  // ids away from any marker
        }
        setMode(0);
    }
    return report;
}

// ---- cost ----

// Every frame once in one mode; CPU microseconds per frame in *us.
__attribute__((noinline)) void costTrack(const std::vector<cv::Mat>& frames,
                                         const std::vector<int>& slots, std::vector<double>* us)
{
    for (const cv::Mat& f : frames) {
        const double t0 = threadUs();
        trackOurs(f.data, slots, false);
        us->push_back(threadUs() - t0);
    }
}

__attribute__((noinline)) void costTrackDescribed(const std::vector<cv::Mat>& frames,
                                                  const std::vector<int>& slots,
                                                  std::vector<double>* us)
{
    setMode(0);
    costTrack(frames, slots, us);
}

__attribute__((noinline)) void costTrackPrecise(const std::vector<cv::Mat>& frames,
                                                const std::vector<int>& slots,
                                                std::vector<double>* us)
{
    setMode(1);
    costTrack(frames, slots, us);
}

// The precise mode's first scan alone: what its retries add is the difference.
__attribute__((noinline)) void costTrackFirstScan(const std::vector<cv::Mat>& frames,
                                                  const std::vector<int>& slots,
                                                  std::vector<double>* us)
{
    setMode(2);
    costTrack(frames, slots, us);
}

// The mild frames runSet makes for a set, as BGRx.
std::vector<cv::Mat> mildFrames(const Camera& camera, const PatternSet& set,
                                const std::vector<cv::Mat>& photos, const Options& o, unsigned seed)
{
    std::vector<Sheet> sheets;
    for (const Picture& p : set.pictures) sheets.push_back(ourSheet(p.bgr));
    std::vector<cv::Mat> out;
    std::mt19937 r(seed);
    for (int n = 0; n < 2 * o.frames; n++) {
        Scene s = makeScene(camera, n % 2 == 1, r);
        for (size_t i = 0; i < s.poses.size(); i++)
            s.patterns.push_back(static_cast<int>(r() % sheets.size()));
        if (s.hard) continue;
        cv::Mat bgrx;
        cv::cvtColor(renderScene(camera, s, photos, sheets, nullptr, nullptr), bgrx,
                     cv::COLOR_BGR2BGRA);
        out.push_back(bgrx);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
            o.frames = 6;
            o.strangers = 24;
        } else if (a == "--misses") {
            o.misses = true;
        } else if (a == "--cost") {
            o.cost = true;
        } else if (a == "--dump" && i + 1 < argc) {
            o.dump = argv[++i];
        } else if (a == "--set" && i + 1 < argc) {
            o.set = argv[++i];
        } else if (a == "--repeat" && i + 1 < argc) {
            o.repeat = std::clamp(static_cast<int>(std::strtol(argv[++i], nullptr, 10)), 0, 1000);
        } else if ((a == "--frames" || a == "--strangers" || a == "--seed") && i + 1 < argc) {
            const long v = std::strtol(argv[++i], nullptr, 10);
            if (v < 1 || v > 100000) {
                std::fprintf(stderr, "heldout_eval: %s must be 1..100000\n", a.c_str());
                return 2;
            }
            if (a == "--frames")
                o.frames = static_cast<int>(v);
            else if (a == "--strangers")
                o.strangers = static_cast<int>(v);
            else
                o.seed = static_cast<unsigned>(v);
        } else {
            std::fprintf(
                stderr,
                "usage: heldout_eval [--set NAME] [--frames N] [--strangers N] [--seed S] [--quick] [--misses] [--cost [--repeat R]] [--dump FILE]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    cv::setNumThreads(1);
    if (!o.dump.empty() && !(dumpFile = std::fopen(o.dump.c_str(), "w"))) {
        std::fprintf(stderr, "heldout_eval: cannot write %s\n", o.dump.c_str());
        return 1;
    }

    arCameraParam param;
    if (arCameraRead(QUORVIX_SOURCE_DIR "/Data/camera_para.dat", 1, &param) < 0 ||
        param.width != kWidth || param.height != kHeight) {
        std::fprintf(stderr,
                     "heldout_eval: cannot read a 640x480 camera from Data/camera_para.dat\n");
        return 1;
    }
    arCameraInstall(&param);
    const Camera camera(param);

    std::vector<PatternSet> sets;
    // "tune" runs every tuning set, "tune-photos" and the others one of them.
    const bool tuning = o.set.compare(0, 4, "tune") == 0;
    {
        sets = tuning ? tuningSets() : reportedSets();
        if (sets.empty()) return 1;
        if (!o.set.empty() && o.set != "tune") {
            sets.erase(std::remove_if(sets.begin(), sets.end(),
                                      [&](const PatternSet& s) { return s.name != o.set; }),
                       sets.end());
            if (sets.empty()) {
                std::fprintf(
                    stderr,
                    "heldout_eval: no set \"%s\" (letters, digits, photos, icons, shapes; tune, tune-photos, tune-shapes, tune-textures, tune-photos2, tune-photos3)\n",
                    o.set.c_str());
                return 2;
            }
        }
    }
    // Tuning runs get their own seeds, so that nothing they see is reported.
    const unsigned seed = tuning ? o.seed * 7919u + 101u : o.seed;
    const std::vector<cv::Mat> photos = backgroundPhotos();
    const std::vector<Picture> strangers = strangerPictures(o.strangers, seed + 4242u);
    if (strangers.empty()) return 1;
    std::vector<Sheet> strangerSheets;
    for (const Picture& p : strangers)
        strangerSheets.push_back(ourSheet(p.bgr)), strangerNames.push_back(p.name);

    PatternFiles files;
    std::vector<std::vector<int>> slots;
    for (const PatternSet& s : sets) {
        slots.push_back(files.load(s));
        if (slots.back().empty()) {
            std::fprintf(stderr, "heldout_eval: cannot write or load the patterns of set \"%s\"\n",
                         s.name.c_str());
            return 1;
        }
        activate(slots.back(), false);
    }
    if (o.cost) {
        if (!tuning) {
            std::fprintf(stderr, "heldout_eval: --cost runs on the tuning sets only\n");
            return 2;
        }
        std::printf(
            "| set | mild frames | described (us) | precise (us) | ratio | precise, first scan only "
            "(us) |\n|---|---|---|---|---|---|\n");
        for (size_t k = 0; k < sets.size(); k++) {
            activate(slots[k], true);
            const std::vector<cv::Mat> frames =
                mildFrames(camera, sets[k], photos, o, seed * 100u + static_cast<unsigned>(k));
            std::vector<double> us[3];
            for (int mode = 0; mode < 3; mode++) {
                setMode(mode);  // tables warm, as in a frame loop
                for (const cv::Mat& f : frames) trackOurs(f.data, slots[k], false);
            }
            costTrackDescribed(frames, slots[k], &us[0]);
            costTrackPrecise(frames, slots[k], &us[1]);
            costTrackFirstScan(frames, slots[k], &us[2]);
            // More passes, each frame's least time kept: steadier on a busy machine.
            for (int pass = 0; pass < o.repeat; pass++)
                for (int mode = 0; mode < 3; mode++) {
                    setMode(mode);
                    for (size_t i = 0; i < frames.size(); i++) {
                        const double t0 = threadUs();
                        trackOurs(frames[i].data, slots[k], false);
                        us[mode][i] = std::min(us[mode][i], threadUs() - t0);
                    }
                }
            setMode(0);
            activate(slots[k], false);
            std::printf("| %s | %zu | %.0f | %.0f | %.2f | %.0f |\n", sets[k].name.c_str(),
                        frames.size(), median(us[0]), median(us[1]), median(us[1]) / median(us[0]),
                        median(us[2]));
        }
        return 0;
    }
    Peers peers;
    const std::vector<StrangerFrame> strangerSet =
        strangerFrames(camera, photos, strangerSheets, seed * 13u + 5u);

    std::printf("### Held-out evaluation%s\n\n", tuning ? " (TUNING SET: not for reporting)" : "");
    std::printf(
        "Seed %u, %d mild and %d hard frames per set (1-3 markers each), %zu stranger markers; "
        "640x480, Data/camera_para.dat.\n",
        o.seed, o.frames, o.frames, strangers.size());
    std::printf(
        "found: a square at the marker's place; identified: the right pattern and turn; false ids: "
        "a loaded id on a marker of another pattern or turn, or where no marker is;\n"
        "corners: mean distance of the four corners, found markers (ours in ideal, peers in observed "
        "pixels); translation: identified markers, peers' corners through a square PnP.\n");
    std::vector<SetReport> reports;
    for (size_t k = 0; k < sets.size(); k++) {
        activate(slots[k], true);
        reports.push_back(runSet(camera, sets[k], slots[k], peers, photos, strangerSet, o,
                                 seed * 100u + static_cast<unsigned>(k)));
        activate(slots[k], false);
        printSet(reports.back());
        std::fflush(stdout);
    }

    // Summary against the targets of the precise mode.
    std::printf(
        "\n#### Hard frames, every set\n\n| set | described: found / identified | precise: found / identified |");
    for (int m = kAruco; m < kMethods; m++)
        if (available(m)) std::printf(" %s: identified |", kMethodNames[m]);
    std::printf("\n|---|---|---|%s\n", available(kAruco) && available(kAprilTag)   ? "---|---|"
                                       : available(kAruco) || available(kAprilTag) ? "---|"
                                                                                   : "");
    bool met = true;
    for (const SetReport& r : reports) {
        const Tally &d = r.tally[kDescribed][1], &p = r.tally[kPrecise][1];
        std::printf("| %s | %s / %s | %s / %s |", r.name.c_str(),
                    num(100.0 * d.found / std::max(1L, d.markers), "%.1f %%").c_str(),
                    num(100.0 * d.identified / std::max(1L, d.markers), "%.1f %%").c_str(),
                    num(100.0 * p.found / std::max(1L, p.markers), "%.1f %%").c_str(),
                    num(100.0 * p.identified / std::max(1L, p.markers), "%.1f %%").c_str());
        for (int m = kAruco; m < kMethods; m++)
            if (available(m))
                std::printf(" %s |", num(100.0 * r.tally[m][1].identified /
                                             std::max(1L, r.tally[m][1].markers),
                                         "%.1f %%")
                                         .c_str());
        std::printf("\n");
        const long falsePrecise =
            r.tally[kPrecise][0].falseIds + p.falseIds + r.strangerIds[kPrecise] + r.binaryIds[1];
        met = met && p.found * 100 >= 95 * p.markers && p.identified * 100 >= 93 * p.markers &&
              p.identified >= d.identified && falsePrecise == 0;
    }
    std::printf(
        "\nPrecise mode on every set: hard frames >= 95 %% found and >= 93 %% identified, never below the "
        "described fit, no false id (strangers and binary markers included): %s\n",
        met ? "met" : "missed");

    // Sequences, on the first set's patterns.
    {
        const size_t k = 0;
        activate(slots[k], true);
        std::vector<Sheet> sheets;
        for (const Picture& p : sets[k].pictures) sheets.push_back(ourSheet(p.bgr));
        std::vector<std::unique_ptr<Sheet>> extra;
        // A photograph's crop, unlike any set, so that an id it gets comes from the history.
        const Sheet strangerSheet =
            ourSheet(strangers[std::min<size_t>(2, strangers.size() - 1)].bgr);
        const std::vector<Sequence> sequences =
            makeSequences(camera, sheets, strangerSheet,
                          sets[k].pictures[2 % sets[k].pictures.size()].bgr, extra, o.quick);
        std::printf(
            "\n#### Sequences (30 fps, history on, set \"%s\")\n\n"
            "drawn: frames where the marker is wholly visible and reported with its id and turn; passed: "
            "an id given to another marker (a stranger, another pattern, the other marker's turn); "
            "ghost: an id where no marker is.\n\n"
            "| sequence | visible | described: drawn | precise: drawn | described: passed / ghost | "
            "precise: passed / ghost |\n|---|---|---|---|---|---|\n",
            sets[k].name.c_str());
        long visible = 0, drawn[2] = {0, 0}, passed[2] = {0, 0};
        for (size_t q = 0; q < sequences.size(); q++) {
            const SeqResult r = runSequence(camera, sequences[q].frames, photos,
                                            seed * 31u + static_cast<unsigned>(q), slots[k]);
            std::printf("| %s | %ld | %s | %s | %ld / %ld | %ld / %ld |\n",
                        sequences[q].name.c_str(), r.visible, rate(r.drawn[0], r.visible).c_str(),
                        rate(r.drawn[1], r.visible).c_str(), r.passed[0], r.ghost[0], r.passed[1],
                        r.ghost[1]);
            for (const auto& [tag, row] : r.tagged)
                std::printf("| &nbsp;&nbsp;%s | %ld | %ld | %ld | | |\n", tag.c_str(), row[0],
                            row[1], row[2]);
            visible += r.visible;
            for (int m = 0; m < 2; m++)
                drawn[m] += r.drawn[m], passed[m] += r.passed[m] + r.ghost[m];
            std::fflush(stdout);
        }
        std::printf("| all | %ld | %s | %s | %ld | %ld |\n", visible,
                    rate(drawn[0], visible).c_str(), rate(drawn[1], visible).c_str(), passed[0],
                    passed[1]);
        std::printf(
            "\nPrecise mode: world drawn in >= 99 %% of frames where the marker is wholly visible, no identity "
            "passed: %s\n",
            drawn[1] * 100 >= 99 * visible && passed[1] == 0 ? "met" : "missed");

        // Corners beside dark shapes.
        const BoardResult b = runBoards(camera, sets[k].pictures[0].bgr, slots[k], peers, photos,
                                        o.quick ? 6 : 40, seed * 53u + 7u);
        std::printf(
            "\n#### Corners of markers 20-45 px wide (mild: blur 0.5, noise 2, JPEG 90), pattern 1 of set \"%s\"\n\n"
            "Corner error mean (px), and markers found. The chessboard's squares are half as wide as the "
            "marker with its margin, the marker in place of the central four; at these sizes a 10 mm "
            "margin is 2.5-5.6 px, a 5 mm one 1.3-2.8 px.\n\n"
            "| method | plain paper, 10 mm margin | chessboard beyond a 10 mm margin | chessboard beyond a 5 mm "
            "margin |\n|---|---|---|---|\n",
            sets[k].name.c_str());
        for (int m = 0; m < kMethods; m++) {
            if (!available(m)) continue;
            std::printf("| %s |", kMethodNames[m]);
            for (int l = 0; l < kLayouts; l++)
                std::printf(" %s, %ld/%ld |", num(mean(b.layout[l][m].corner), "%.3f").c_str(),
                            b.layout[l][m].found, b.layout[l][m].markers);
            std::printf("\n");
        }
        const double worst =
            std::max(mean(b.layout[1][kPrecise].corner), mean(b.layout[2][kPrecise].corner));
        std::printf("\nPrecise mode: corners <= 0.15 px mean beside dark shapes: %s\n",
                    worst <= 0.15 ? "met" : "missed");
        activate(slots[k], false);
    }
    return 0;
}
