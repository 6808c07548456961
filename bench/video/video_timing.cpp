// Prints how long the capture calls take with a real source:
//   video_timing [config]   (default Data/WDM_camera_flipV.xml, run from the
//                            folder holding Data/)
// Figures: open (source fallback included), start to first frame, the cost of
// each arVideoGetImage that hands out a frame and of one that answers null,
// and whether frames are handed out in place (no copy).
#include "video/video.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void printStats(const char* what, std::vector<double> v)
{
    if (v.empty()) {
        std::printf("%-28s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("%-28s n=%zu median %.1f us, p95 %.1f us, max %.1f us\n", what, v.size(),
                v[v.size() / 2], v[v.size() * 95 / 100], v.back());
}

}  // namespace

int main(int argc, char** argv)
{
    const char* config = argc > 1 ? argv[1] : "Data/WDM_camera_flipV.xml";
    Clock::time_point t0 = Clock::now();
    if (arVideoOpen(config) != 0) {
        std::fprintf(stderr, "video_timing: cannot open %s\n", config);
        return 1;
    }
    Clock::time_point opened = Clock::now();
    int width = 0, height = 0;
    arVideoInqSize(&width, &height);
    arVideoCapStart();
    uint8_t* frame = nullptr;
    while (!(frame = arVideoGetImage()))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    Clock::time_point first = Clock::now();
    arVideoCapNext();
    std::printf("source %dx%d\n", width, height);
    std::printf("open (first frame of source) %.1f ms\n", us(opened - t0) / 1000);
    std::printf("start to first hand-out      %.1f ms\n", us(first - opened) / 1000);

    // The viewer's loop: ask, and sleep 2 ms when nothing is ready.
    std::vector<double> handOut, nothing;
    std::vector<const uint8_t*> pointers;
    const int frames = 150;
    Clock::time_point loopStart = Clock::now();
    while (int(handOut.size()) < frames) {
        Clock::time_point a = Clock::now();
        uint8_t* f = arVideoGetImage();
        Clock::time_point b = Clock::now();
        if (!f) {
            nothing.push_back(us(b - a));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        handOut.push_back(us(b - a));
        pointers.push_back(f);
        arVideoCapNext();
    }
    double seconds = us(Clock::now() - loopStart) / 1e6;
    printStats("arVideoGetImage with frame", handOut);
    printStats("arVideoGetImage null", nothing);
    std::sort(pointers.begin(), pointers.end());
    size_t distinct = size_t(std::unique(pointers.begin(), pointers.end()) - pointers.begin());
    std::printf("frames/s delivered           %.1f\n", frames / seconds);
    std::printf("distinct frame addresses     %zu (1 would mean a copy into one staging buffer)\n",
                distinct);
    arVideoCapStop();
    arVideoClose();
    return 0;
}
