// ar-track: the viewer's marker tracking run offline over image files or a
// video configuration, one JSON object per frame on standard output.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/installed_data.h"
#include "camera/camera_param.h"
#include "camera/check.h"
#include "detect/detect.h"
#include "base/message.h"
#include "math/timer.h"
#include "pattern/check.h"
#include "pattern/table.h"
#include "pose/pose.h"
#include "tools/ar-track/image_file.h"
#include "tools/cli/cli.h"
#include "video/video.h"

namespace {

// Printed from two places: cliAnswerStandard gets it, and main prints it when parseOptions sets
// the help flag. The defaults 80.0 and 3000 repeat those in Options by hand, so change them
// together; the threshold default comes from the library's settings record.
const char* const kUsage =
    "usage: ar-track --camera FILE --pattern FILE [--pattern FILE ...] [--width MM]\n"
    "                [--threshold N] [--described] (--video CONFIG.xml [--plain] [--frames N] [--idle-ms MS] |\n"
    "                [--sequence] IMAGE ...)\n"
    "\n"
    "Finds markers in each frame the way the viewer does and prints one JSON object\n"
    "per frame (JSON Lines) on standard output.\n"
    "\n"
    "  --camera FILE      camera parameter file; resized to each frame's width\n"
    "  --pattern FILE     pattern file; repeat for more, ids 0, 1, ... in the order given\n"
    "  --width MM         marker width for the pose (default 80.0)\n"
    "  --threshold N      darkness threshold 0..255 (default 100)\n"
    "  --plain            with --video: detect without the frame-to-frame history\n"
    "  --sequence         images are frames of one sequence: carry the history from\n"
    "                     one to the next (by default each picture stands alone)\n"
    "  --described        the library's described behaviour exactly, without the precise\n"
    "                     mode (sub-pixel sides, converged pose, strict identification)\n"
    "  --video CONFIG     take frames from a capture configuration (use mode=\"every\"\n"
    "                     in it to get every frame of a file once)\n"
    "  --frames N         with --video: stop after N frames\n"
    "  --idle-ms MS       with --video: stop when no frame came for MS ms (default 3000)\n"
    "  IMAGE ...          PNG or JPEG files, one frame each\n"
    "  --help, --version\n"
    "\n"
    "Each line: {\"frame\", \"source\", \"width\", \"height\", \"markers\": [{\"patternId\",\n"
    "\"direction\", \"confidence\", \"area\", \"centre\", \"corners\", \"lines\"[, \"transform\",\n"
    "\"error\"]}]}; transform and error only for identified markers whose pose was\n"
    "estimated. A frame that cannot be read or fails detection carries \"error\" instead.\n"
    "Exit status: 0 when every frame was processed, 1 after a bad file or frame, 2 for\n"
    "bad usage.\n";

// The char pointers point into argv and are not owned. A null camera means the option was missing,
// a null video selects image mode, and frames at -1 means no limit.
struct Options {
    const char* camera = nullptr;
    std::vector<const char*> patterns;
    double width = 80.0;
    int threshold = -1;  // -1: the settings record's
    // Taken from --plain for video only; in image mode parseOptions overwrites it with the
    // opposite of sequence.
    bool plain = false;
    bool described = false;
    bool sequence = false;
    const char* video = nullptr;
    long frames = -1;
    // The default doubles as the mark for "not given" when parseOptions refuses video options
    // beside images, so a new default must be changed there too.
    long idleMs = 3000;
    std::vector<const char*> images;
};

// Null until main sets it, which has to happen before trackFrame or reportUnreadable writes a
// line.
FILE* jsonOut = nullptr;

void toStderr(const char* text, void*) { std::fputs(text, stderr); }

int usageError(const std::string& why) { return cliUsageError("ar-track", why); }

// 0 on success, otherwise the exit status; *help set for --help.
int parseOptions(int argc, char** argv, Options* o, bool* help)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const char* v = nullptr;
        if (arg == "--help" || arg == "-h") {
            *help = true;
            return 0;
        } else if (arg == "--plain") {
            o->plain = true;
        } else if (arg == "--described") {
            o->described = true;
        } else if (arg == "--sequence") {
            o->sequence = true;
        } else if (arg == "--camera" || arg == "--pattern" || arg == "--width" ||
                   arg == "--threshold" || arg == "--video" || arg == "--frames" ||
                   arg == "--idle-ms") {
            // The index goes in by address so that it can move past the value; otherwise the loop
            // would read the value again as an image path.
            v = cliValue(argc, argv, &i);
            if (v == nullptr) return usageError(arg + " needs a value");
            long n = 0;
            std::string why;
            if (arg == "--camera") {
                o->camera = v;
            } else if (arg == "--pattern") {
                o->patterns.push_back(v);
            } else if (arg == "--video") {
                o->video = v;
            } else if (arg == "--width") {
                if (!cliReal(arg, v, 0.0, 1e6, true, &o->width, &why)) return usageError(why);
            } else if (arg == "--threshold") {
                // Parsed as a long, but the range 0 to 255 makes the cast to int lossless and
                // keeps -1 free to mean "not given".
                if (!cliWhole(arg, v, 0, 255, &n, &why)) return usageError(why);
                o->threshold = static_cast<int>(n);
            } else if (arg == "--frames") {
                // At least 1, so a given count can be told from the -1 of an unlimited run by its
                // sign.
                if (!cliWhole(arg, v, 1, LONG_MAX, &n, &why)) return usageError(why);
                o->frames = n;
            } else {
                // The upper bound is one day: 24 * 3600 * 1000 = 86400000 ms.
                if (!cliWhole(arg, v, 1, 86400000L, &n, &why)) return usageError(why);
                o->idleMs = n;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else {
            o->images.push_back(argv[i]);
        }
    }
    if (o->camera == nullptr) return usageError("--camera is required");
    if (o->patterns.empty()) return usageError("at least one --pattern is required");
    // Compares "video given" with "images given". Both true or both false is an error; exactly one
    // of them passes.
    if ((o->video != nullptr) == !o->images.empty())
        return usageError("give either --video CONFIG or image files, not both or neither");
    if (o->video == nullptr && (o->frames > 0 || o->idleMs != 3000))
        return usageError("--frames and --idle-ms apply to --video only");
    if (o->video != nullptr && o->sequence)
        return usageError("--sequence applies to image files only");
    // Pictures given one by one are unrelated unless said otherwise; video
    // frames follow each other.
    if (o->video == nullptr) o->plain = !o->sequence;
    return 0;
}

nlohmann::json point(const double p[2]) { return nlohmann::json::array({p[0], p[1]}); }

// Tracks one frame of the installed size and writes its line.
bool trackFrame(long index, const std::string& source, const uint8_t* frame, int width, int height,
                const Options& o)
{
    // A brace list of pairs that each start with a string becomes a JSON object. nlohmann::json
    // keeps keys sorted, so the printed order is alphabetical and not the order written here.
    nlohmann::json line = {
        {"frame", index}, {"source", source}, {"width", width}, {"height", height}};
    arMarker* markers = nullptr;
    int count = 0;
    arSettings settings;
    // The threshold is read back from the library's settings, where main has stored any
    // --threshold value, so o.threshold is not consulted here.
    arSettingsGet(&settings);
    // Neither call takes a size: the frame must match the camera installed last. The plain variant
    // leaves out the history carried between frames.
    const int status = o.plain ? arMarkerDetectPlain(frame, settings.threshold, &markers, &count)
                               : arMarkerDetect(frame, settings.threshold, &markers, &count);
    bool ok = true;
    nlohmann::json list = nlohmann::json::array();
    if (status < 0) {
        // Labeling refuses oversized frames and frames with more dark regions
        // than its table holds; the next frame may be fine.
        line["error"] = std::string("detection failed: ") + arLastError();
        std::fprintf(stderr, "ar-track: %s, frame %ld: detection failed\n", source.c_str(), index);
        ok = false;
        // With no markers to walk, the loop below is skipped and the failed frame still prints an
        // empty "markers" list beside its "error".
        count = 0;
    }
    const double centre[2] = {0.0, 0.0};
    for (int i = 0; i < count; i++) {
        const arMarker& m = markers[i];
        nlohmann::json j = {{"patternId", m.patternId},
                            {"direction", m.direction},
                            {"confidence", m.confidence},
                            {"area", m.area},
                            {"centre", point(m.centre)}};
        nlohmann::json corners = nlohmann::json::array(), lines = nlohmann::json::array();
        for (int k = 0; k < 4; k++) {
            corners.push_back(point(m.corners[k]));
            lines.push_back({m.lines[k][0], m.lines[k][1], m.lines[k][2]});
        }
        j["corners"] = corners;
        j["lines"] = lines;
        // A negative id marks a square that matched no pattern. It is still listed with its
        // corners and lines, but gets no pose.
        if (m.patternId >= 0) {
            double transform[3][4] = {};
            const double error = arPoseFromMarker(&m, centre, o.width, transform);
            // A negative result means no pose was found, and the marker is then printed without
            // "transform" and "error". This "error" is the pose's number, unlike the frame's
            // "error", which is a text.
            if (error >= 0.0) {
                nlohmann::json rows = nlohmann::json::array();
                for (int r = 0; r < 3; r++)
                    rows.push_back(
                        {transform[r][0], transform[r][1], transform[r][2], transform[r][3]});
                j["transform"] = rows;
                j["error"] = error;
            }
        }
        list.push_back(j);
    }
    line["markers"] = list;
    // dump() without an indent puts the whole object on one line, as JSON Lines needs. The flush
    // lets a program reading through a pipe see each frame as soon as it is done.
    std::fprintf(jsonOut, "%s\n", line.dump().c_str());
    std::fflush(jsonOut);
    return ok;
}

// Resizes from the camera as read from the file, not from the last resized one, so pictures of
// varying sizes do not build up rounding errors. Must run before a frame of that size is tracked.
void installCamera(const arCameraParam& camera, int width, int height)
{
    arCameraParam resized;
    arCameraResize(&camera, width, height, &resized);
    arCameraInstall(&resized);
}

// A frame that could not be had at all.
void reportUnreadable(long index, const std::string& source, const std::string& why)
{
    std::fprintf(stderr, "ar-track: %s\n", why.c_str());
    // Width, height and markers are left out, since no picture was read to take them from.
    const nlohmann::json line = {{"frame", index}, {"source", source}, {"error", why}};
    std::fprintf(jsonOut, "%s\n", line.dump().c_str());
    std::fflush(jsonOut);
}

int runImages(const arCameraParam& camera, const Options& o)
{
    int status = 0;
    // Kept outside the loop so that its storage is reused from picture to picture; arImageToFrame
    // sets its size.
    std::vector<uint8_t> frame;
    long index = 0;
    for (const char* path : o.images) {
        std::string why;
        arSynthPicture* picture = arImageRead(path, &why);
        if (picture == nullptr) {
            reportUnreadable(index++, path, why);
            status = 1;
            continue;
        }
        arImageToFrame(picture, &frame);
        // The size is copied out before the picture is freed. The pixels already live in frame, as
        // four bytes each: blue, green, red, 255.
        const int w = picture->width, h = picture->height;
        arSynthPictureFree(picture);
        installCamera(camera, w, h);
        if (!trackFrame(index++, path, frame.data(), w, h, o)) status = 1;
    }
    return status;
}

// Opens the source, starts capture, then fetches, tracks and releases frames until the limit or
// the idle time is reached. The size is asked once, so one camera installation serves the whole
// run.
int runVideo(const arCameraParam& camera, const Options& o)
{
    if (arVideoOpen(o.video) < 0) {
        std::fprintf(stderr, "ar-track: cannot open video configuration %s\n", o.video);
        return 1;
    }
    int w = 0, h = 0;
    // The order matters: capture starts only once the size is known to be usable. On failure the
    // source is closed but not stopped, as capture never began.
    if (arVideoInqSize(&w, &h) < 0 || w < 1 || h < 1 || arVideoCapStart() < 0) {
        std::fprintf(stderr, "ar-track: the video source gives no usable frames\n");
        arVideoClose();
        return 1;
    }
    installCamera(camera, w, h);
    int status = 0;
    long index = 0;
    // Starts the idle clock before the first frame, so a source that never delivers one also ends
    // after idleMs.
    arTimerReset();
    // The index counts frames handed to trackFrame, including those whose detection failed; empty
    // polls do not count.
    while (o.frames < 0 || index < o.frames) {
        uint8_t* frame = arVideoGetImage();
        if (frame == nullptr) {
            // A null frame only means none is ready yet. The timer counts seconds, so 3.0 s gives
            // 3000 and meets the default limit. Ending this way leaves the exit status unchanged.
            if (arTimerElapsed() * 1000.0 >= static_cast<double>(o.idleMs)) break;  // stream over
            // Yields the processor between polls. The timer is not reset here, so the waits add up
            // towards the limit.
            arTimerSleep(2);
            continue;
        }
        if (!trackFrame(index++, o.video, frame, w, h, o)) status = 1;
        // Asked for only after trackFrame has finished reading the current frame.
        arVideoCapNext();
        // Reset after tracking, so the time spent on a slow frame is not counted as idle.
        arTimerReset();
    }
    arVideoCapStop();
    arVideoClose();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    const int answered = cliAnswerStandard(argc, argv, "ar-track", kUsage);
    // A negative answer means there was nothing to handle and the run goes on; any other value is
    // the exit status.
    if (answered >= 0) return answered;
    Options o;
    bool help = false;
    // Help also returns 0 here, which is why the flag is tested separately afterwards.
    if (const int bad = parseOptions(argc, argv, &o, &help)) return bad;
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    // Standard output carries JSON only; the library's own lines go to standard error.
    jsonOut = stdout;
    arMessageSetHandler(toStderr, nullptr);

    // Our tools track as precisely as the library can unless told otherwise.
    arSettings settings;
    // Read, changed and written back, so the fields not touched here keep their values. Since 0 is
    // a valid threshold, the test is for a non-negative value.
    arSettingsGet(&settings);
    settings.precise = o.described ? 0 : 1;
    if (o.threshold >= 0) settings.threshold = o.threshold;
    arSettingsSet(&settings);

    arCameraParam camera;
    // "Data/..." also finds the installed Data/ when run away from the source tree.
    const std::string cameraPath = appDataPath(o.camera);
    if (arCameraRead(cameraPath.c_str(), 1, &camera) < 0) {
        // Copied at once, because the text is needed twice below.
        const std::string cause = arLastError();
        std::fprintf(stderr, "ar-track: cannot read camera file %s: %s", o.camera, cause.c_str());
        // rfind with position 0 can only match at the start, so this tests for a prefix.
        if (cause.rfind("camera file too short", 0) == 0)
            std::fprintf(stderr, " (one %d-byte record expected)", AR_CAMERA_RECORD_BYTES);
        std::fputc('\n', stderr);
        return 1;
    }
    char reason[160];
    if (arCameraCheck(&camera, reason, sizeof reason) < 0) {
        std::fprintf(stderr, "ar-track: camera file %s is unusable: %s\n", o.camera, reason);
        return 1;
    }
    if (camera.width > 65536 || camera.height > 65536) {
        std::fprintf(stderr, "ar-track: camera file %s holds a bad frame size %dx%d\n", o.camera,
                     static_cast<int>(camera.width), static_cast<int>(camera.height));
        return 1;
    }
    for (size_t i = 0; i < o.patterns.size(); i++) {
        const std::string patternPath = appDataPath(o.patterns[i]);
        const int id = arPatternLoad(patternPath.c_str());
        // Ids must follow the command line, as the output's patternId promises: the third
        // --pattern has to get id 2. Any other id, negative or not, ends the run.
        if (id != static_cast<int>(i)) {
            // From this index on the table is full, so the limit is reported instead of blaming
            // the file.
            if (i >= static_cast<size_t>(AR_PATTERN_MAX))
                std::fprintf(stderr, "ar-track: at most %d patterns can be loaded\n",
                             AR_PATTERN_MAX);
            else
                std::fprintf(stderr, "ar-track: cannot load pattern file %s: %s\n", o.patterns[i],
                             arLastError());
            return 1;
        }
        // The loader takes values it can add up; only intensities make a pattern.
        char why[256];
        if (arPatternFileCheck(patternPath.c_str(), why, sizeof why) < 0) {
            std::fprintf(stderr, "ar-track: cannot use pattern file %s\n", why);
            return 1;
        }
    }
    const int status = o.video != nullptr ? runVideo(camera, o) : runImages(camera, o);
    return status;
}
