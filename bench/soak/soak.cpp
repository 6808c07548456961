// Soak run of the viewer's frame loop on the demo clip: the clip is played
// frame by frame as fast as the loop takes it, looping, and every frame goes
// through the viewer's own appFrame (picture, detection, pose, world drawn on
// the marker, swap). Prints resident memory and open descriptors at
// intervals, so growth over a long run shows. Not a test: nothing is asserted.
//
//   xvfb-run -a -s '-screen 0 1280x1024x24' soak [frames (default 100000)] [interval (default 5000)]
//
// Runs from the source tree (Data/ as shipped).
#include <GL/freeglut.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "camera/camera_param.h"
#include "display/screen.h"
#include "overlay/vrml.h"
#include "pattern/table.h"
#include "video/video.h"

namespace {

long residentKiB()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int openDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) count++;
    closedir(dir);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

const char* const kConfig = "/tmp/quorvix-soak.xml";
long framesTaken = 0;

}  // namespace

// Counts the frames the viewer's loop takes (linked with --wrap).
extern "C" {
uint8_t* __real_arVideoGetImage();
uint8_t* __wrap_arVideoGetImage()
{
    uint8_t* frame = __real_arVideoGetImage();
    if (frame != nullptr) framesTaken++;
    return frame;
}
}

int main(int argc, char** argv)
{
    const long frames = argc > 1 ? std::atol(argv[1]) : 100000;
    const long interval = argc > 2 ? std::atol(argv[2]) : 5000;
    if (frames < 1 || interval < 1) {
        std::fprintf(stderr, "usage: soak [frames] [interval]\n");
        return 2;
    }
    if (chdir(QUORVIX_SOURCE_DIR) != 0) return 1;
    FILE* config = std::fopen(kConfig, "w");
    if (config == nullptr) return 1;
    std::fputs(
        "<video mode=\"every\" pacing=\"fast\" loop=\"yes\">\n"
        "  <source name=\"demo clip\">filesrc location=Data/demo/marker-demo.webm ! matroskademux ! vp8dec"
        "</source>\n</video>\n",
        config);
    std::fclose(config);

    glutInit(&argc, argv);
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_CONTINUE_EXECUTION);
    int width = 0, height = 0;
    arCameraParam file, camera;
    if (arVideoOpen(kConfig) < 0 || arVideoInqSize(&width, &height) < 0 ||
        arCameraRead("Data/camera_para.dat", 1, &file) < 0) {
        std::fprintf(stderr, "soak: cannot open the demo clip or the camera file\n");
        return 1;
    }
    arCameraResize(&file, width, height, &camera);
    arCameraInstall(&camera);
    appPatternId = arPatternLoad("Data/patt.tolv");
    appSceneSlot = arVrmlLoad("Data/tolv.dat");
    if (appPatternId < 0 || appSceneSlot < 0) return 1;
    arScreenInit(&camera, 1.0, 0, 0, 0, 0);
    appPinGlDriver();
    glutDisplayFunc([] {});  // the loop below draws; window events only need a handler
    arVideoCapStart();

    std::printf("%10s %10s %12s %8s %10s\n", "frames", "seconds", "RSS (KiB)", "fds", "frames/s");
    const auto start = std::chrono::steady_clock::now();
    auto report = [&](long done) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%10ld %10.1f %12ld %8d %10.1f\n", done, seconds, residentKiB(),
                    openDescriptors(), done / seconds);
        std::fflush(stdout);
    };
    report(0);
    while (framesTaken < frames) {
        // appFrame takes one frame, or sleeps 2 ms when none is ready yet.
        const long before = framesTaken;
        appFrame();
        glutMainLoopEvent();
        if (framesTaken != before && framesTaken % interval == 0) report(framesTaken);
    }
    arVideoCapStop();
    arVideoClose();
    arVrmlRelease(appSceneSlot);
    std::remove(kConfig);
    return 0;
}
