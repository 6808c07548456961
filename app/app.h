// The viewer: start-up from the fixed Data/ paths, the per-frame function the
// display's event loop calls, the keys and the exit handler.
//
// appStart runs everything before the event loop and returns 0, or prints
// its Japanese failure line and returns -1 (nothing opened is released).
// appFrame takes the newest frame, shows it undistorted, detects markers,
// hands the frame back, draws the world on the selected marker and swaps;
// with no new frame it sleeps 2 ms and draws nothing. Escape, q and Q end the
// process with status 0; appShutdown runs at exit and is safe to run twice.
#pragma once

#include "detect/marker.h"
#include "math/transform.h"

extern int appPatternId;
extern int appSceneSlot;
extern arTransform appMarkerTransform;
constexpr double appPatternWidth = 80.0;
extern const double appPatternCentre[2];

// Markers after the first, each with its own world (from --pattern/--world).
struct appWorldSlot {
    int patternId;
    int sceneSlot;
};
extern appWorldSlot appExtraWorlds[50];
extern int appExtraWorldCount;
// The printed marker width for the pose; appPatternWidth unless --width says.
extern double appMarkerWidth;

int appStart(int* argc, char** argv);
void appFrame();
void appDrawOverlay();
// Draws the world of one overlay slot on the given marker transform.
void appDrawOverlaySlot(int sceneSlot, const arTransform transform);
// Index of the marker carrying patternId with the highest confidence (first
// on ties), or -1.
int appSelectMarker(const arMarker* markers, int count, int patternId);
void appKey(unsigned char key, int x, int y);
void appShutdown();
// Sanitizer builds: keeps the GL driver loaded until exit (no effect otherwise).
void appPinGlDriver();
