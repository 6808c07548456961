/* Whether a camera record can be used for detection and pose: a positive
 * frame size, finite matrix and distortion values, a positive distortion
 * scale factor, a camera matrix whose left 3x3 part can be split into
 * intrinsics and a rotation (it is not singular), and values inside what any
 * real camera has (frame size, distortion centre, factor and scale). Files
 * from elsewhere may hold anything; callers check a record after reading it. */
#ifndef QUORVIX_CAMERA_CHECK_H
#define QUORVIX_CAMERA_CHECK_H

#include <stddef.h>

#include "camera/camera_param.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the record is usable; otherwise -1, and when reason is not null a
 * one-line reason (no line end) is written into it. */
int arCameraCheck(const struct arCameraParam* record, char* reason, size_t reasonSize);

#ifdef __cplusplus
}
#endif

#endif
