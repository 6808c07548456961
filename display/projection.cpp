// Camera matrix to GL projection, transform to modelview, stereo set-up.
#include "display/projection.h"

#include "camera/decompose.h"
#include "display/screen.h"

// Builds column-major GL matrices from camera parameters and rigid transforms. The camera matrix
// is split into k and t, k becomes a clip-space matrix q, and out is q times t. The stereo set-up
// runs this once per eye and stores the results in arScreenState.
void arScreenProjectionFromMatrix(const double matrix[3][4], int width, int height, double nearClip,
                                  double farClip, double out[16])
{
    double k[3][4];
    double t[3][4];
    arCameraDecomposeMatrix(matrix, k, t);

    double p[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) p[i][j] = k[i][j] / k[2][2];

    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    // The last row copies depth Z into clip w. With clips 50 and 5000, Z = 50 gives (51.01 -
    // 101.01) / 50 = -1. Equal clips would divide by zero.
    const double q[4][4] = {
        {2.0 * p[0][0] / w, 2.0 * p[0][1] / w, 2.0 * p[0][2] / w - 1.0, 0.0},
        {0.0, 2.0 * p[1][1] / h, 2.0 * p[1][2] / h - 1.0, 0.0},
        {0.0, 0.0, (farClip + nearClip) / (farClip - nearClip),
         -2.0 * farClip * nearClip / (farClip - nearClip)},
        {0.0, 0.0, 1.0, 0.0},
    };

    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 3; j++)
            out[i + 4 * j] = q[i][0] * t[0][j] + q[i][1] * t[1][j] + q[i][2] * t[2][j];
        // t has an implied last row (0 0 0 1), so q[i][3] enters only this column.
        out[i + 12] = q[i][0] * t[0][3] + q[i][1] * t[1][3] + q[i][2] * t[2][3] + q[i][3];
    }
}

void arScreenProjection(const arCameraParam* camera, double nearClip, double farClip,
                        double out[16])
{
    arScreenProjectionFromMatrix(camera->matrix, camera->width, camera->height, nearClip, farClip,
                                 out);
}

void arScreenStereoInit(const arCameraParam* left, const arCameraParam* right)
{
    arScreenProjection(left, 50.0, 5000.0, arScreenState.leftProjection);
    arScreenProjection(right, 50.0, 5000.0, arScreenState.rightProjection);
    // Set last, once both projections are filled.
    arScreenState.stereoReady = 1;
}

void arTransformToGlMatrix(const double transform[3][4], double out[16])
{
    // The translation column lands in out[12] to out[14].
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 3; i++) out[4 * j + i] = transform[i][j];
    out[3] = out[7] = out[11] = 0.0;
    out[15] = 1.0;
}
