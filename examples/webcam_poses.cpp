// Poses of a marker seen by a camera, through the capture layer.
// usage: webcam_poses CAMERA.dat PATTERN VIDEO.xml [FRAMES]
#include <cstdio>
#include <cstdlib>

#include <quorvix/camera/camera_param.h>
#include <quorvix/detect/detect.h>
#include <quorvix/base/message.h>
#include <quorvix/math/timer.h>
#include <quorvix/pattern/table.h>
#include <quorvix/pose/pose.h>
#include <quorvix/video/video.h>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CAMERA.dat PATTERN VIDEO.xml [FRAMES]\n", argv[0]);
        return 2;
    }
    // Text that is not a number reads as 0, which skips the loop and goes straight to the
    // shutdown.
    const long frames = argc > 4 ? std::atol(argv[4]) : 100;

    arCameraParam camera, resized;
    int width, height;
    // The camera and pattern files are read before the video is opened, so a failure in either
    // leaves no video to close.
    if (arCameraRead(argv[1], 1, &camera) < 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], arLastError());
        return 1;
    }
    const int patternId = arPatternLoad(argv[2]);
    if (patternId < 0) return 1;  // the library has said why
    if (arVideoOpen(argv[3]) < 0 || arVideoInqSize(&width, &height) < 0) return 1;
    arCameraResize(&camera, width, height, &resized);
    arCameraInstall(&resized);
    arVideoCapStart();

    // The counter moves only after a frame has been processed; polls that find no frame do not use
    // up the requested number.
    for (long n = 0; n < frames;) {
        uint8_t* frame = arVideoGetImage();
        if (!frame) {
            arTimerSleep(2);
            continue;
        }
        arMarker* markers;
        int count;
        const int ok = arMarkerDetect(frame, 100, &markers, &count);
        // Called before the result is tested, so that it also runs when detection failed.
        arVideoCapNext();
        if (ok < 0) {
            std::fprintf(stderr, "frame %ld: %s\n", n, arLastError());
            // Leaves the loop rather than the program, so capture is still stopped and closed
            // below.
            break;
        }
        // The most confident marker of our pattern, if any.
        const arMarker* best = nullptr;
        // The comparison is strict: with confidences 0.7, 0.9 and 0.9 the second marker is kept.
        for (int i = 0; i < count; i++)
            if (markers[i].patternId == patternId &&
                (!best || markers[i].confidence > best->confidence))
                best = &markers[i];
        double transform[3][4];
        const double centre[2] = {0.0, 0.0};
        // No matching marker and a failed pose both end in the "no marker" line.
        if (best && arPoseFromMarker(best, centre, 80.0, transform) >= 0.0)
            std::printf("frame %ld: marker at (%.1f, %.1f, %.1f) mm\n", n, transform[0][3],
                        transform[1][3], transform[2][3]);
        else
            std::printf("frame %ld: no marker\n", n);
        n++;
    }
    arVideoCapStop();
    arVideoClose();
    return 0;
}
