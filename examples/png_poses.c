/* Markers and their poses in one PNG picture.
 * usage: png_poses CAMERA.dat PATTERN PICTURE.png */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>

#include <quorvix/camera/camera_param.h>
#include <quorvix/detect/detect.h>
#include <quorvix/base/message.h>
#include <quorvix/base/settings.h>
#include <quorvix/pattern/table.h>
#include <quorvix/pose/pose.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s CAMERA.dat PATTERN PICTURE.png\n", argv[0]);
        return 2;
    }

    /* The picture as packed BGRA rows, the layout detection reads. */
    png_image image = {0};
    /* libpng's simplified interface wants a zeroed record with the version set before the first
       call. */
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[3])) {
        fprintf(stderr, "%s: %s\n", argv[3], image.message);
        return 1;
    }
    /* Set after the header has been read, which fills in the format, and before the size below,
       which depends on it. BGRA takes 4 bytes a pixel, so 640 x 480 needs 1228800 bytes. */
    image.format = PNG_FORMAT_BGRA;
    unsigned char* frame = malloc(PNG_IMAGE_SIZE(image));
    /* A row stride of 0 means packed rows. No background colour is needed because the alpha
       channel is kept, and no colour map because the format has none. */
    if (!frame || !png_image_finish_read(&image, NULL, frame, 0, NULL)) {
        fprintf(stderr, "%s: cannot decode\n", argv[3]);
        return 1;
    }

    /* The camera file's record, resized to the picture and made current. */
    arCameraParam camera, resized;
    /* The resize runs only if the read succeeded; a failure of either is reported under the camera
       file's name. */
    if (arCameraRead(argv[1], 1, &camera) < 0 ||
        arCameraResize(&camera, (int)image.width, (int)image.height, &resized) < 0) {
        fprintf(stderr, "%s: %s\n", argv[1], arLastError());
        return 1;
    }
    arCameraInstall(&resized);
    const int patternId = arPatternLoad(argv[2]);
    if (patternId < 0) {
        fprintf(stderr, "%s: %s\n", argv[2], arLastError());
        return 1;
    }

    arSettings settings;
    /* The detection threshold comes from the library's current settings rather than from a number
       in this program. */
    arSettingsGet(&settings);
    arMarker* markers;
    int count;
    if (arMarkerDetectPlain(frame, settings.threshold, &markers, &count) < 0) {
        fprintf(stderr, "detection failed: %s\n", arLastError());
        return 1;
    }
    /* Counts every marker found, including those that do not match the loaded pattern. */
    printf("%d marker(s)\n", count);
    for (int i = 0; i < count; i++) {
        const arMarker* m = &markers[i];
        printf("marker %d: pattern %d, direction %d, confidence %.3f, centre (%.1f, %.1f)\n", i,
               m->patternId, m->direction, m->confidence, m->centre[0], m->centre[1]);
        /* Other markers are listed above but get no pose. */
        if (m->patternId != patternId) continue;
        /* Marker 80 mm wide, centred on the marker frame's origin. */
        const double centre[2] = {0.0, 0.0};
        double transform[3][4];
        /* A negative result means there is no usable pose, so the marker's line stands without a
           matrix. */
        if (arPoseFromMarker(m, centre, 80.0, transform) < 0.0) continue;
        /* The bar sets the fourth column, the translation in mm, apart from the rotation. */
        for (int r = 0; r < 3; r++)
            printf("  [%9.4f %9.4f %9.4f | %9.2f]\n", transform[r][0], transform[r][1],
                   transform[r][2], transform[r][3]);
    }
    free(frame);
    return 0;
}
