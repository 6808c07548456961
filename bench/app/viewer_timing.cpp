// Times the viewer on the demo clip under Xvfb: start-up to the first drawn
// frame, and per drawn frame the time from taking the frame to the swap,
// split into picture, detection and world drawing. Optionally saves one
// drawn frame with the world on the marker as a PNG.
//
//   xvfb-run -a -s '-screen 0 1280x1024x24' viewer_timing [frames] [screenshot.png [nth world frame]]
//
// Runs from the source tree (Data/ as shipped) and ends through the viewer's
// normal exit path after the given number of drawn frames (default 300).
#include <GL/gl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "display/screen.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point processStart = Clock::now();

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int framesWanted = 300;
std::string screenshotPath;
int screenshotFrame = 60;  // the n-th frame with the world drawn
double startupMs = 0;      // appStart: video, camera, pattern, world, window
double firstFrameMs = -1;  // process start to the first swap of a camera frame

Clock::time_point frameStart;
bool frameTaken = false;
bool worldDrawn = false;
double stageMs[3];  // picture, detection, world
std::vector<double> totals, pictures, detections, worlds, swaps;
int worldFrames = 0;
int emptyPolls = 0;

void savePng(const std::string& path)
{
    const int w = arScreenState.windowWidth, h = arScreenState.windowHeight;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(file);
        return;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = h - 1; y >= 0; y--) png_write_row(png, &pixels[static_cast<size_t>(y) * w * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(file);
    printf("screenshot: %s (%d x %d)\n", path.c_str(), w, h);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

void report()
{
    printf("\nstart-up (video, camera, pattern, world, window): %8.1f ms\n", startupMs);
    printf(
        "process start to first drawn frame:               %8.1f ms"
        " (includes the 500 ms first-display pause)\n",
        firstFrameMs);
    printf("drawn frames: %zu, with the world on the marker: %d, empty polls: %d\n", totals.size(),
           worldFrames, emptyPolls);
    printf("%-34s %8s %8s %8s %8s\n", "per drawn frame (ms)", "median", "mean", "p95", "max");
    auto row = [](const char* name, const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        printf("%-34s %8.3f %8.3f %8.3f %8.3f\n", name, percentile(v, 0.5),
               v.empty() ? 0 : sum / v.size(), percentile(v, 0.95),
               v.empty() ? 0 : *std::max_element(v.begin(), v.end()));
    };
    row("frame taken -> swap done", totals);
    row("  picture (undistorted texture)", pictures);
    row("  marker detection", detections);
    row("  pose and world (marker frames)", worlds);
    row("  buffer swap (to the X server)", swaps);
    fflush(stdout);
}

}  // namespace

// The viewer's own calls, timed on the way through (linked with --wrap).
extern "C" {
uint8_t* __real_arVideoGetImage();
uint8_t* __wrap_arVideoGetImage()
{
    const Clock::time_point t = Clock::now();
    uint8_t* frame = __real_arVideoGetImage();
    if (frame == nullptr) {
        emptyPolls++;
        return frame;
    }
    frameStart = t;
    frameTaken = true;
    worldDrawn = false;
    stageMs[0] = stageMs[1] = stageMs[2] = 0;
    return frame;
}

void __real_arScreenDrawImage(const uint8_t*, int, int);
void __wrap_arScreenDrawImage(const uint8_t* frame, int column, int row)
{
    const Clock::time_point t = Clock::now();
    __real_arScreenDrawImage(frame, column, row);
    stageMs[0] = msSince(t);
}

int __real_arMarkerDetect(const uint8_t*, int, arMarker**, int*);
int __wrap_arMarkerDetect(const uint8_t* frame, int threshold, arMarker** markers, int* count)
{
    const Clock::time_point t = Clock::now();
    const int result = __real_arMarkerDetect(frame, threshold, markers, count);
    stageMs[1] = msSince(t);
    return result;
}

double __real_arPoseFromMarker(const arMarker*, const double*, double, double (*)[4]);
double __wrap_arPoseFromMarker(const arMarker* marker, const double* centre, double width,
                               double (*transform)[4])
{
    worldDrawn = true;
    const Clock::time_point t = Clock::now();
    const double error = __real_arPoseFromMarker(marker, centre, width, transform);
    stageMs[2] = msSince(t);
    return error;
}

int __real_arVrmlRender(int);
int __wrap_arVrmlRender(int slot)
{
    const Clock::time_point t = Clock::now();
    const int result = __real_arVrmlRender(slot);
    stageMs[2] += msSince(t);
    return result;
}

void __real_arScreenSwap();
void __wrap_arScreenSwap()
{
    if (!frameTaken) {  // the first display's black frames
        __real_arScreenSwap();
        return;
    }
    const size_t drawn = totals.size();
    if (!screenshotPath.empty() && worldDrawn && worldFrames >= screenshotFrame) {
        savePng(screenshotPath);
        screenshotPath.clear();
    }
    const Clock::time_point swapStart = Clock::now();
    __real_arScreenSwap();
    glFinish();
    swaps.push_back(msSince(swapStart));
    totals.push_back(msSince(frameStart));
    if (firstFrameMs < 0) firstFrameMs = msSince(processStart);
    pictures.push_back(stageMs[0]);
    detections.push_back(stageMs[1]);
    if (worldDrawn) {
        worlds.push_back(stageMs[2]);
        worldFrames++;
    }
    frameTaken = false;
    if (drawn + 1 >= static_cast<size_t>(framesWanted)) {
        report();
        exit(0);  // the viewer's normal exit path, with its shutdown
    }
}
}

int main(int argc, char** argv)
{
    if (argc > 1) framesWanted = std::max(1, atoi(argv[1]));
    if (argc > 2) screenshotPath = argv[2];
    if (argc > 3) screenshotFrame = atoi(argv[3]);
    if (!screenshotPath.empty() && screenshotPath[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) screenshotPath = std::string(cwd) + "/" + screenshotPath;
    }
    if (chdir(QUORVIX_SOURCE_DIR) != 0) {
        fprintf(stderr, "cannot enter %s\n", QUORVIX_SOURCE_DIR);
        return 1;
    }
    int glutArgc = 1;
    const Clock::time_point t = Clock::now();
    if (appStart(&glutArgc, argv) < 0) return -1;
    startupMs = msSince(t);
    arScreenMainLoop(nullptr, appKey, appFrame);
    return 0;
}
