// The seven capture calls: open the first working source of the
// configuration, then hand out frames between start and stop.
#include "video/video.h"
#include "video/video_status.h"

#include "video/config.h"
#include "video/frame.h"
#include "video/source.h"

#include <cstdio>

namespace {

arVideoConfig config;
bool opened = false;
bool capturing = false;
int frameWidth = 0, frameHeight = 0;

}  // namespace

int arVideoOpen(const char* configPath) {
    if (opened) {
        std::fprintf(stderr, "video: already open; close it first\n");
        return -1;
    }
    if (arVideoConfigRead(configPath, &config) != 0) return -1;
    if (arVideoSourceInit() != 0) return -1;
    for (int i = 0; i < config.sourceCount; ++i) {
        int w = 0, h = 0;
        if (arVideoSourceOpen(&config.sources[i], &w, &h) == 0) {
            opened = true;
            capturing = false;
            frameWidth = w;
            frameHeight = h;
            return 0;
        }
    }
    std::fprintf(stderr, "video: none of the %d sources in %s delivers frames\n", config.sourceCount, configPath);
    return -1;
}

int arVideoInqSize(int* width, int* height) {
    if (!opened || !width || !height) return -1;
    *width = frameWidth;
    *height = frameHeight;
    return 0;
}

int arVideoCapStart() {
    if (!opened) return -1;
    if (arVideoSourcePlay(1) != 0) return -1;
    capturing = true;
    return 0;
}

uint8_t* arVideoGetImage() {
    if (!opened || !capturing || arVideoFrameHeld()) return nullptr;
    // Samples of a different size are dropped; look a few deep so one odd
    // frame does not cost a whole frame period.
    for (int tries = 0; tries < 4; ++tries) {
        GstSample* sample = arVideoSourcePull();
        if (!sample) return nullptr;
        if (uint8_t* frame = arVideoFrameHold(sample, frameWidth, frameHeight)) return frame;
    }
    return nullptr;
}

int arVideoCapNext() { return arVideoFrameRelease(); }

int arVideoCapStop() {
    if (!opened || !capturing) return 0;
    capturing = false;
    return arVideoSourcePlay(0);
}

int arVideoClose() {
    if (!opened) return 0;
    // A frame still held is released with its source.
    arVideoFrameReset();
    arVideoSourceClose();
    opened = false;
    capturing = false;
    frameWidth = frameHeight = 0;
    return 0;
}

int arVideoEnded(void) { return opened ? arVideoSourceEnded() : 0; }

const char* arVideoName(void) { return opened ? arVideoSourceName() : ""; }
