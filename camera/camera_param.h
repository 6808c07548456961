// Calibrated camera record, its big-endian file, resizing, and the current camera.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One calibrated camera: frame size, camera matrix and lens distortion.
typedef struct arCameraParam {
    int32_t width;
    int32_t height;
    double matrix[3][4];   // homogeneous camera point -> homogeneous ideal screen point
    double distortion[4];  // centre x, centre y, radial coefficient x 1e8, scale
} arCameraParam;

// A calibrated pair of cameras sharing one frame size.
typedef struct arCameraPairParam {
    int32_t width;
    int32_t height;
    double firstMatrix[3][4];
    double secondMatrix[3][4];
    double firstToSecond[3][4];
    double firstDistortion[4];
    double secondDistortion[4];
} arCameraPairParam;

// Size of one record in a camera file.
#define AR_CAMERA_RECORD_BYTES 136
// Size of the one record in a two-camera file.
#define AR_CAMERA_PAIR_RECORD_BYTES 360

// Current camera, written only by the install calls.
extern arCameraParam arCurrentCamera;
extern arCameraPairParam arCurrentCameraPair;
extern double arSecondToFirst[3][4];
extern int32_t arFrameWidth;
extern int32_t arFrameHeight;

// Reads count records from a camera file into records. 0, or -1 when the file
// cannot be opened or holds fewer records (arLastError says which).
int arCameraRead(const char* path, int count, arCameraParam* records);
// Writes count records as a camera file. 0, or -1 when it cannot be written.
int arCameraWrite(const char* path, int count, const arCameraParam* records);
// dest := source scaled to a frame of width x height (both axes follow the
// width ratio). Returns 0.
int arCameraResize(const arCameraParam* source, int width, int height, arCameraParam* dest);
// Makes record the current camera and its size the frame size detection
// uses. Returns 0.
int arCameraInstall(const arCameraParam* record);

// The two-camera forms of the calls above.
int arCameraPairRead(const char* path, arCameraPairParam* record);
int arCameraPairWrite(const char* path, const arCameraPairParam* record);
int arCameraPairResize(const arCameraPairParam* source, int width, int height,
                       arCameraPairParam* dest);
int arCameraPairInstall(const arCameraPairParam* record);

#ifdef __cplusplus
}
#endif
