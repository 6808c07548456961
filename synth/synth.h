// Frame synthesiser: draws square markers (picture in the central half, black
// border a quarter of the width on each side, on white paper) over a background
// into a packed BGRx frame, through a camera and a pose, with the lens model of
// camera/distortion.h, and reports where the marker corners truly are.
//
// Coordinates: pixel (x, y) is centred on the screen point (x, y) and covers
// [x - 0.5, x + 0.5] x [y - 0.5, y + 0.5]; the top-left pixel's centre is (0, 0),
// y grows downwards. This is how detection reads contour pixels, so the ground
// truth below can be compared with detected corners directly.
//
// Marker model: the marker lies in the plane z = 0 of its own coordinates,
// centred at the origin, in the same unit as the pose translation (e.g. mm).
// With h = width / 2 the model corners are 0 = (-h, +h), 1 = (+h, +h),
// 2 = (+h, -h), 3 = (-h, -h): the picture's top edge runs from corner 0 to
// corner 1, its left edge from corner 0 to corner 3. The front (printed) side
// faces +z; seen from behind, the paper is blank.
//
// Frames are caller-owned buffers of width * height * 4 bytes (blue, green,
// red, then 255), rows top to bottom. Pictures are heap objects owned by the
// caller and released with arSynthPictureFree. Rendering is deterministic for
// given inputs and seeds; it reuses module-level work buffers between calls,
// so it is for one thread at a time.
#pragma once

#include <cstdint>

#include "camera/camera_param.h"

// An RGB picture, 3 bytes per pixel (red, green, blue), rows top to bottom.
struct arSynthPicture {
    int32_t width;
    int32_t height;
    uint8_t* rgb;
};

// One marker to draw.
struct arSynthMarker {
    const arSynthPicture* picture;  // interior picture; null draws a white interior
    double width;                   // outer width of the black square, model units
    double margin;                  // white paper around the black square on each side, model units
    double pose[3][4];              // arTransform [R | T]: model point p -> camera point R p + T
    int32_t pictureOnly = 0;        // 1: the picture fills the whole square, no border is added
                                    // (markers of other kinds that bring their own); 0: ours
};

enum {
    AR_SYNTH_BACKGROUND_PLAIN = 0,    // uniform grey of backgroundLevel
    AR_SYNTH_BACKGROUND_CLUTTER = 1,  // seeded shapes and texture around backgroundLevel
};

struct arSynthOptions {
    int32_t supersample;     // samples per pixel side for anti-aliasing, 1..8 (default 4)
    int32_t background;      // AR_SYNTH_BACKGROUND_*
    double backgroundLevel;  // background grey, 0..255 (default 128)
    double paperLevel;       // white paper, 0..255 (default 235)
    double inkLevel;         // black ink, 0..255 (default 25)
    double lightGain;        // overall brightness factor (default 1)
    double
        lightGradientX;  // relative brightness change from the left to the right edge (default 0)
    double
        lightGradientY;    // relative brightness change from the top to the bottom edge (default 0)
    double blurSigma;      // Gaussian blur in pixels, 0 = none
    double noiseSigma;     // Gaussian noise in grey levels per channel, 0 = none
    uint32_t seed;         // seeds the noise, and the clutter when clutterSeed is 0
    uint32_t clutterSeed;  // seeds the clutter alone, so a clip can keep its background (default 0)
};

// Ground truth of one drawn marker.
struct arSynthTruth {
    double ideal[4][2];     // model corners 0..3 projected by the camera matrix (ideal coordinates)
    double observed[4][2];  // the same points through the lens model (observed coordinates)
    double pose[3][4];      // the pose used
    int32_t inFront;        // 1 when all four corners lie in front of the camera
    int32_t inside;         // 1 when inFront and all observed corners lie within the frame
    int32_t frontFacing;    // 1 when the printed side faces the camera
};

// Defaults listed above.
void arSynthDefaultOptions(arSynthOptions* options);

// A stand-in camera for tests, the numbers of Data/camera_para.dat at 640x480:
// fx = fy = 698.4, principal point (318.5, 241.2), mild barrel distortion.
// Other sizes scale focal length and lens term by width / 640 and keep the
// principal point as near the frame centre, so pixels stay square. Returns 0,
// or -1 for a bad size.
int arSynthDefaultCamera(int32_t width, int32_t height, arCameraParam* camera);

// A pose facing the camera: with all angles 0 the marker is upright and its
// printed side faces the camera at (tx, ty, tz). The rotation applied to the
// model is R = F * Rx(rotX) * Ry(rotY) * Rz(rotZ), F = diag(1, -1, -1); angles
// in radians, rotZ turns the marker within its plane.
void arSynthMakePose(double rotX, double rotY, double rotZ, double tx, double ty, double tz,
                     double pose[3][4]);

// Draws markers in the given order (nearer surfaces hide farther ones) over the
// background. options may be null (defaults); truths may be null, otherwise it
// receives markerCount entries. Returns 0, or -1 with a message on stderr for
// bad arguments (null frame or camera, size < 1, markerCount < 0, width <= 0).
int arSynthRender(uint8_t* frame, int32_t width, int32_t height, const arCameraParam* camera,
                  const arSynthMarker* markers, int32_t markerCount, const arSynthOptions* options,
                  arSynthTruth* truths);

// Projects the model corners of a marker of the given width and pose; fills a
// truth record exactly as arSynthRender does. Returns 0, or -1 for null arguments.
int arSynthProjectCorners(const arCameraParam* camera, int32_t width, int32_t height,
                          double markerWidth, const double pose[3][4], arSynthTruth* truth);

// The marker direction that pairs model corner k with detected corner
// (k + 4 - direction) % 4, chosen as the pairing nearest the truth's ideal
// corners; what a correct identification reports for these corners.
int arSynthTrueDirection(const double corners[4][2], const arSynthTruth* truth);

// Pictures. Each creating call returns null (with a message on stderr) on failure.
arSynthPicture* arSynthPictureCreate(int32_t width, int32_t height);  // filled with white
arSynthPicture* arSynthPictureFromRgb(const uint8_t* rgb, int32_t width, int32_t height);  // copies
arSynthPicture* arSynthPictureLoadPng(const char* path);  // grey, palette, alpha all become RGB
void arSynthPictureFree(arSynthPicture* picture);         // null is fine
// A marker picture that is not ours, size x size, the same for the same seed:
// a few shapes (ellipses, boxes, triangles, stripes) in grey or colour.
// Null for a size outside 8..1024.
arSynthPicture* arSynthGalleryPicture(uint32_t seed, int32_t size);

// PNG output. dpi > 0 records the print resolution. Return 0, or -1 with a message on stderr.
int arSynthPictureSavePng(const char* path, const arSynthPicture* picture, double dpi);
int arSynthFrameSavePng(const char* path, const uint8_t* frame, int32_t width, int32_t height);
