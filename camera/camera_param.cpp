/*
 * Converts calibrated camera records, single or paired, between structs and big-endian files,
 * rescales them to another frame size and keeps the installed ones in globals. Reading goes from
 * the file to a fixed-size byte buffer and then through a decode function into the caller's
 * struct; writing runs the same path backwards. Each encode function must therefore list its
 * fields in the same order as its decode partner. Resizing works only on the caller's records, so
 * a resized record takes effect once it is passed to an install call.
 */
#include "camera/camera_param.h"

#include <cstdio>
#include <cstring>

#include "base/message.h"
#include "math/input_file.h"
#include "math/transform.h"

// Far more than any count of records a caller asks for; a device or a huge
// file is refused before it is read.
static const long long kCameraFileLimit = 1 << 20;

arCameraParam arCurrentCamera = {};
arCameraPairParam arCurrentCameraPair = {};
// Derived from the installed pair's firstToSecond, so it is valid only after arCameraPairInstall
// and must change along with that matrix.
double arSecondToFirst[3][4] = {};
// Both install calls write the frame size, so it belongs to whichever camera or pair was installed
// last.
int32_t arFrameWidth = 0;
int32_t arFrameHeight = 0;

// Fields are stored big-endian whatever the host; records are (de)coded
// through a byte buffer so nothing depends on the struct layout.
static void putInt(uint8_t** at, int32_t value)
{
    // Shifting an unsigned copy keeps negative values well defined. 640 is 0x280 and is stored as
    // 00 00 02 80.
    uint32_t u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; i++) (*at)[i] = static_cast<uint8_t>(u >> (24 - 8 * i));
    *at += 4;
}

static void putDouble(uint8_t** at, double value)
{
    uint64_t u;
    // Copies the bit pattern, not the numeric value, so every double survives a round trip
    // exactly; 1.0 is stored as 3F F0 followed by six zero bytes.
    std::memcpy(&u, &value, sizeof u);
    for (int i = 0; i < 8; i++) (*at)[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
    *at += 8;
}

static void putDoubles(uint8_t** at, const double* values, int count)
{
    for (int i = 0; i < count; i++) putDouble(at, values[i]);
}

static int32_t getInt(const uint8_t** at)
{
    uint32_t u = 0;
    // Earlier bytes move up as each new one arrives: 00 00 02 80 gives 2, then 2 * 256 + 128 =
    // 640.
    for (int i = 0; i < 4; i++) u = (u << 8) | (*at)[i];
    *at += 4;
    return static_cast<int32_t>(u);
}

static double getDouble(const uint8_t** at)
{
    uint64_t u = 0;
    for (int i = 0; i < 8; i++) u = (u << 8) | (*at)[i];
    *at += 8;
    double value;
    std::memcpy(&value, &u, sizeof value);
    return value;
}

static void getDoubles(const uint8_t** at, double* values, int count)
{
    for (int i = 0; i < count; i++) values[i] = getDouble(at);
}

// Writes 2 * 4 + 12 * 8 + 4 * 8 = 136 bytes, which must stay equal to AR_CAMERA_RECORD_BYTES
// because callers size their buffers by it. The matrix goes out row by row.
static void encodeRecord(const arCameraParam& r, uint8_t* out)
{
    putInt(&out, r.width);
    putInt(&out, r.height);
    putDoubles(&out, &r.matrix[0][0], 12);
    putDoubles(&out, r.distortion, 4);
}

static void decodeRecord(const uint8_t* in, arCameraParam* r)
{
    r->width = getInt(&in);
    r->height = getInt(&in);
    getDoubles(&in, &r->matrix[0][0], 12);
    getDoubles(&in, r->distortion, 4);
}

// Two sizes, three 3x4 matrices and two distortion sets make 8 + 288 + 64 = 360 bytes, the value
// of AR_CAMERA_PAIR_RECORD_BYTES.
static void encodePair(const arCameraPairParam& r, uint8_t* out)
{
    putInt(&out, r.width);
    putInt(&out, r.height);
    putDoubles(&out, &r.firstMatrix[0][0], 12);
    putDoubles(&out, &r.secondMatrix[0][0], 12);
    putDoubles(&out, &r.firstToSecond[0][0], 12);
    putDoubles(&out, r.firstDistortion, 4);
    putDoubles(&out, r.secondDistortion, 4);
}

static void decodePair(const uint8_t* in, arCameraPairParam* r)
{
    r->width = getInt(&in);
    r->height = getInt(&in);
    getDoubles(&in, &r->firstMatrix[0][0], 12);
    getDoubles(&in, &r->secondMatrix[0][0], 12);
    getDoubles(&in, &r->firstToSecond[0][0], 12);
    getDoubles(&in, r->firstDistortion, 4);
    getDoubles(&in, r->secondDistortion, 4);
}

int arCameraRead(const char* path, int count, arCameraParam* records)
{
    if (count < 1 || !path || !records) return -1;
    char why[128];
    FILE* f = arInputOpen(path, kCameraFileLimit, why, sizeof why);
    if (!f) {
        arErrorSet("camera file cannot be opened: %s", why);
        return -1;
    }
    uint8_t buffer[AR_CAMERA_RECORD_BYTES];
    for (int i = 0; i < count; i++) {
        // An item size of 1 makes fread return a byte count, so a record cut off partway is caught
        // too. Records decoded before the failure stay in the caller's array; bytes after the last
        // requested record are ignored.
        if (std::fread(buffer, 1, sizeof buffer, f) != sizeof buffer) {
            std::fclose(f);
            arErrorSet("camera file too short");
            return -1;
        }
        decodeRecord(buffer, &records[i]);
    }
    std::fclose(f);
    return 0;
}

int arCameraWrite(const char* path, int count, const arCameraParam* records)
{
    if (count < 1 || !path || !records) return -1;
    FILE* f = std::fopen(path, "wb");
    if (!f) return -1;
    uint8_t buffer[AR_CAMERA_RECORD_BYTES];
    for (int i = 0; i < count; i++) {
        encodeRecord(records[i], buffer);
        if (std::fwrite(buffer, 1, sizeof buffer, f) != sizeof buffer) {
            std::fclose(f);
            return -1;
        }
    }
    // Buffered bytes may still fail to reach the disk here.
    return std::fclose(f) == 0 ? 0 : -1;
}

int arCameraPairRead(const char* path, arCameraPairParam* record)
{
    if (!path || !record) return -1;
    FILE* f = arInputOpen(path, kCameraFileLimit, nullptr, 0);
    if (!f) return -1;
    uint8_t buffer[AR_CAMERA_PAIR_RECORD_BYTES];
    const bool complete = std::fread(buffer, 1, sizeof buffer, f) == sizeof buffer;
    std::fclose(f);
    // Decoding waits for a complete read, so a short file leaves the caller's record untouched.
    if (!complete) return -1;
    decodePair(buffer, record);
    return 0;
}

int arCameraPairWrite(const char* path, const arCameraPairParam* record)
{
    if (!path || !record) return -1;
    FILE* f = std::fopen(path, "wb");
    if (!f) return -1;
    uint8_t buffer[AR_CAMERA_PAIR_RECORD_BYTES];
    encodePair(*record, buffer);
    const bool written = std::fwrite(buffer, 1, sizeof buffer, f) == sizeof buffer;
    // Closing is a statement of its own so that the file is closed even when the write failed;
    // inside the && below it would be skipped.
    const bool closed = std::fclose(f) == 0;
    return written && closed ? 0 : -1;
}

// Rows 0 and 1 of a camera matrix scale with the image; row 2 is the depth divisor.
static void scaleMatrix(const double in[3][4], double s, double out[3][4])
{
    // Screen coordinates are rows 0 and 1 divided by row 2, so scaling row 2 as well would cancel
    // the resize.
    for (int j = 0; j < 4; j++) {
        out[0][j] = in[0][j] * s;
        out[1][j] = in[1][j] * s;
        out[2][j] = in[2][j];
    }
}

// The centre is in pixels and scales with the frame. The radial coefficient multiplies a squared
// distance, so it shrinks by s * s to keep the same relative shift: with s = 2, a coefficient of
// 40 becomes 10, and 40 * 100 * 100 equals 10 * 200 * 200. The last value is a plain ratio and
// stays.
static void scaleDistortion(const double in[4], double s, double out[4])
{
    out[0] = in[0] * s;
    out[1] = in[1] * s;
    out[2] = in[2] / (s * s);
    out[3] = in[3];
}

int arCameraResize(const arCameraParam* source, int width, int height, arCameraParam* dest)
{
    // Both axes follow the width ratio; the height does not enter the scale.
    const double s = static_cast<double>(width) / static_cast<double>(source->width);
    // The ratio is already taken from source->width, so dest may be the same record as source.
    // Going from 640x480 to 1280x720 gives s = 2 for both axes.
    dest->width = width;
    dest->height = height;
    scaleMatrix(source->matrix, s, dest->matrix);
    scaleDistortion(source->distortion, s, dest->distortion);
    return 0;
}

int arCameraPairResize(const arCameraPairParam* source, int width, int height,
                       arCameraPairParam* dest)
{
    const double s = static_cast<double>(width) / static_cast<double>(source->width);
    dest->width = width;
    dest->height = height;
    scaleMatrix(source->firstMatrix, s, dest->firstMatrix);
    scaleMatrix(source->secondMatrix, s, dest->secondMatrix);
    // The transform between the two cameras does not depend on image resolution, so it is copied
    // unscaled.
    std::memcpy(dest->firstToSecond, source->firstToSecond, sizeof dest->firstToSecond);
    scaleDistortion(source->firstDistortion, s, dest->firstDistortion);
    scaleDistortion(source->secondDistortion, s, dest->secondDistortion);
    return 0;
}

int arCameraInstall(const arCameraParam* record)
{
    arFrameWidth = record->width;
    arFrameHeight = record->height;
    // Stores a copy, so later changes to the caller's record have no effect until it is installed
    // again.
    arCurrentCamera = *record;
    return 0;
}

int arCameraPairInstall(const arCameraPairParam* record)
{
    arFrameWidth = record->width;
    arFrameHeight = record->height;
    arCurrentCameraPair = *record;
    // Runs after the copy above because it inverts the installed matrix; the other order would
    // invert the previous pair's.
    arTransformInvert(arCurrentCameraPair.firstToSecond, arSecondToFirst);
    return 0;
}
