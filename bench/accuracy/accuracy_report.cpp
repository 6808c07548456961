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
//
// usage: accuracy_report [--per-cell N] [--seed S] [--misses]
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
#include "pose/pose.h"
#include "synth/synth.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kMarkerMm = 80.0;
constexpr double kEdge = 8.0;  // least distance of a drawn corner from the frame edge, pixels
const double kDistances[] = {200, 300, 400, 500, 600, 700, 800, 900, 1000};
const double kAngles[] = {0, 15, 30, 45, 60, 70};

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

struct Result {
    double distance, angle;
    int condition;
    double centre[2] = {0, 0};  // true marker centre, ideal pixels
    double area = 0;            // true marker area, pixels
    bool detected = false, correct = false;
    int falseIds = 0;
    double cornerMean = 0, cornerMax = 0, cornerInward = 0;
    bool posed = false, exactPosed = false;
    double mm = 0, deg = 0, exactMm = 0, exactDeg = 0;
};

// Pose facing the camera, tilted by exactly `tilt` about an in-plane axis at
// angle `axis`, turned by `turn` in its plane, centred at t.
void makePose(double tilt, double axis, double turn, const double t[3], double pose[3][4])
{
    const double ux = std::cos(axis), uy = std::sin(axis), c = std::cos(tilt), s = std::sin(tilt);
    const double tiltR[3][3] = {{c + ux * ux * (1 - c), ux * uy * (1 - c), uy * s},
                                {ux * uy * (1 - c), c + uy * uy * (1 - c), -ux * s},
                                {-uy * s, ux * s, c}};
    const double zc = std::cos(turn), zs = std::sin(turn);
    const double turnR[3][3] = {{zc, -zs, 0}, {zs, zc, 0}, {0, 0, 1}};
    const double flip[3] = {1, -1, -1};  // printed side towards the camera
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            double v = 0;
            for (int k = 0; k < 3; k++) v += tiltR[i][k] * turnR[k][j];
            pose[i][j] = flip[i] * v;
        }
        pose[i][3] = t[i];
    }
}

double rotationGapDeg(const double a[3][4], const double b[3][4])
{
    double trace = 0;
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++) trace += a[k][i] * b[k][i];
    return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) / kDeg;
}

double translationGap(const double a[3][4], const double b[3][4])
{
    return std::sqrt(std::pow(a[0][3] - b[0][3], 2) + std::pow(a[1][3] - b[1][3], 2) + std::pow(a[2][3] - b[2][3], 2));
}

double dist(const double a[2], const double b[2]) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

bool insideQuad(const double p[2], const double q[4][2])
{
    int sign = 0;
    for (int k = 0; k < 4; k++) {
        const double* a = q[k];
        const double* b = q[(k + 1) % 4];
        const double cross = (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]);
        const int s = cross > 0 ? 1 : -1;
        if (sign == 0) sign = s;
        else if (s != sign) return false;
    }
    return true;
}

double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double maxOf(const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

double meanOf(const std::vector<double>& v)
{
    if (v.empty()) return NAN;
    double s = 0;
    for (double x : v) s += x;
    return s / v.size();
}

void printHeader(const char* first)
{
    std::printf("%-36s %6s %6s %6s %5s | %6s %6s %7s | %7s %7s %6s %6s | %7s %6s\n", first, "frames", "det%",
                "id%", "false", "c.mean", "c.max", "c.inwd", "t.med", "t.max", "r.med", "r.max", "ex.t.md",
                "ex.r.md");
}

template <typename Pick>
void printRow(const std::string& name, const std::vector<Result>& all, Pick pick)
{
    int frames = 0, detected = 0, correct = 0, falseIds = 0;
    std::vector<double> cornerMean, cornerMax, inward, mm, deg, exactMm, exactDeg;
    for (const Result& r : all) {
        if (!pick(r)) continue;
        frames++;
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
    if (frames == 0) return;
    std::printf("%-36s %6d %6.1f %6.1f %5d | %6.3f %6.3f %7.3f | %7.2f %7.2f %6.2f %6.2f | %7.2f %6.2f\n",
                name.c_str(), frames, 100.0 * detected / frames, 100.0 * correct / frames, falseIds,
                meanOf(cornerMean), maxOf(cornerMax), meanOf(inward), median(mm), maxOf(mm), median(deg),
                maxOf(deg), median(exactMm), median(exactDeg));
}

}  // namespace

int main(int argc, char** argv)
{
    int perCell = 3;
    unsigned seed = 1;
    bool listMisses = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--misses") {
            listMisses = true;
        } else if ((a == "--per-cell" || a == "--seed") && i + 1 < argc) {
            const long v = std::strtol(argv[++i], nullptr, 10);
            if (v < 1) {
                std::fprintf(stderr, "accuracy_report: %s must be at least 1\n", a.c_str());
                return 2;
            }
            if (a == "--per-cell") perCell = static_cast<int>(v);
            else seed = static_cast<unsigned>(v);
        } else {
            std::fprintf(stderr, "usage: accuracy_report [--per-cell N] [--seed S] [--misses]\n");
            return a == "--help" ? 0 : 2;
        }
    }

    arCameraParam camera;
    if (arCameraRead(QUORVIX_SOURCE_DIR "/Data/camera_para.dat", 1, &camera) < 0) {
        std::fprintf(stderr, "accuracy_report: cannot read Data/camera_para.dat\n");
        return 1;
    }
    arCameraInstall(&camera);
    const int patternId = arPatternLoad(QUORVIX_SOURCE_DIR "/Data/patt.tolv");
    arSynthPicture* picture = arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
    if (patternId < 0 || picture == nullptr) return 1;

    std::mt19937 random(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    std::vector<Result> results;
    const double fx = camera.matrix[0][0], fy = camera.matrix[1][1], cx = camera.matrix[0][2],
                 cy = camera.matrix[1][2];
    const double centre[2] = {0, 0};

    for (double distance : kDistances)
        for (double angle : kAngles)
            for (int ci = 0; ci < static_cast<int>(sizeof kConditions / sizeof kConditions[0]); ci++)
                for (int n = 0; n < perCell; n++) {
                    const Condition& cond = kConditions[ci];
                    Result r;
                    r.distance = distance;
                    r.angle = angle;
                    r.condition = ci;
                    arSynthMarker marker = {picture, kMarkerMm, 20.0, {}};
                    arSynthTruth truth;
                    bool placed = false;
                    for (int attempt = 0; attempt < 100 && !placed; attempt++) {
                        // The marker centre somewhere in view at this distance along the ray.
                        const double u = uniform(0.2, 0.8) * camera.width, v = uniform(0.2, 0.8) * camera.height;
                        double ray[3] = {(u - cx) / fx, (v - cy) / fy, 1.0};
                        const double len = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + 1.0);
                        const double t[3] = {ray[0] / len * distance, ray[1] / len * distance, distance / len};
                        makePose(angle * kDeg, uniform(0, 2 * kPi), uniform(0, 2 * kPi), t, marker.pose);
                        placed = arSynthProjectCorners(&camera, camera.width, camera.height, kMarkerMm, marker.pose,
                                                       &truth) == 0 &&
                                 truth.inside && truth.frontFacing;
                        // Whole in view: detection drops regions that reach the frame edge.
                        for (int k = 0; k < 4 && placed; k++)
                            placed = truth.observed[k][0] >= kEdge && truth.observed[k][0] <= camera.width - 1 - kEdge &&
                                     truth.observed[k][1] >= kEdge && truth.observed[k][1] <= camera.height - 1 - kEdge;
                    }
                    if (!placed) continue;
                    arSynthOptions options;
                    arSynthDefaultOptions(&options);
                    options.background = AR_SYNTH_BACKGROUND_CLUTTER;
                    options.blurSigma = cond.blur;
                    options.noiseSigma = cond.noise;
                    options.lightGradientX = cond.gradient;
                    options.seed = static_cast<uint32_t>(random());
                    arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1, &options, &truth);

                    arMarker* markers = nullptr;
                    int count = 0;
                    if (arMarkerDetectPlain(frame.data(), arSettingsDefault().threshold, &markers, &count) < 0) count = 0;
                    double truthCentre[2] = {0, 0};
                    for (int k = 0; k < 4; k++)
                        truthCentre[0] += truth.ideal[k][0] / 4, truthCentre[1] += truth.ideal[k][1] / 4;
                    r.centre[0] = truthCentre[0];
                    r.centre[1] = truthCentre[1];
                    for (int k = 0; k < 4; k++) {
                        const double* a = truth.ideal[k];
                        const double* b = truth.ideal[(k + 1) % 4];
                        r.area += 0.5 * (a[0] * b[1] - b[0] * a[1]);
                    }
                    r.area = std::fabs(r.area);
                    const arMarker* found = nullptr;
                    for (int i = 0; i < count; i++) {
                        double mc[2] = {0, 0};
                        for (int k = 0; k < 4; k++) mc[0] += markers[i].corners[k][0] / 4, mc[1] += markers[i].corners[k][1] / 4;
                        const bool here = insideQuad(mc, truth.ideal) && dist(mc, truthCentre) < 0.25 * dist(truth.ideal[0], truth.ideal[2]);
                        if (here && found == nullptr) {
                            found = &markers[i];
                        } else if (markers[i].patternId == patternId) {
                            r.falseIds++;
                        }
                    }
                    if (found != nullptr) {
                        r.detected = true;
                        const int d = arSynthTrueDirection(found->corners, &truth);
                        for (int k = 0; k < 4; k++) {
                            const double* c = found->corners[(k + 4 - d) % 4];
                            const double e = dist(c, truth.ideal[k]);
                            r.cornerMean += e / 4;
                            r.cornerMax = std::max(r.cornerMax, e);
                            // Offset towards the marker centre (positive: the corner sits inside).
                            const double toCentre[2] = {truthCentre[0] - truth.ideal[k][0], truthCentre[1] - truth.ideal[k][1]};
                            const double l = std::hypot(toCentre[0], toCentre[1]);
                            r.cornerInward += ((c[0] - truth.ideal[k][0]) * toCentre[0] + (c[1] - truth.ideal[k][1]) * toCentre[1]) / l / 4;
                        }
                        if (found->patternId == patternId && found->direction != d) r.falseIds++;
                        r.correct = found->patternId == patternId && found->direction == d;
                        double T[3][4];
                        if (r.correct && arPoseFromMarker(found, centre, kMarkerMm, T) >= 0) {
                            r.posed = true;
                            r.mm = translationGap(T, truth.pose);
                            r.deg = rotationGapDeg(T, truth.pose);
                        }
                        // The pose stage alone: exact corners, lines through them.
                        arMarker exact = *found;
                        exact.direction = d;
                        for (int k = 0; k < 4; k++) {
                            exact.corners[(k + 4 - d) % 4][0] = truth.ideal[k][0];
                            exact.corners[(k + 4 - d) % 4][1] = truth.ideal[k][1];
                        }
                        for (int i = 0; i < 4; i++) {
                            const double* a = exact.corners[i];
                            const double* b = exact.corners[(i + 1) % 4];
                            double nx = b[1] - a[1], ny = a[0] - b[0];
                            const double l = std::hypot(nx, ny);
                            nx /= l, ny /= l;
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
                    results.push_back(r);
                }

    std::printf("Accuracy on synthesised frames: 80 mm marker, Data/camera_para.dat (%dx%d), cluttered background, "
                "%d frame(s) per distance x angle x condition, seed %u.\n",
                static_cast<int>(camera.width), static_cast<int>(camera.height), perCell, seed);
    std::printf("det%%: marker found at its place; id%%: found with our id and the true direction; false: markers "
                "given our id elsewhere or in a wrong direction;\n"
                "c.*: corner error in ideal pixels (mean of the 4 corners averaged, worst corner, mean offset "
                "towards the marker centre);\n"
                "t/r: pose error of correctly identified markers (translation mm, rotation degrees); ex.*: medians "
                "of the pose from the exact corners.\n\n");

    printHeader("distance");
    for (double d : kDistances)
        printRow(std::to_string(static_cast<int>(d / 10)) + " cm", results, [&](const Result& r) { return r.distance == d; });
    std::printf("\n");
    printHeader("viewing angle");
    for (double a : kAngles)
        printRow(std::to_string(static_cast<int>(a)) + " deg", results, [&](const Result& r) { return r.angle == a; });
    std::printf("\n");
    printHeader("condition");
    for (int c = 0; c < static_cast<int>(sizeof kConditions / sizeof kConditions[0]); c++)
        printRow(kConditions[c].name, results, [&](const Result& r) { return r.condition == c; });
    printRow("all", results, [](const Result&) { return true; });

    auto mildFrame = [](const Result& r) { return kConditions[r.condition].mild && r.angle <= 45; };
    auto near = [](const Result& r) { return r.distance >= 300 && r.distance <= 600; };
    std::printf("\nTargets\n");
    printHeader("subset");
    printRow("mild frames (clean/mild, <= 45 deg)", results, mildFrame);
    printRow("30-60 cm, all angles and conditions", results, near);
    printRow("30-60 cm, mild frames", results, [&](const Result& r) { return near(r) && mildFrame(r); });

    std::vector<double> corner, mm, deg;
    int mildFrames = 0, mildDetected = 0;
    for (const Result& r : results) {
        if (r.detected) corner.push_back(r.cornerMean);
        if (near(r) && r.posed) mm.push_back(r.mm), deg.push_back(r.deg);
        if (mildFrame(r)) mildFrames++, mildDetected += r.detected;
    }
    const double cornerMean = meanOf(corner), mmMed = median(mm), degMed = median(deg);
    const double mildRate = mildFrames ? 100.0 * mildDetected / mildFrames : NAN;
    std::printf("corner error mean <= 0.2 px: %.3f px, %s\n", cornerMean, cornerMean <= 0.2 ? "met" : "missed");
    std::printf("pose median at 30-60 cm <= 2 mm and 0.2 deg: %.2f mm, %.3f deg, %s\n", mmMed, degMed,
                mmMed <= 2.0 && degMed <= 0.2 ? "met" : "missed");
    std::printf("detection on mild frames 100%%: %.1f%%, %s\n", mildRate, mildRate >= 100.0 ? "met" : "missed");
    if (listMisses) {
        std::printf("\nFrames where the marker was not found or not identified in its direction:\n");
        for (const Result& r : results)
            if (!r.correct)
                std::printf("  %4.0f cm %3.0f deg %-36s %s, true centre (%.0f, %.0f), area %.0f px\n", r.distance / 10,
                            r.angle, kConditions[r.condition].name, r.detected ? "wrong id or direction" : "not found",
                            r.centre[0], r.centre[1], r.area);
    }
    arSynthPictureFree(picture);
    return 0;
}
