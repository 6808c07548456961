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
int sourceIndex = -1;    // the source in use
int retryMs = 0;         // 0: a lost source stays lost
gint64 nextRetryUs = 0;  // monotonic time of the next attempt
bool lost = false;       // the source failed or ended; reported once
bool opened = false;
bool capturing = false;
int frameWidth = 0, frameHeight = 0;

}  // namespace

int arVideoOpen(const char* configPath)
{
    if (opened) {
        std::fprintf(stderr, "video: already open; close it first\n");
        return -1;
    }
    if (arVideoConfigRead(configPath, &config) != 0) return -1;
    if (arVideoSourceInit() != 0) return -1;
    arVideoSourceQuiet(0);  // every source that fails to open says why
    for (int i = 0; i < config.sourceCount; ++i) {
        int w = 0, h = 0;
        if (arVideoSourceOpen(&config.sources[i], &w, &h) == 0) {
            opened = true;
            capturing = false;
            sourceIndex = i;
            lost = false;
            arVideoSourceQuiet(retryMs > 0);
            frameWidth = w;
            frameHeight = h;
            return 0;
        }
    }
    std::fprintf(stderr, "video: none of the %d sources in %s delivers frames\n",
                 config.sourceCount, configPath);
    return -1;
}

int arVideoInqSize(int* width, int* height)
{
    if (!opened || !width || !height) return -1;
    *width = frameWidth;
    *height = frameHeight;
    return 0;
}

int arVideoCapStart()
{
    if (!opened) return -1;
    if (arVideoSourcePlay(1) != 0) return -1;
    capturing = true;
    return 0;
}

// A camera unplugged or a stream that stopped: when retries are on, the same
// source is opened again at the set interval, quietly, and capture resumes
// when it delivers frames of the size already reported.
static void retryLostSource()
{
    if (!lost) {
        lost = true;
        nextRetryUs = g_get_monotonic_time() + gint64(retryMs) * 1000;
        std::fprintf(stderr, "video: source \"%s\" lost (%s); trying it again every %d ms\n",
                     config.sources[sourceIndex].name, arVideoSourceEndReason(), retryMs);
        return;
    }
    if (g_get_monotonic_time() < nextRetryUs) return;
    arVideoFrameReset();
    // A camera that is back answers quickly; do not hold the caller for long.
    arVideoSourceConfig again = config.sources[sourceIndex];
    if (again.settings.timeoutMs > 1000) again.settings.timeoutMs = 1000;
    int w = 0, h = 0;
    const bool back = arVideoSourceOpen(&again, &w, &h) == 0 && w == frameWidth &&
                      h == frameHeight && arVideoSourcePlay(1) == 0;
    if (back) {
        lost = false;
        std::fprintf(stderr, "video: source \"%s\" delivers frames again\n", again.name);
    } else {
        arVideoSourceClose();
    }
    nextRetryUs = g_get_monotonic_time() + gint64(retryMs) * 1000;
}

int arVideoSetRetry(int intervalMs)
{
    if (intervalMs < 0) return -1;
    retryMs = intervalMs;
    // The loss is reported here, with its reason, not by the source.
    arVideoSourceQuiet(retryMs > 0);
    return 0;
}

uint8_t* arVideoGetImage()
{
    if (!opened || !capturing || arVideoFrameHeld()) return nullptr;
    // A clip that ended without looping stays ended: its last frame is the last.
    if (retryMs > 0 && (lost || (arVideoSourceEnded() && !arVideoSourceFinished()))) {
        retryLostSource();
        if (lost) return nullptr;
    }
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

int arVideoCapStop()
{
    if (!opened || !capturing) return 0;
    capturing = false;
    return arVideoSourcePlay(0);
}

int arVideoClose()
{
    if (!opened) return 0;
    // A frame still held is released with its source.
    arVideoFrameReset();
    arVideoSourceClose();
    opened = false;
    capturing = false;
    lost = false;
    sourceIndex = -1;
    frameWidth = frameHeight = 0;
    return 0;
}

int arVideoEnded(void) { return opened ? arVideoSourceEnded() : 0; }

const char* arVideoName(void) { return opened ? arVideoSourceName() : ""; }
