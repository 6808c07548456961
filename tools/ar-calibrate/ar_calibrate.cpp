// ar-calibrate: calibrates a camera from views of a printed chessboard, taken
// from a folder of pictures or live from a video configuration, and writes the
// camera file. With --target it writes the printable chessboard instead.
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "camera/check.h"
#include "math/timer.h"
#include "tools/ar-calibrate/camera_fit.h"
#include "tools/ar-calibrate/target_sheet.h"
#include "tools/ar-track/image_file.h"
#include "tools/cli/cli.h"
#include "tools/cli/output_file.h"
#include "video/video.h"
#include "video/video_status.h"

namespace fs = std::filesystem;

namespace {

const char* const kName = "ar-calibrate";

// The defaults and limits quoted here are plain text. They repeat the values in Options and the
// ranges in parse, so a change there has to be made here too.
const char* const kUsage =
    "usage: ar-calibrate (--pictures DIR | --video CONFIG [--views N]) --out FILE\n"
    "                    [--corners CxR] [--square MM]\n"
    "       ar-calibrate --target OUT.pdf [--corners CxR] [--square MM]\n"
    "\n"
    "Finds a printed chessboard in each view, fits this project's camera model to\n"
    "all views (camera matrix, distortion centre and factor) by least squares on\n"
    "the reprojection error, writes the camera file and prints the error and the\n"
    "parameters. Print Data/calibration-target.pdf (A4, 9x6 inner corners, 25 mm\n"
    "squares) at 100 % scale and glue it flat.\n"
    "\n"
    "  --pictures DIR   PNG or JPEG pictures of the target, all of one size\n"
    "  --video CONFIG   take views live from a video configuration: hold the target\n"
    "                   still in a new place or tilt for each view\n"
    "  --views N        with --video: views to take (default 15)\n"
    "  --out FILE       the camera file to write\n"
    "  --corners CxR    inner corners of the chessboard (default 9x6)\n"
    "  --square MM      side of one square in mm (default 25)\n"
    "  --target OUT.pdf write a printable chessboard (A4 when it fits)\n"
    "  --help, --version\n"
    "\n"
    "Good views: 10 to 20, the target tilted up to about 45 degrees in different\n"
    "directions, near every edge and corner of the frame. At least 3 are needed.\n"
    "Exit status: 0 done, 1 calibration failed, 2 bad usage.\n";

// A null path means the option wasn't given; parse and main choose the mode by that. The other
// members hold the defaults used when an option is absent.
struct Options {
    const char* pictures = nullptr;
    const char* video = nullptr;
    const char* out = nullptr;
    const char* target = nullptr;
    int views = 15;
    cv::Size corners{9, 6};
    double square = 25.0;
};

// Returns 0 to go on, or the exit status that cliUsageError gives, which main returns as it is. A
// repeated option overwrites the earlier value.
int parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const bool known = arg == "--pictures" || arg == "--video" || arg == "--out" ||
                           arg == "--target" || arg == "--views" || arg == "--corners" ||
                           arg == "--square";
        // The name is checked before a value is fetched, so a misspelt option is reported as
        // unknown and not as lacking a value.
        if (!known)
            return cliUsageError(
                kName,
                (cliLooksLikeOption(argv[i]) ? "unknown option " : "unexpected argument ") + arg);
        // The index goes in by address so that the value is stepped over; otherwise the next turn
        // would judge it as an argument of its own.
        const char* v = cliValue(argc, argv, &i);
        if (v == nullptr) return cliUsageError(kName, arg + " needs a value");
        std::string why;
        if (arg == "--pictures") {
            o->pictures = v;
        } else if (arg == "--video") {
            o->video = v;
        } else if (arg == "--out") {
            o->out = v;
        } else if (arg == "--target") {
            o->target = v;
        } else if (arg == "--views") {
            long n = 0;
            // The lower bound matches the three views the usage text asks for, and the upper one
            // keeps the cast to int within range.
            if (!cliWhole(arg, v, 3, 200, &n, &why)) return cliUsageError(kName, why);
            o->views = static_cast<int>(n);
        } else if (arg == "--square") {
            if (!cliReal(arg, v, 1.0, 1000.0, false, &o->square, &why))
                return cliUsageError(kName, why);
        } else {
            // Only --corners is left here. An option added to the known list without its own
            // branch above would land here and be read as a size.
            int c = 0, r = 0;
            if (!cliSize(arg, v, 3, 40, &c, &r, &why)) return cliUsageError(kName, why);
            // A grid with equal sides looks the same after a quarter turn, so the order of the
            // found corners couldn't be tied to one orientation of the board.
            if (c == r)
                return cliUsageError(
                    kName, "--corners needs CxR, two different numbers in 3..40 (for example 9x6)");
            o->corners = {c, r};
        }
    }
    if (o->target != nullptr) {
        if (o->pictures || o->video || o->out)
            return cliUsageError(kName, "--target writes the chessboard only");
        return 0;
    }
    // The two tests are equal when both sources are given or neither is, so one comparison refuses
    // both mistakes.
    if ((o->pictures != nullptr) == (o->video != nullptr))
        return cliUsageError(kName, "give either --pictures DIR or --video CONFIG");
    if (o->out == nullptr) return cliUsageError(kName, "--out FILE is required");
    return 0;
}

// Lists the board's corners in mm, row by row on the plane z = 0. The order must be that of the
// corner finder, because the fit pairs target and seen points by index. With 9x6 corners and 25 mm
// squares, r = 1 and c = 2 gives index 11 at (50, 25, 0).
std::vector<cv::Point3f> targetPoints(const Options& o)
{
    std::vector<cv::Point3f> points;
    for (int r = 0; r < o.corners.height; r++)
        for (int c = 0; c < o.corners.width; c++)
            points.push_back(
                {static_cast<float>(c * o.square), static_cast<float>(r * o.square), 0.0f});
    return points;
}

// The chessboard's inner corners in a grey picture, refined to sub-pixel.
bool findTarget(const cv::Mat& grey, const cv::Size& corners, std::vector<cv::Point2f>* found)
{
    // Succeeds only when the full grid is found. On false the list may hold some of the corners,
    // so callers must not use it.
    if (!cv::findChessboardCorners(grey, corners, *found,
                                   cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE))
        return false;
    // Each corner is refined in a window reaching 11 pixels to every side, until it moves less
    // than 0.01 pixel or 40 rounds are done.
    cv::cornerSubPix(grey, *found, cv::Size(11, 11), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 40, 0.01));
    return true;
}

// Which of the 3 x 3 parts of the frame the views have touched.
struct Coverage {
    // Indexed row first, as cell[y][x]; the name table in missing() uses the same order.
    bool cell[3][3] = {};
    void add(const std::vector<cv::Point2f>& points, int width, int height)
    {
        for (const cv::Point2f& p : points) {
            // At width 640, x = 500 gives 3 * 500 / 640 = 2.34 and so column 2. A point on the
            // right edge would give 3, which the clamp brings back into the array.
            const int cx = std::clamp(static_cast<int>(3 * p.x / width), 0, 2);
            const int cy = std::clamp(static_cast<int>(3 * p.y / height), 0, 2);
            cell[cy][cx] = true;
        }
    }
    int count() const
    {
        int n = 0;
        for (const auto& row : cell)
            for (bool c : row) n += c;
        return n;
    }
    // Joins the untouched parts from top left to bottom right. The text is empty when all nine are
    // covered, which lets reportView print it without a test.
    std::string missing() const
    {
        static const char* const names[3][3] = {{"top left", "top", "top right"},
                                                {"left", "centre", "right"},
                                                {"bottom left", "bottom", "bottom right"}};
        std::string text;
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 3; x++)
                if (!cell[y][x]) text += (text.empty() ? "" : ", ") + std::string(names[y][x]);
        return text;
    }
};

void reportView(int index, const std::string& source, const char* verdict, const Coverage& coverage)
{
    std::printf("view %d (%s): %s; frame covered %d/9%s%s\n", index, source.c_str(), verdict,
                coverage.count(), coverage.count() < 9 ? ", not yet: " : "",
                coverage.missing().c_str());
    // Flushed at once, because in a live run the user waits for this line before moving the board,
    // and output to a pipe would otherwise sit in the buffer.
    std::fflush(stdout);
}

// Returns 1 only when the folder can't be read. A picture that fails is reported and skipped, and
// whether enough views remain is left to the fit.
int collectPictures(const Options& o, std::vector<CameraFitView>* views, cv::Size* size)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(o.pictures, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // When the folder can't be opened the iterator starts at its end, so the loop above does
    // nothing and the error shows up here.
    if (ec) {
        std::fprintf(stderr, "%s: cannot read folder %s: %s\n", kName, o.pictures,
                     ec.message().c_str());
        return 1;
    }
    // Directory order is unspecified. Sorting keeps the view numbers the same from run to run, and
    // also which picture sets the common size.
    std::sort(files.begin(), files.end());
    Coverage coverage;
    int index = 0;
    for (const fs::path& file : files) {
        const std::string ext = file.extension().string();
        if (ext != ".png" && ext != ".PNG" && ext != ".jpg" && ext != ".JPG" && ext != ".jpeg" &&
            ext != ".JPEG")
            continue;
        // Counts each picture tried, so rejected ones use up a number too.
        index++;
        std::string why;
        arSynthPicture* picture = arImageRead(file.c_str(), &why);
        if (picture == nullptr) {
            reportView(index, file.filename().string(), ("rejected: " + why).c_str(), coverage);
            continue;
        }
        // The matrix only wraps the picture's pixels. The conversion writes grey into memory of
        // its own, so the picture can be freed right after it.
        cv::Mat rgb(picture->height, picture->width, CV_8UC3, picture->rgb), grey;
        cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
        arSynthPictureFree(picture);
        // A width of 0 means no picture has been read yet. The first readable one sets the size
        // for all, even if no chessboard is then found in it.
        if (size->width == 0) *size = grey.size();
        if (grey.size() != *size) {
            reportView(index, file.filename().string(),
                       "rejected: its size differs from the first picture's", coverage);
            continue;
        }
        CameraFitView view;
        if (!findTarget(grey, o.corners, &view.seen)) {
            reportView(index, file.filename().string(),
                       "rejected: the whole chessboard was not found", coverage);
            continue;
        }
        view.target = targetPoints(o);
        coverage.add(view.seen, size->width, size->height);
        views->push_back(view);
        reportView(index, file.filename().string(), "taken", coverage);
    }
    return 0;
}

// Mean distance each corner moved between two views; the corner finder may
// list a turned board from its other end, so both orders are tried.
double meanMoved(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b)
{
    // Views that can't be compared count as very far apart, so they don't block a new view.
    if (a.empty() || a.size() != b.size()) return 1e30;
    double same = 0.0, reversed = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        same += cv::norm(a[i] - b[i]);
        // Pairs the first corner with the last: with 54 corners, a[0] goes with b[53]. If the
        // finder lists an unmoved board from the other end, the direct sum is large but this one
        // is near 0, and the smaller of the two decides.
        reversed += cv::norm(a[i] - b[b.size() - 1 - i]);
    }
    return std::min(same, reversed) / a.size();
}

// Live views: a view is taken when the whole target is seen and has moved
// well away from every view taken so far.
int collectLive(const Options& o, std::vector<CameraFitView>* views, cv::Size* size)
{
    int width = 0, height = 0;
    // The size is asked for only once the open has succeeded, since || stops at the first failure.
    if (arVideoOpen(o.video) < 0 || arVideoInqSize(&width, &height) < 0) {
        std::fprintf(stderr, "%s: cannot open the video configuration %s\n", kName, o.video);
        return 1;
    }
    *size = cv::Size(width, height);
    arVideoCapStart();
    std::printf(
        "hold the chessboard in view; a view is taken each time it stands still in a new place\n");
    std::fflush(stdout);
    Coverage coverage;
    // Corners of the last frame if it showed the whole board, otherwise empty. The stillness test
    // compares against them.
    std::vector<cv::Point2f> previous;
    size_t lastAlike = 0;
    // Started before the first frame, so a source that delivers nothing at all also runs into the
    // ten-second limit.
    auto lastFrame = std::chrono::steady_clock::now();
    int index = 0;
    while (static_cast<int>(views->size()) < o.views) {
        const uint8_t* frame = arVideoGetImage();
        if (frame == nullptr) {
            // An ended source isn't an error: the views taken so far go on to the fit. The time
            // limit below ends the loop the same way.
            if (arVideoEnded()) {
                std::printf("the video source has ended; calibrating with %zu views\n",
                            views->size());
                break;
            }
            if (std::chrono::steady_clock::now() - lastFrame > std::chrono::seconds(10)) {
                std::fprintf(stderr, "%s: no frame for 10 s; stopping with %zu views\n", kName,
                             views->size());
                break;
            }
            // Waits a little between polls so that an idle source doesn't keep a processor core
            // busy.
            arTimerSleep(5);
            continue;
        }
        lastFrame = std::chrono::steady_clock::now();
        // Wraps the frame without copying. The const_cast is there because cv::Mat takes a plain
        // pointer; the pixels are only read.
        cv::Mat bgra(height, width, CV_8UC4, const_cast<uint8_t*>(frame)), grey;
        cv::cvtColor(bgra, grey, cv::COLOR_BGRA2GRAY);
        // Must come after the conversion: grey is a copy, and nothing below reads the frame, so it
        // needn't be kept during the slow corner search.
        arVideoCapNext();
        std::vector<cv::Point2f> found;
        // Unlike findTarget, this adds the fast check, which gives up early on frames without a
        // board and lets the loop keep pace with the source.
        if (!cv::findChessboardCorners(grey, o.corners, found,
                                       cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE |
                                           cv::CALIB_CB_FAST_CHECK)) {
            // Forgetting the corners means the board must be found in two frames running before it
            // can count as still.
            previous.clear();
            continue;
        }
        // Still: the corners moved less than a pixel since the last frame.
        bool still = previous.size() == found.size();
        // One corner that moved a full pixel is enough to fail. On the first sighting the sizes
        // differ, 0 against 54 for a 9x6 board, so the loop is skipped and still stays false.
        for (size_t i = 0; still && i < found.size(); i++)
            still = cv::norm(found[i] - previous[i]) < 1.0;
        // Saved before the refinement below, so the next frame's raw corners are compared with raw
        // ones.
        previous = found;
        if (!still) continue;
        cv::cornerSubPix(
            grey, found, cv::Size(11, 11), cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 40, 0.01));
        // Number of the first similar view counted from 1, with 0 for none; the search stops at
        // the first match.
        size_t alike = 0;
        for (size_t v = 0; v < views->size() && alike == 0; v++) {
            // The limit scales with the frame: at width 640 the corners must have moved 25.6
            // pixels on average.
            if (meanMoved(found, (*views)[v].seen) < 0.04 * width) alike = v + 1;
        }
        if (alike != 0) {
            // Said once per still spell, not for every frame of it.
            if (alike != lastAlike)
                std::printf("not taken: too like view %zu; move or tilt the target\n", alike);
            lastAlike = alike;
            std::fflush(stdout);
            continue;
        }
        lastAlike = 0;
        CameraFitView view;
        view.seen = found;
        view.target = targetPoints(o);
        coverage.add(found, width, height);
        views->push_back(view);
        reportView(++index, "live", "taken, now move or tilt the target", coverage);
    }
    // The loop is left only through its condition or a break, so capture is stopped and closed on
    // every way out of it.
    arVideoCapStop();
    arVideoClose();
    return 0;
}

void printCamera(const arCameraParam& c, const CameraFitReport& report)
{
    std::printf("reprojection error: %.3f px rms, %.3f px largest\n", report.rms, report.worst);
    std::printf("frame size         %d x %d\n", c.width, c.height);
    std::printf("focal length       %.2f, %.2f px (+- %.2f)\n", c.matrix[0][0], c.matrix[1][1],
                report.focalSigma);
    std::printf("principal point    (%.2f, %.2f)\n", c.matrix[0][2], c.matrix[1][2]);
    std::printf("distortion centre  (%.2f, %.2f)\n", c.distortion[0], c.distortion[1]);
    std::printf("distortion factor  %.4f\n", c.distortion[2]);
    std::printf("distortion scale   %.4f\n", c.distortion[3]);
}

}  // namespace

int main(int argc, char** argv)
{
    // A negative result means no standard option such as --help was answered and the run goes on;
    // otherwise the result is the exit status.
    const int answered = cliAnswerStandard(argc, argv, kName, kUsage);
    if (answered >= 0) return answered;
    Options o;
    if (const int bad = parse(argc, argv, &o)) return bad;
    // Writing the sheet is a complete run of its own: no views are collected and no camera file is
    // written.
    if (o.target != nullptr) {
        std::string why;
        if (arTargetSheetPdf(o.target, o.corners.width, o.corners.height, o.square, &why) < 0) {
            std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
            return 1;
        }
        return 0;
    }

    std::vector<CameraFitView> views;
    cv::Size size;
    const int collected =
        o.pictures != nullptr ? collectPictures(o, &views, &size) : collectLive(o, &views, &size);
    // Failing to open the folder or the video ends the run here, after the collector has printed
    // the reason.
    if (collected != 0) return collected;

    arCameraParam camera;
    CameraFitReport report;
    std::string why;
    if (cameraFitViews(views, size.width, size.height, &camera, &report, &why) < 0) {
        std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
        return 1;
    }
    // Both limits must be passed. With an overall error of 0.1 px, a view at 0.4 is four times
    // worse but still below half a pixel and stays quiet; at 0.3 px overall the limit is 0.9. This
    // only warns, and the view has already been used in the fit.
    for (size_t v = 0; v < report.viewRms.size(); v++)
        if (report.viewRms[v] > 3 * report.rms && report.viewRms[v] > 0.5)
            std::printf("view %zu fits badly (%.2f px rms): blurred or the target was not flat?\n",
                        v + 1, report.viewRms[v]);
    // The fit may end anywhere on poor views: what the tools would refuse is
    // not written. The file appears whole or not at all.
    char reason[160];
    if (arCameraCheck(&camera, reason, sizeof reason) < 0) {
        std::fprintf(stderr, "%s: the fitted camera is unusable (%s); nothing written\n", kName,
                     reason);
        return 1;
    }
    const std::string partial = cliPartialName(o.out);
    // The write is an argument, so it runs before cliFinishOutput is entered, which then gets its
    // success as a flag along with both names.
    if (!cliFinishOutput(partial, o.out, arCameraWrite(partial.c_str(), 1, &camera) == 0)) {
        std::fprintf(stderr, "%s: cannot write camera file %s\n", kName, o.out);
        return 1;
    }
    std::printf("wrote %s from %zu views\n", o.out, views.size());
    printCamera(camera, report);
    return 0;
}
