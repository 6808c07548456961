// Calibrated camera record, its big-endian file, resizing, and the current camera.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct arCameraParam {
    int32_t width;
    int32_t height;
    double matrix[3][4];     // homogeneous camera point -> homogeneous ideal screen point
    double distortion[4];    // centre x, centre y, radial coefficient x 1e8, scale
} arCameraParam;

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
#define AR_CAMERA_PAIR_RECORD_BYTES 360

// Current camera, written only by the install calls.
extern arCameraParam arCurrentCamera;
extern arCameraPairParam arCurrentCameraPair;
extern double arSecondToFirst[3][4];
extern int32_t arFrameWidth;
extern int32_t arFrameHeight;

int arCameraRead(const char* path, int count, arCameraParam* records);
int arCameraWrite(const char* path, int count, const arCameraParam* records);
int arCameraResize(const arCameraParam* source, int width, int height, arCameraParam* dest);
int arCameraInstall(const arCameraParam* record);

int arCameraPairRead(const char* path, arCameraPairParam* record);
int arCameraPairWrite(const char* path, const arCameraPairParam* record);
int arCameraPairResize(const arCameraPairParam* source, int width, int height, arCameraPairParam* dest);
int arCameraPairInstall(const arCameraPairParam* record);

#ifdef __cplusplus
}
#endif
