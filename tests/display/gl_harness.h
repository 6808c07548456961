// Opens real GLUT windows for display tests (run them under Xvfb) and reads
// pixels back.
#pragma once

#include <cstdint>
#include <vector>

#include "camera/camera_param.h"

// Waits until the X server takes connections and keeps one open until the
// program ends, so the server cannot reset under this program's windows.
void holdDisplay();
// A camera without lens distortion: focal length f, principal point at the
// frame centre, looking along +z.
arCameraParam testCamera(int width, int height, double f = 400.0);
// arScreenInit with the given settings, then waits until the window is shown.
void openScreen(const arCameraParam& camera, double zoom, int fullScreen = 0, int columns = 0,
                int rows = 0, int hmdMode = 0);
// RGBA rows of a window rectangle, bottom row first, from GL_FRONT or GL_BACK.
std::vector<uint8_t> readPixels(unsigned int buffer, int x, int y, int width, int height);
// A frame of packed BGRx pixels with varied, reproducible colours.
std::vector<uint8_t> noiseFrame(int width, int height, unsigned seed = 1);
