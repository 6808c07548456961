// Video capture: the seven calls the viewer uses to get camera frames.
//
// Contract:
//  - arVideoOpen reads the XML configuration at configPath (see video/config.h)
//    and tries its sources in order; the first that delivers a frame within its
//    timeout is kept. Each failing source prints one line on standard error.
//    Returns 0, or -1 when no source works (or the library is already open).
//  - arVideoInqSize gives the size of every frame that will be handed out.
//  - arVideoCapStart / arVideoCapStop start and stop delivery; stopping twice,
//    or when not started, is harmless.
//  - arVideoGetImage returns the newest frame (or, in every-frame mode, the next
//    one) or null when none is ready. It never blocks longer than the
//    configured frame timeout. The frame is width x height pixels of 4 bytes
//    (blue, green, red, unused), rows top to bottom, row stride 4 x width.
//    It stays valid and unchanged until arVideoCapNext; while a frame is held,
//    arVideoGetImage returns null. A frame whose size differs from the one
//    arVideoInqSize reported is never handed out.
//  - arVideoCapNext hands the held frame back (-1 if none was held).
//  - arVideoClose releases the source; closing twice is harmless, and the
//    library can be opened again afterwards.
//  - arVideoSetRetry(ms) with ms > 0: when the source fails or ends for good
//    (a camera unplugged, a stream that stops), arVideoGetImage says so once
//    on standard error and then opens the same source again every ms
//    milliseconds, without further messages, until it delivers frames of the
//    reported size; it then says so and hands out frames again. 0 (the
//    default) leaves a lost source lost. -1 for a negative interval.
// All calls come from one thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// See the contract above: open, size, start, newest frame, hand back,
// stop, close.
int arVideoOpen(const char* configPath);
int arVideoInqSize(int* width, int* height);
int arVideoCapStart();
uint8_t* arVideoGetImage();
int arVideoCapNext();
int arVideoCapStop();
int arVideoClose();
int arVideoSetRetry(int intervalMs);

#ifdef __cplusplus
}
#endif
