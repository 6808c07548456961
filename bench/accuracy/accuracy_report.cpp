// Tracking accuracy on synthesised frames with ground truth: our 80 mm
// marker before the shipped camera (640 x 480) at 20-100 cm, viewed at 0-70
// degrees, under five picture conditions, on a cluttered background.
//
// Markers are placed whole in view, corners at least 8 pixels from the frame
// edge. Per frame: detection without history (frames are independent), the marker
// found at the drawn place, its id and direction, markers wrongly given our
// pattern, corner error against the projected model corners (ideal
// coordinates), and the pose of a correctly identified marker against the
// drawn pose. As a split of the pose error, the pose is also estimated from
// the exact corners: what remains there is the pose stage's own share.
// Every frame is measured in both modes of the library: as described
// (precise off) and in the precise mode. Further sections: the spread of the
// pose of a still marker over frames that differ only by sensor noise; a set
// of hard frames (dark, uneven light, blur, noise); and a gallery of markers
// that are not ours, which must never be given our id.
//
// usage: accuracy_report [--per-cell N] [--seed S] [--gallery N] [--misses]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "bench/common/make_pose.h"
#include "camera/camera_param.h"
#include "detect/detect.h"
#include "pattern/identify_precise.h"
#include "pattern/table.h"
#include "pose/pose.h"
#include "synth/synth.h"

namespace {

// Double literals keep these two usable in constant expressions; angles are multiplied by kDeg on
// the way into makePose and divided by it when a gap comes back from acos.
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kMarkerMm = 80.0;
constexpr double kEdge = 8.0;  // least distance of a drawn corner from the frame edge, pixels
// Camera-to-centre lengths in millimetres, divided by 10 where they are printed as cm. The grid
// copies these values unchanged into Result, so the report tables can select rows with an exact
// floating-point comparison.
const double kDistances[] = {200, 300, 400, 500, 600, 700, 800, 900, 1000};
const double kAngles[] = {0, 15, 30, 45, 60, 70};

// One picture condition of the grid: blur and noise go to the renderer as sigmas, gradient as the
// light slope along x. The mild flag decides, together with a viewing angle of at most 45 degrees,
// whether a frame enters the mild subset and the targets.
struct Condition {
    const char* name;
    double blur, noise, gradient;
    bool mild;
};
const Condition kConditions[] = {
    {"clean", 0.0, 0.0, 0.0, true},
    {"mild (blur 0.5, noise 2)", 0.5, 2.0, 0.0, true},
    {"blur 1.5 px", 1.5, 0.0, 0.0, false},
    {"noise 8", 0.0, 8.0, 0.0, false},
    {"hard (blur 1.5, noise 8, light 0.4)", 1.5, 8.0, 0.4, false},
};

// One frame measured in one mode. distance, angle and condition have no initialisers: the grid in
// main fills them, while the still-marker and hard sections leave them unset, so evaluate must not
// read them. The remaining fields must start at their defaults because evaluate adds to several of
// them.
struct Result {
    double distance, angle;
    int condition;
    double centre[2] = {0, 0};  // true marker centre, ideal pixels
    double area = 0;            // true marker area, pixels
    bool detected = false, correct = false;
    int falseIds = 0;
    // In pixels over the four corners; cornerInward is signed, so inward and outward errors can
    // cancel in it, while cornerMean and cornerMax are built from absolute distances.
    double cornerMean = 0, cornerMax = 0, cornerInward = 0;
    // Independent flags: posed needs the right id and direction, exactPosed just a marker found at
    // the place, so a frame with a wrong id can still add to the exact-corner columns.
    bool posed = false, exactPosed = false;
    double mm = 0, deg = 0, exactMm = 0, exactDeg = 0;
    double T[3][4] = {};  // the pose of a correctly identified marker
    double score = NAN;   // match score of the found marker before any acceptance rule
};

// Indexed by the value of the precise switch; results, hard, gallery and jitter use the same
// index, so 0 and 1 must keep this meaning throughout.
const char* const kModeNames[2] = {"described", "precise"};

// Starts from the defaults rather than from the values in force, so nothing set for one mode
// carries over into the next. The setting is global to the library: the measuring loops call this
// before detection and go back to mode 0 afterwards.
void useMode(int precise)
{
    arSettings s = arSettingsDefault();
    s.precise = precise;
    arSettingsSet(&s);
}

// Raw score of a marker as each mode computes it: the described one is what
// detection stored; the precise one is recomputed without the acceptance rule.
double rawScore(const uint8_t* frame, const arMarker& m, int precise, double* runnerUp)
{
    *runnerUp = NAN;
    // The runner-up stays NaN on this path, which is why leads are collected in the precise mode
    // alone.
    if (!precise) return m.confidence;
    // The id and direction found here are dropped: correctness is judged on what detection itself
    // reported, and this call serves just the score and the runner-up.
    int id, dir;
    double c;
    arPatternIdentifyPrecise(frame, arCurrentCamera.distortion, m.corners, 2.0, 2.0, &id, &dir, &c,
                             runnerUp);
    return c;
}

// Angle of the single turn that leads from one rotation to the other. The sum of elementwise
// products is the trace of a-transposed times b, which equals 1 + 2 cos(angle): equal rotations
// give 3 and so 0 degrees, a quarter turn gives 1 and so acos(0), 90 degrees. The translation
// column is not read.
double rotationGapDeg(const double a[3][4], const double b[3][4])
{
    double trace = 0;
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++) trace += a[k][i] * b[k][i];
    // Rounding can push the cosine slightly past 1 for nearly equal rotations, and acos would then
    // return NaN; the clamp turns that into 0 degrees.
    return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) / kDeg;
}

// Column 3 of a pose holds the translation, in the unit of the marker width, here millimetres.
double translationGap(const double a[3][4], const double b[3][4])
{
    return std::sqrt(std::pow(a[0][3] - b[0][3], 2) + std::pow(a[1][3] - b[1][3], 2) +
                     std::pow(a[2][3] - b[2][3], 2));
}

double dist(const double a[2], const double b[2]) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// Tests that p lies on the same side of the four edges, which works for a convex quad of either
// winding, so callers need not order the corners clockwise or the other way.
bool insideQuad(const double p[2], const double q[4][2])
{
    int sign = 0;
    for (int k = 0; k < 4; k++) {
        const double* a = q[k];
        const double* b = q[(k + 1) % 4];
        const double cross = (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]);
        // A point exactly on an edge counts as the negative side, so whether it is inside depends
        // on the winding of q.
        const int s = cross > 0 ? 1 : -1;
        if (sign == 0)
            sign = s;
        else if (s != sign)
            return false;
    }
    return true;
}

// Takes the vector by value because it sorts its own copy; the caller's order is kept. For 3, 1,
// 2, 10 the sorted middle pair is 2 and 3 and the result 2.5.
double median(std::vector<double> v)
{
    // NaN rather than 0 for no data: a zero would read as a perfect error figure, while NaN prints
    // as such and fails the target comparisons.
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// NaN for an empty list, since max_element would return the end iterator there and it must not be
// dereferenced.
double maxOf(const std::vector<double>& v)
{
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

double meanOf(const std::vector<double>& v)
{
    if (v.empty()) return NAN;
    double s = 0;
    for (double x : v) s += x;
    return s / v.size();
}

// The column widths here must match those of the number format in printRow, or the headings shift
// away from their figures.
void printHeader(const char* first)
{
    std::printf("%-36s %6s %6s %6s %5s | %6s %6s %7s | %7s %7s %6s %6s | %7s %6s\n", first,
                "frames", "det%", "id%", "false", "c.mean", "c.max", "c.inwd", "t.med", "t.max",
                "r.med", "r.max", "ex.t.md", "ex.r.md");
}

// Condenses the frames that pick accepts into one table line. The columns have different bases:
// rates are over the picked frames, corner errors over the detected ones, pose errors over those
// posed. With 10 frames, 8 found and 7 identified, det% is 80.0, id% 70.0, and c.mean averages 8
// values.
template <typename Pick>
void printRow(const std::string& name, const std::vector<Result>& all, Pick pick)
{
    int frames = 0, detected = 0, correct = 0, falseIds = 0;
    std::vector<double> cornerMean, cornerMax, inward, mm, deg, exactMm, exactDeg;
    for (const Result& r : all) {
        if (!pick(r)) continue;
        frames++;
        // Added before the detected test, because a marker elsewhere can carry our id in a frame
        // where the real one was missed.
        falseIds += r.falseIds;
        if (r.detected) {
            detected++;
            cornerMean.push_back(r.cornerMean);
            cornerMax.push_back(r.cornerMax);
            inward.push_back(r.cornerInward);
        }
        if (r.correct) correct++;
        if (r.posed) mm.push_back(r.mm), deg.push_back(r.deg);
        if (r.exactPosed) exactMm.push_back(r.exactMm), exactDeg.push_back(r.exactDeg);
    }
    // A selection without frames prints no line, which also keeps the divisions below from
    // dividing by zero.
    if (frames == 0) return;
    std::printf(
        "%-36s %6d %6.1f %6.1f %5d | %6.3f %6.3f %7.3f | %7.2f %7.2f %6.2f %6.2f | %7.2f %6.2f\n",
        name.c_str(), frames, 100.0 * detected / frames, 100.0 * correct / frames, falseIds,
        meanOf(cornerMean), maxOf(cornerMax), meanOf(inward), median(mm), maxOf(mm), median(deg),
        maxOf(deg), median(exactMm), median(exactDeg));
}

// Detection without history in the mode in force, against the truth of one
// drawn marker; fills the detection, corner and pose parts of r.
void evaluate(const uint8_t* frame, const arSynthTruth& truth, int patternId,
              const arCameraParam& camera, int precise, Result& r)
{
    (void)camera;
    // The same zero centre goes into both pose estimates below, so they differ only in the
    // corners, sides and direction they are given.
    const double centre[2] = {0, 0};
    arMarker* markers = nullptr;
    int count = 0;
    // The threshold comes from the defaults, which equals the one in force because useMode changes
    // nothing but the precise switch. A failing detection is treated as no markers, so the frame
    // still counts as a miss instead of vanishing from the rates.
    if (arMarkerDetectPlain(frame, arSettingsDefault().threshold, &markers, &count) < 0) count = 0;
    // The mean of the projected corners, not the projection of the marker's own centre; under
    // perspective the two differ. Detected markers are reduced to a centre in the same way, so
    // like is compared with like.
    double truthCentre[2] = {0, 0};
    for (int k = 0; k < 4; k++)
        truthCentre[0] += truth.ideal[k][0] / 4, truthCentre[1] += truth.ideal[k][1] / 4;
    r.centre[0] = truthCentre[0];
    r.centre[1] = truthCentre[1];
    // Shoelace formula: half the sum of the cross products of successive corners. A square (0,0),
    // (10,0), (10,10), (0,10) gives 0 + 100 + 100 + 0, halved to 100. The sign follows the
    // winding, hence the fabs after the loop.
    for (int k = 0; k < 4; k++) {
        const double* a = truth.ideal[k];
        const double* b = truth.ideal[(k + 1) % 4];
        r.area += 0.5 * (a[0] * b[1] - b[0] * a[1]);
    }
    r.area = std::fabs(r.area);
    const arMarker* found = nullptr;
    for (int i = 0; i < count; i++) {
        double mc[2] = {0, 0};
        for (int k = 0; k < 4; k++)
            mc[0] += markers[i].corners[k][0] / 4, mc[1] += markers[i].corners[k][1] / 4;
        // At the drawn place means inside the true outline and within a quarter of its diagonal
        // from the true centre: with an 80 pixel diagonal, less than 20 pixels off. The second
        // test rejects smaller squares found inside the marker but well off its middle.
        const bool here = insideQuad(mc, truth.ideal) &&
                          dist(mc, truthCentre) < 0.25 * dist(truth.ideal[0], truth.ideal[2]);
        if (here && found == nullptr) {
            // The first match in detection order is kept, whatever id it carries. A later match at
            // the same place falls through to the next branch and is a false identification if it
            // has our id.
            found = &markers[i];
        } else if (markers[i].patternId == patternId) {
            r.falseIds++;
        }
    }
    if (found != nullptr) {
        r.detected = true;
        double runnerUp;
        // Stored for the found marker even when its id is wrong or missing, so the score spread
        // shows values that acceptance would have turned down.
        r.score = rawScore(frame, *found, precise, &runnerUp);
        // d is the direction the marker should report given the order of its detected corners. It
        // links the two orders: true corner k is detected corner (k + 4 - d) % 4, so with d = 1
        // true corner 0 pairs with detected corner 3 and true corner 1 with corner 0. The added 4
        // keeps the index from going negative.
        const int d = arSynthTrueDirection(found->corners, &truth);
        for (int k = 0; k < 4; k++) {
            const double* c = found->corners[(k + 4 - d) % 4];
            const double e = dist(c, truth.ideal[k]);
            r.cornerMean += e / 4;
            r.cornerMax = std::max(r.cornerMax, e);
            // Offset towards the marker centre (positive: the corner sits inside).
            const double toCentre[2] = {truthCentre[0] - truth.ideal[k][0],
                                        truthCentre[1] - truth.ideal[k][1]};
            const double l = std::hypot(toCentre[0], toCentre[1]);
            // The corner error projected on the unit vector towards the centre, a quarter of it
            // per corner. An error of (1, 0) with the centre in direction (3, 4) gives 3 / 5 = 0.6
            // pixels inwards and adds 0.15. Sideways error does not show here.
            r.cornerInward += ((c[0] - truth.ideal[k][0]) * toCentre[0] +
                               (c[1] - truth.ideal[k][1]) * toCentre[1]) /
                              l / 4;
        }
        // Our id with the wrong turn would give a pose rotated about the marker's normal, so it
        // counts as a false identification and not as a correct one. The search loop above skips
        // the found marker, so it is not counted twice.
        if (found->patternId == patternId && found->direction != d) r.falseIds++;
        r.correct = found->patternId == patternId && found->direction == d;
        double T[3][4];
        // A negative return means no pose; posed then stays false and the frame is left out of the
        // pose figures although it still counts as identified.
        if (r.correct && arPoseFromMarker(found, centre, kMarkerMm, T) >= 0) {
            r.posed = true;
            r.mm = translationGap(T, truth.pose);
            r.deg = rotationGapDeg(T, truth.pose);
            // Keeps the twelve pose numbers for measureJitter, which needs the poses themselves
            // and not just their distance from the truth.
            std::copy(&T[0][0], &T[0][0] + 12, &r.T[0][0]);
        }
        // The pose stage alone: exact corners, lines through them.
        arMarker exact = *found;
        // The true direction replaces the detected one, so the exact estimate is meaningful even
        // where detection got the turn wrong.
        exact.direction = d;
        for (int k = 0; k < 4; k++) {
            exact.corners[(k + 4 - d) % 4][0] = truth.ideal[k][0];
            exact.corners[(k + 4 - d) % 4][1] = truth.ideal[k][1];
        }
        // Rebuilds the four side lines from the exact corners, so that no detected side is left in
        // the record. Line i runs from corner i to corner i + 1 as a unit normal and an offset:
        // for corners (0, 5) and (10, 5) the normal is (0, -1) and the offset 5, which gives 0 at
        // both corners.
        for (int i = 0; i < 4; i++) {
            const double* a = exact.corners[i];
            const double* b = exact.corners[(i + 1) % 4];
            double nx = b[1] - a[1], ny = a[0] - b[0];
            const double l = std::hypot(nx, ny);
            nx /= l, ny /= l;
            // A line has two opposite unit normals; the one on the detected line's side is taken,
            // so the sign convention of detection is kept. This must precede the offset, which is
            // computed from the chosen normal.
            if (nx * found->lines[i][0] + ny * found->lines[i][1] < 0) nx = -nx, ny = -ny;
            exact.lines[i][0] = nx;
            exact.lines[i][1] = ny;
            exact.lines[i][2] = -(nx * a[0] + ny * a[1]);
        }
        if (arPoseFromMarker(&exact, centre, kMarkerMm, T) >= 0) {
            r.exactPosed = true;
            r.exactMm = translationGap(T, truth.pose);
            r.exactDeg = rotationGapDeg(T, truth.pose);
        }
    }
}

// Nearest-rank percentile: picks an actual sample without interpolating. With 40 values and q =
// 0.9 the position is 0.9 * 39 + 0.5 = 35.6, cut to index 35. Like median, it sorts its own copy
// and returns NaN for an empty list.
double percentile(std::vector<double> v, double q)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5));
    return v[k];
}

// The sample count comes first because with few values the outer percentiles fall on the smallest
// and largest sample.
void printSpread(const char* name, const std::vector<double>& v)
{
    std::printf("  %-36s %5zu: %6.3f %6.3f %6.3f %6.3f %6.3f  max %6.3f\n", name, v.size(),
                percentile(v, 0.01), percentile(v, 0.1), percentile(v, 0.5), percentile(v, 0.9),
                percentile(v, 0.99), maxOf(v));
}

// A pose at this distance along a random ray, tilted by `tilt` degrees, with
// the marker whole in view; false when no such pose was found.
bool placeMarker(const arCameraParam& camera, std::mt19937& random, double distance, double tilt,
                 double width, double pose[3][4], arSynthTruth* truth)
{
    // Each draw advances the caller's generator, so adding or removing one changes the later poses
    // and frames produced from the same seed.
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    const double fx = camera.matrix[0][0], fy = camera.matrix[1][1], cx = camera.matrix[0][2],
                 cy = camera.matrix[1][2];
    for (int attempt = 0; attempt < 100; attempt++) {
        // The centre is aimed at the middle 60 percent of the frame, columns 128 to 512 of 640,
        // which leaves room for the marker around it and lets more attempts pass the edge test.
        const double u = uniform(0.2, 0.8) * camera.width, v = uniform(0.2, 0.8) * camera.height;
        const double ray[3] = {(u - cx) / fx, (v - cy) / fy, 1.0};
        const double len = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + 1.0);
        // The ray is scaled to unit length first, so distance is the length from the camera to the
        // marker centre and not its depth. Off the optical axis the depth, distance / len, is
        // smaller.
        const double t[3] = {ray[0] / len * distance, ray[1] / len * distance, distance / len};
        makePose(tilt * kDeg, uniform(0, 2 * kPi), uniform(0, 2 * kPi), t, pose);
        // The projection must succeed before truth is read; the short-circuit keeps that order.
        // The edge test in the loop below likewise runs only while placed holds.
        bool placed =
            arSynthProjectCorners(&camera, camera.width, camera.height, width, pose, truth) == 0 &&
            truth->inside && truth->frontFacing;
        // Uses the observed corners, that is the pixels as drawn in the frame, because the edge
        // distance matters in the picture itself. For a width of 640 the allowed columns are 8 to
        // 631.
        for (int k = 0; k < 4 && placed; k++)
            placed = truth->observed[k][0] >= kEdge &&
                     truth->observed[k][0] <= camera.width - 1 - kEdge &&
                     truth->observed[k][1] >= kEdge &&
                     truth->observed[k][1] <= camera.height - 1 - kEdge;
        if (placed) return true;
    }
    // pose and truth then hold the last rejected attempt, so callers must drop the sample.
    return false;
}

constexpr int kJitterFrames = 40;

// Result of one still-marker run. The spreads stay NaN when no pose could be placed or fewer than
// two frames were posed, and the target check in main relies on recognising that.
struct Jitter {
    int distance = 0;
    int posed = 0;
    double mm = NAN, deg = NAN;  // RMS spread about the mean
};

// A still marker, 25 degrees tilt, mild picture (blur 0.5): frames that
// differ only by the sensor noise (2 grey levels); the spread of its pose.
Jitter measureJitter(const arCameraParam& camera, const arSynthPicture* picture, int patternId,
                     int distance, int precise, unsigned seed)
{
    Jitter out;
    out.distance = distance;
    // Seeded from the seed and distance but not from the mode, so both modes see the same pose and
    // the same frames and their spreads compare directly. Seed 1 at 400 mm starts from 431.
    std::mt19937 random(seed * 31u + static_cast<unsigned>(distance));
    arSynthMarker marker = {picture, kMarkerMm, 20.0, {}};
    arSynthTruth truth;
    // Leaves before the mode is switched, so nothing has to be restored on this path.
    if (!placeMarker(camera, random, distance, 25.0, kMarkerMm, marker.pose, &truth)) return out;
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    std::vector<std::array<double, 3>> shifts, turns;
    useMode(precise);
    for (int f = 0; f < kJitterFrames; f++) {
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.background = AR_SYNTH_BACKGROUND_CLUTTER;
        // The clutter seed is the same for the whole run: a background that moved between frames
        // would add its own disturbance to the spread.
        options.clutterSeed = seed + 17;
        options.blurSigma = 0.5;
        options.noiseSigma = 2.0;
        // The one option that changes from frame to frame, 1000 to 1039, so a run can be repeated
        // exactly.
        options.seed = 1000u + static_cast<uint32_t>(f);
        arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1, &options,
                      &truth);
        Result r;
        evaluate(frame.data(), truth, patternId, camera, precise, r);
        // Frames without a pose are left out of the spread; posed reports how many went in, and
        // the RMS has to be read together with that count.
        if (!r.posed) continue;
        shifts.push_back({r.T[0][3], r.T[1][3], r.T[2][3]});
        // Small turn from the true rotation, as a rotation vector.
        double D[3][3];
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                // D is the estimated rotation times the transposed true one, the identity for a
                // perfect pose. Taking the turn relative to the truth keeps it small, which the
                // next step needs.
                D[i][j] = 0;
                for (int k = 0; k < 3; k++) D[i][j] += r.T[i][k] * truth.pose[j][k];
            }
        // Half the antisymmetric part of D is the turn axis times the sine of the angle, close to
        // the angle itself in radians for small turns. One degree about z gives 0.01745 in the
        // third entry. For large turns the sine no longer follows the angle.
        turns.push_back(
            {0.5 * (D[2][1] - D[1][2]), 0.5 * (D[0][2] - D[2][0]), 0.5 * (D[1][0] - D[0][1])});
    }
    useMode(0);
    out.posed = static_cast<int>(shifts.size());
    // Root of the mean squared distance from the mean, with the three axes added together. The
    // shifts (0,0,0) and (0,0,2) have mean (0,0,1) and give 1. A constant offset from the truth
    // drops out, so this measures unrest and not accuracy.
    auto rms = [](const std::vector<std::array<double, 3>>& v) {
        // A single pose has no spread, and returning 0 for it would look like a perfectly still
        // marker.
        if (v.size() < 2) return static_cast<double>(NAN);
        double mean[3] = {0, 0, 0}, sum = 0;
        for (const auto& p : v)
            for (int k = 0; k < 3; k++) mean[k] += p[k] / v.size();
        for (const auto& p : v)
            for (int k = 0; k < 3; k++) sum += (p[k] - mean[k]) * (p[k] - mean[k]);
        return std::sqrt(sum / v.size());
    };
    out.mm = rms(shifts);
    out.deg = rms(turns) / kDeg;
    return out;
}

// Tally of one mode over the hard frames. scores holds one entry per found marker, identified or
// not, so its size equals found.
struct HardSet {
    int frames = 0, found = 0, identified = 0, falseIds = 0;
    std::vector<double> scores;
    // NaN without frames, which prints as such and makes the comparison with the target fail.
    double foundRate() const { return frames ? 100.0 * found / frames : NAN; }
    double identifiedRate() const { return frames ? 100.0 * identified / frames : NAN; }
};

// Dark and unevenly lit, blurred, noisy frames: 25-85 cm, tilts to 55 degrees,
// brightness 0.35-0.9, light slopes 0.2-0.5 across the frame in both
// directions, blur 1-2 px, noise 4-9 grey levels.
void measureHard(const arCameraParam& camera, const arSynthPicture* picture, int patternId,
                 int count, unsigned seed, HardSet out[2])
{
    // A generator of its own, so the hard set depends on the seed and count alone and stays the
    // same when the grid draws more or fewer frames.
    std::mt19937 random(seed * 7u + 3u);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    for (int n = 0; n < count; n++) {
        arSynthMarker marker = {picture, kMarkerMm, 20.0, {}};
        arSynthTruth truth;
        // Distances in millimetres. A sample that cannot be placed is skipped before either mode
        // counts it, so both modes keep the same number of frames, which may be below count.
        if (!placeMarker(camera, random, uniform(250, 850), uniform(0, 55), kMarkerMm, marker.pose,
                         &truth))
            continue;
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.background = AR_SYNTH_BACKGROUND_CLUTTER;
        options.lightGain = uniform(0.35, 0.9);
        // The size of the slope and its sign are drawn separately, so the light falls off to
        // either side but is never nearly even.
        options.lightGradientX = uniform(0.2, 0.5) * (uniform(0, 1) < 0.5 ? -1 : 1);
        options.lightGradientY = uniform(0.2, 0.5) * (uniform(0, 1) < 0.5 ? -1 : 1);
        options.blurSigma = uniform(1.0, 2.0);
        options.noiseSigma = uniform(4.0, 9.0);
        options.seed = static_cast<uint32_t>(random());
        arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1, &options,
                      &truth);
        // Both modes measure the same rendered pixels, so a difference between them comes from the
        // library mode and not from the noise or the pose.
        for (int mode = 0; mode < 2; mode++) {
            useMode(mode);
            Result r;
            evaluate(frame.data(), truth, patternId, camera, mode, r);
            out[mode].frames++;
            out[mode].found += r.detected;
            out[mode].identified += r.correct;
            out[mode].falseIds += r.falseIds;
            if (r.detected) out[mode].scores.push_back(r.score);
        }
        useMode(0);
    }
}

// Tally of one mode over the foreign markers. found counts frames, but falseIds counts markers
// anywhere in the frame, so a single frame can add more than one to it.
struct Gallery {
    int frames = 0, found = 0, falseIds = 0;
    std::vector<double> scores, leads;
};

// Markers made from pictures that are not ours (synth gallery), mild and
// harder frames alternating; any of them given our id is a false identification.
void measureGallery(const arCameraParam& camera, int patternId, int count, unsigned seed,
                    Gallery out[2])
{
    std::mt19937 random(seed * 13u + 5u);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    for (int n = 0; n < count; n++) {
        // The picture number follows from seed and n, 1005 for seed 1 and n = 5, so a given
        // foreign marker can be produced again. Sets of different seeds stay apart while count is
        // at most 1000.
        arSynthPicture* picture =
            arSynthGalleryPicture(seed * 1000u + static_cast<uint32_t>(n), 64);
        arSynthMarker marker = {picture, kMarkerMm, 20.0, {}};
        arSynthTruth truth;
        // The null test has to come first: placement is then skipped for a picture that could not
        // be made, and no numbers are drawn for it.
        if (picture == nullptr || !placeMarker(camera, random, uniform(250, 700), uniform(0, 50),
                                               kMarkerMm, marker.pose, &truth)) {
            arSynthPictureFree(picture);
            continue;
        }
        arSynthOptions options;
        arSynthDefaultOptions(&options);
        options.background = AR_SYNTH_BACKGROUND_CLUTTER;
        // Odd frames get the stronger blur, noise and a light slope, even ones the mild values, so
        // each half covers one difficulty.
        options.blurSigma = n % 2 ? 1.2 : 0.5;
        options.noiseSigma = n % 2 ? 6.0 : 2.0;
        options.lightGradientX = n % 2 ? 0.3 : 0.0;
        options.seed = static_cast<uint32_t>(random());
        arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1, &options,
                      &truth);
        // The frame holds the finished pixels, so the picture is no longer needed by detection.
        // marker still points at it and must not be rendered again after this.
        arSynthPictureFree(picture);
        for (int mode = 0; mode < 2; mode++) {
            useMode(mode);
            out[mode].frames++;
            arMarker* markers = nullptr;
            int found = 0;
            if (arMarkerDetectPlain(frame.data(), arSettingsDefault().threshold, &markers, &found) <
                0)
                found = 0;
            bool seen = false;
            for (int i = 0; i < found; i++) {
                // Counted before the position test, so clutter that is given our id counts as well
                // as the foreign marker itself.
                if (markers[i].patternId == patternId) out[mode].falseIds++;
                double mc[2] = {0, 0};
                for (int k = 0; k < 4; k++)
                    mc[0] += markers[i].corners[k][0] / 4, mc[1] += markers[i].corners[k][1] / 4;
                // Just the first marker centred inside the drawn outline is scored, which keeps it
                // to one score per frame. There is no quarter-diagonal limit here as there is in
                // evaluate.
                if (seen || !insideQuad(mc, truth.ideal)) continue;
                seen = true;
                double runnerUp;
                const double score = rawScore(frame.data(), markers[i], mode, &runnerUp);
                out[mode].scores.push_back(score);
                // How far the best match leads the next one; a small or negative lead on a foreign
                // marker is what the margin rule relies on to refuse it.
                if (mode == 1) out[mode].leads.push_back(score - runnerUp);
            }
            out[mode].found += seen;
        }
        useMode(0);
    }
}

}  // namespace

// Runs the grid first, prints its tables per mode, then measures the still, hard and gallery sets
// and compares both modes with the targets. Returns 2 for wrong arguments, 1 when camera, pattern
// or picture cannot be loaded, otherwise 0, also when targets are missed, so a calling script has
// to read the text.
int main(int argc, char** argv)
{
    int perCell = 3;
    unsigned seed = 1;
    bool listMisses = false;
    int galleryCount = 0;  // markers not ours; 0: 40 per cell
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--misses") {
            listMisses = true;
        } else if ((a == "--per-cell" || a == "--seed" || a == "--gallery") && i + 1 < argc) {
            // strtol gives 0 for text that is no number, so such input ends in the same error as a
            // value below 1. An option without its value fails the i + 1 test above and reaches
            // the usage text.
            const long v = std::strtol(argv[++i], nullptr, 10);
            if (v < 1) {
                std::fprintf(stderr, "accuracy_report: %s must be at least 1\n", a.c_str());
                return 2;
            }
            if (a == "--per-cell")
                perCell = static_cast<int>(v);
            else if (a == "--gallery")
                galleryCount = static_cast<int>(v);
            else
                seed = static_cast<unsigned>(v);
        } else {
            std::fprintf(
                stderr,
                "usage: accuracy_report [--per-cell N] [--seed S] [--gallery N] [--misses]\n");
            return a == "--help" ? 0 : 2;
        }
    }

    arCameraParam camera;
    if (arCameraRead(QUORVIX_SOURCE_DIR "/Data/camera_para.dat", 1, &camera) < 0) {
        std::fprintf(stderr, "accuracy_report: cannot read Data/camera_para.dat\n");
        return 1;
    }
    // Must come before any measuring: rawScore reads the distortion from the installed camera, not
    // from this local record.
    arCameraInstall(&camera);
    // The id given here is what the whole report calls ours; detection results are compared with
    // it.
    const int patternId = arPatternLoad(QUORVIX_SOURCE_DIR "/Data/patt.tolv");
    arSynthPicture* picture =
        arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
    if (patternId < 0 || picture == nullptr) return 1;

    std::mt19937 random(seed);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    // One list per mode, filled in step, so the same index in both refers to the same frame.
    std::vector<Result> results[2];
    const double fx = camera.matrix[0][0], fy = camera.matrix[1][1], cx = camera.matrix[0][2],
                 cy = camera.matrix[1][2];

    // Nine distances, six angles and five conditions make 270 cells; with the default of 3 per
    // cell that is up to 810 frames, each measured twice.
    for (double distance : kDistances)
        for (double angle : kAngles)
            for (int ci = 0; ci < static_cast<int>(sizeof kConditions / sizeof kConditions[0]);
                 ci++)
                for (int n = 0; n < perCell; n++) {
                    const Condition& cond = kConditions[ci];
                    Result r;
                    r.distance = distance;
                    r.angle = angle;
                    r.condition = ci;
                    arSynthMarker marker = {picture, kMarkerMm, 20.0, {}};
                    arSynthTruth truth;
                    bool placed = false;
                    // The same draws and tests as placeMarker, written out. A change to the
                    // placement rule has to be made in both, or the grid and the other sets no
                    // longer place markers alike.
                    for (int attempt = 0; attempt < 100 && !placed; attempt++) {
                        // The marker centre somewhere in view at this distance along the ray.
                        const double u = uniform(0.2, 0.8) * camera.width,
                                     v = uniform(0.2, 0.8) * camera.height;
                        double ray[3] = {(u - cx) / fx, (v - cy) / fy, 1.0};
                        const double len = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + 1.0);
                        const double t[3] = {ray[0] / len * distance, ray[1] / len * distance,
                                             distance / len};
                        makePose(angle * kDeg, uniform(0, 2 * kPi), uniform(0, 2 * kPi), t,
                                 marker.pose);
                        placed = arSynthProjectCorners(&camera, camera.width, camera.height,
                                                       kMarkerMm, marker.pose, &truth) == 0 &&
                                 truth.inside && truth.frontFacing;
                        // Whole in view: detection drops regions that reach the frame edge.
                        for (int k = 0; k < 4 && placed; k++)
                            placed = truth.observed[k][0] >= kEdge &&
                                     truth.observed[k][0] <= camera.width - 1 - kEdge &&
                                     truth.observed[k][1] >= kEdge &&
                                     truth.observed[k][1] <= camera.height - 1 - kEdge;
                    }
                    // A cell whose marker does not fit gets fewer frames; the frames column shows
                    // the number actually measured.
                    if (!placed) continue;
                    arSynthOptions options;
                    arSynthDefaultOptions(&options);
                    options.background = AR_SYNTH_BACKGROUND_CLUTTER;
                    options.blurSigma = cond.blur;
                    options.noiseSigma = cond.noise;
                    options.lightGradientX = cond.gradient;
                    options.seed = static_cast<uint32_t>(random());
                    arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1,
                                  &options, &truth);

                    for (int mode = 0; mode < 2; mode++) {
                        useMode(mode);
                        // A fresh copy for each mode, because evaluate adds to the corner and
                        // false-id fields and a shared record would carry the first mode's sums
                        // into the second.
                        Result m = r;
                        evaluate(frame.data(), truth, patternId, camera, mode, m);
                        results[mode].push_back(m);
                    }
                    useMode(0);
                }

    std::printf(
        "Accuracy on synthesised frames: 80 mm marker, Data/camera_para.dat (%dx%d), cluttered background, "
        "%d frame(s) per distance x angle x condition, seed %u.\n",
        static_cast<int>(camera.width), static_cast<int>(camera.height), perCell, seed);
    std::printf(
        "det%%: marker found at its place; id%%: found with our id and the true direction; false: markers "
        "given our id elsewhere or in a wrong direction;\n"
        "c.*: corner error in ideal pixels (mean of the 4 corners averaged, worst corner, mean offset "
        "towards the marker centre);\n"
        "t/r: pose error of correctly identified markers (translation mm, rotation degrees); ex.*: medians "
        "of the pose from the exact corners.\n\n");

    // Accepts two of the five conditions and four of the six angles. Combined with near, which
    // takes the four distances from 300 to 600 mm, that leaves 32 cells, 96 frames at the default
    // count.
    auto mildFrame = [](const Result& r) { return kConditions[r.condition].mild && r.angle <= 45; };
    auto near = [](const Result& r) { return r.distance >= 300 && r.distance <= 600; };
    for (int mode = 0; mode < 2; mode++) {
        const std::vector<Result>& all = results[mode];
        std::printf("=== %s mode ===\n", kModeNames[mode]);
        printHeader("distance");
        for (double d : kDistances)
            printRow(std::to_string(static_cast<int>(d / 10)) + " cm", all,
                     [&](const Result& r) { return r.distance == d; });
        std::printf("\n");
        printHeader("viewing angle");
        for (double a : kAngles)
            printRow(std::to_string(static_cast<int>(a)) + " deg", all,
                     [&](const Result& r) { return r.angle == a; });
        std::printf("\n");
        printHeader("condition");
        for (int c = 0; c < static_cast<int>(sizeof kConditions / sizeof kConditions[0]); c++)
            printRow(kConditions[c].name, all, [&](const Result& r) { return r.condition == c; });
        printRow("all", all, [](const Result&) { return true; });
        std::printf("\n");
        printHeader("subset");
        printRow("mild frames (clean/mild, <= 45 deg)", all, mildFrame);
        printRow("30-60 cm, all angles and conditions", all, near);
        printRow("30-60 cm, mild frames", all,
                 [&](const Result& r) { return near(r) && mildFrame(r); });
        std::printf("\n");
    }

    // Both modes side by side on the figures the targets name.
    double mildCorner[2], mildMm[2], mildDeg[2], allCorner[2], mildRate[2];
    // Corner and pose figures cover just frames that were found or posed, so misses cannot worsen
    // them; mildRate is kept beside them because it does count the misses.
    for (int mode = 0; mode < 2; mode++) {
        std::vector<double> corner, cornerAll, mm, deg;
        int mildFrames = 0, mildDetected = 0;
        for (const Result& r : results[mode]) {
            if (r.detected) cornerAll.push_back(r.cornerMean);
            if (r.detected && mildFrame(r)) corner.push_back(r.cornerMean);
            if (near(r) && mildFrame(r) && r.posed) mm.push_back(r.mm), deg.push_back(r.deg);
            if (mildFrame(r)) mildFrames++, mildDetected += r.detected;
        }
        mildCorner[mode] = meanOf(corner);
        allCorner[mode] = meanOf(cornerAll);
        mildMm[mode] = median(mm);
        mildDeg[mode] = median(deg);
        mildRate[mode] = mildFrames ? 100.0 * mildDetected / mildFrames : NAN;
    }

    // Indexed by mode, then distance. Both rows use the same seed, so the pairs compared later
    // come from identical frames.
    const Jitter jitter[2][3] = {{measureJitter(camera, picture, patternId, 400, 0, seed),
                                  measureJitter(camera, picture, patternId, 600, 0, seed),
                                  measureJitter(camera, picture, patternId, 900, 0, seed)},
                                 {measureJitter(camera, picture, patternId, 400, 1, seed),
                                  measureJitter(camera, picture, patternId, 600, 1, seed),
                                  measureJitter(camera, picture, patternId, 900, 1, seed)}};
    HardSet hard[2];
    Gallery gallery[2];
    // The sizes follow --per-cell: by default 300 hard frames and 120 foreign markers, the latter
    // unless --gallery sets its own number.
    measureHard(camera, picture, patternId, 100 * perCell, seed, hard);
    measureGallery(camera, patternId, galleryCount > 0 ? galleryCount : 40 * perCell, seed,
                   gallery);

    std::printf("=== both modes ===\n");
    std::printf("%-52s %12s %12s\n", "figure", kModeNames[0], kModeNames[1]);
    // Each value is turned into text first so that different precisions share one right-aligned
    // column. format must be a conversion for double, which is why counts are converted before
    // they are passed in.
    auto row = [](const char* name, const double v[2], const char* format) {
        char a[32], b[32];
        std::snprintf(a, sizeof a, format, v[0]);
        std::snprintf(b, sizeof b, format, v[1]);
        std::printf("%-52s %12s %12s\n", name, a, b);
    };
    row("corner error mean, mild frames (px)", mildCorner, "%.3f");
    row("corner error mean, all frames (px)", allCorner, "%.3f");
    row("translation median, 30-60 cm mild (mm)", mildMm, "%.2f");
    row("rotation median, 30-60 cm mild (deg)", mildDeg, "%.3f");
    row("detection on mild frames (%)", mildRate, "%.1f");
    for (int k = 0; k < 3; k++) {
        char name[64];
        const double t[2] = {jitter[0][k].mm, jitter[1][k].mm},
                     r[2] = {jitter[0][k].deg, jitter[1][k].deg};
        const double n[2] = {double(jitter[0][k].posed), double(jitter[1][k].posed)};
        std::snprintf(name, sizeof name, "still marker at %d cm: translation RMS (mm)",
                      jitter[0][k].distance / 10);
        row(name, t, "%.3f");
        std::snprintf(name, sizeof name, "still marker at %d cm: rotation RMS (deg)",
                      jitter[0][k].distance / 10);
        row(name, r, "%.4f");
        std::snprintf(name, sizeof name, "still marker at %d cm: frames posed of %d",
                      jitter[0][k].distance / 10, kJitterFrames);
        row(name, n, "%.0f");
    }
    const double hardFound[2] = {hard[0].foundRate(), hard[1].foundRate()};
    const double hardId[2] = {hard[0].identifiedRate(), hard[1].identifiedRate()};
    const double hardFalse[2] = {double(hard[0].falseIds), double(hard[1].falseIds)};
    char name[96];
    // The frame count of mode 0 stands for both modes, since they are counted together on the same
    // frames.
    std::snprintf(name, sizeof name, "hard frames (%d): found (%%)", hard[0].frames);
    row(name, hardFound, "%.1f");
    row("hard frames: identified (%)", hardId, "%.1f");
    row("hard frames: false identifications", hardFalse, "%.0f");
    const double galleryFalse[2] = {double(gallery[0].falseIds), double(gallery[1].falseIds)};
    const double galleryFound[2] = {double(gallery[0].found), double(gallery[1].found)};
    std::snprintf(name, sizeof name, "gallery of %d markers not ours: found", gallery[0].frames);
    row(name, galleryFound, "%.0f");
    row("gallery: given our id", galleryFalse, "%.0f");

    std::printf(
        "\nMatch scores (before any acceptance rule) of found markers, percentiles 1/10/50/90/99 and max;\n"
        "true: our marker in the grid and the hard set; not ours: the gallery. Accepted in the precise "
        "mode: score >= %.2f and %.2f ahead of the next pattern or turn.\n",
        arSettingsDefault().preciseAccept, arSettingsDefault().preciseMargin);
    for (int mode = 0; mode < 2; mode++) {
        std::vector<double> truth;
        // NaN has to stay out: it compares false with everything, and sorting for the percentiles
        // needs a consistent order.
        for (const Result& r : results[mode])
            if (r.detected && !std::isnan(r.score)) truth.push_back(r.score);
        truth.insert(truth.end(), hard[mode].scores.begin(), hard[mode].scores.end());
        printSpread((std::string(kModeNames[mode]) + ", true").c_str(), truth);
        printSpread((std::string(kModeNames[mode]) + ", not ours").c_str(), gallery[mode].scores);
        if (mode == 1) printSpread("precise, not ours: lead over next", gallery[mode].leads);
    }

    std::printf("\nTargets of the precise mode\n");
    // Any comparison with NaN is false, so a figure without data reads as missed and not as met.
    auto verdict = [](bool ok) { return ok ? "met" : "missed"; };
    std::printf("corner error mean on mild frames <= 0.15 px: %.3f px, %s\n", mildCorner[1],
                verdict(mildCorner[1] <= 0.15));
    std::printf(
        "translation median <= 0.5 mm and rotation median <= 0.1 deg at 30-60 cm, mild: %.2f mm, %.3f deg, %s\n",
        mildMm[1], mildDeg[1], verdict(mildMm[1] <= 0.5 && mildDeg[1] <= 0.1));
    double worst = 0;
    // A run without a spread becomes a huge number. std::max would keep its first argument when
    // the second is NaN, so the failed run would otherwise vanish and the target could read as
    // met.
    for (int k = 0; k < 3; k++)
        worst = std::max(worst, std::isnan(jitter[1][k].mm) ? 1e9 : jitter[1][k].mm);
    std::printf("still-marker translation RMS <= 0.1 mm at 40-90 cm: worst %.3f mm, %s\n", worst,
                verdict(worst <= 0.1));
    std::printf(
        "hard frames >= 95%% found, >= 93%% identified, no false id: %.1f%%, %.1f%%, %d, %s\n",
        hardFound[1], hardId[1], hard[1].falseIds,
        verdict(hardFound[1] >= 95 && hardId[1] >= 93 && hard[1].falseIds == 0));
    std::printf("markers not ours never given our id: %d of %d, %s\n", gallery[1].falseIds,
                gallery[1].frames, verdict(gallery[1].falseIds == 0));
    std::printf("detection on mild frames 100%%: %.1f%%, %s\n", mildRate[1],
                verdict(mildRate[1] >= 100.0));

    // Lists the frames that lower id%, so it covers found markers with a wrong id or turn as well
    // as missed ones. Position and area come from the truth and are therefore known for missed
    // markers too.
    if (listMisses) {
        for (int mode = 0; mode < 2; mode++) {
            std::printf(
                "\nFrames where the marker was not found or not identified in its direction (%s):\n",
                kModeNames[mode]);
            for (const Result& r : results[mode])
                if (!r.correct)
                    std::printf(
                        "  %4.0f cm %3.0f deg %-36s %s, true centre (%.0f, %.0f), area %.0f px\n",
                        r.distance / 10, r.angle, kConditions[r.condition].name,
                        r.detected ? "wrong id or direction" : "not found", r.centre[0],
                        r.centre[1], r.area);
        }
    }
    // Freed last because the grid, the still-marker runs and the hard set all render from this one
    // picture.
    arSynthPictureFree(picture);
    return 0;
}
