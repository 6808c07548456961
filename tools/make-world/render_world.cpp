// Renders a scene description over a drawn marker, as the viewer would show it,
// and writes the picture as PNG: render-world DESCRIPTION OUT.png [SECONDS [TILT]]
// SECONDS is the world clock in seconds after a whole minute (default 0), TILT the marker's tilt from facing
// the camera, in degrees (default 50). Needs an X display (Xvfb will do).
#include "overlay/vrml.h"
#include "overlay/vrml_browser.h"
#include "overlay/vrml_viewer.h"

#include <GL/freeglut.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>
#include <cctype>
#include <string>

#include "tools/cli/cli.h"
#include "tools/cli/output_file.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
double clockSeconds = 0.0;
double fixedClock() { return clockSeconds; }

bool writePng(const char* path, const std::vector<unsigned char>& rgba)
{
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = kHeight - 1; y >= 0; --y)
        png_write_row(png, const_cast<unsigned char*>(&rgba[size_t(y) * kWidth * 4]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return true;
}

void square(double half, double z)
{
    glBegin(GL_QUADS);
    glVertex3d(-half, -half, z);
    glVertex3d(half, -half, z);
    glVertex3d(half, half, z);
    glVertex3d(-half, half, z);
    glEnd();
}

}  // namespace

int main(int argc, char** argv)
{
    const char* const usage =
        "usage: render-world [--strict] DESCRIPTION OUT.png [SECONDS [TILT]]\n"
        "Draws the world of a scene description standing on a marker, seen from TILT\n"
        "degrees (default 50) at SECONDS of world time (default 0), into a PNG.\n"
        "Worlds are read as the common VRML97 browsers read them; --strict reads\n"
        "them as the viewer does by default.\n";
    const int answered = cliAnswerStandard(argc, argv, "render-world", usage);
    if (answered >= 0) return answered;
    bool strict = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--strict") != 0) continue;
        strict = true;
        for (int j = i; j + 1 < argc; j++) argv[j] = argv[j + 1];
        argc--;
        break;
    }
    for (int i = 1; i < argc; i++)
        if (cliLooksLikeOption(argv[i]) && !(i > 2 && cliLooksLikeNegativeNumber(argv[i])))
            return cliUsageError("render-world", std::string("unknown option ") + argv[i]);
    if (argc < 3 || argc > 5) {
        std::fputs(usage, stderr);
        return 2;
    }
    // SECONDS within a day either way; TILT a turn either way.
    double seconds = 0.0, tiltDegrees = 50.0;
    std::string why;
    if (argc > 3 && !cliReal("SECONDS", argv[3], -86400.0, 86400.0, false, &seconds, &why))
        return cliUsageError("render-world", why);
    if (argc > 4 && !cliReal("TILT", argv[4], -360.0, 360.0, false, &tiltDegrees, &why))
        return cliUsageError("render-world", why);
    glutInit(&argc, argv);
    // World time: SECONDS after a whole minute a little in the future, so the
    // picture depends only on SECONDS (cycles of 60 s divide evenly).
    const double base = std::floor(std::time(nullptr) / 60.0) * 60.0 + 600.0;
    const double tilt = tiltDegrees * M_PI / 180.0;

    glutInitDisplayMode(GLUT_RGBA | GLUT_DEPTH | GLUT_DOUBLE);
    glutInitWindowSize(kWidth, kHeight);
    glutCreateWindow("render-world");

    arVrmlBrowserSetClock(fixedClock);
    arVrmlReadLikeBrowsers(strict ? 0 : 1);
    const int slot = arVrmlLoad(argv[1]);
    if (slot < 0) {
        std::fprintf(stderr, "%s: cannot load the scene description: %s\n", argv[1],
                     arVrmlLastError());
        return 1;
    }
    // The slot holds an empty world when the world file could not be read;
    // the engine has said why on standard error.
    const arVrmlViewer* viewer = arVrmlGetViewer(slot);
    if (viewer == nullptr || !viewer->browser().worldLoaded()) {
        std::fprintf(stderr, "%s: the world %s cannot be loaded; nothing written\n", argv[1],
                     viewer != nullptr ? viewer->vrmlPath : "");
        arVrmlRelease(slot);
        return 1;
    }
    // Two ticks: sensors start on the first, move on the second.
    clockSeconds = base + seconds - 0.01;
    arVrmlAdvance();
    clockSeconds = base + seconds;
    arVrmlAdvance();

    // A camera picture stand-in: sky-to-table gradient.
    glViewport(0, 0, kWidth, kHeight);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_DEPTH_TEST);
    glBegin(GL_QUADS);
    glColor3d(0.45, 0.42, 0.38);
    glVertex2d(-1, -1);
    glVertex2d(1, -1);
    glColor3d(0.78, 0.80, 0.82);
    glVertex2d(1, 1);
    glVertex2d(-1, 1);
    glEnd();

    // Camera: f = 800 px, principal point at the centre; looks along +z, y down.
    const double f = 800.0, nearZ = 50.0, farZ = 5000.0;
    const double projection[16] = {2 * f / kWidth,
                                   0,
                                   0,
                                   0,
                                   0,
                                   -2 * f / kHeight,
                                   0,
                                   0,
                                   0,
                                   0,
                                   (farZ + nearZ) / (farZ - nearZ),
                                   1,
                                   0,
                                   0,
                                   -2 * farZ * nearZ / (farZ - nearZ),
                                   0};
    // Marker 320 units away, tilted back by `tilt`, its z axis toward the camera.
    const double s = std::sin(tilt), c = std::cos(tilt);
    const double modelview[16] = {1, 0, 0, 0, 0, -c, s, 0, 0, -s, -c, 0, 0, 50, 320, 1};
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixd(projection);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixd(modelview);

    // The printed marker: black border, white inside.
    glColor3d(0.05, 0.05, 0.05);
    square(40.0, 0.0);
    glColor3d(0.95, 0.95, 0.95);
    square(20.0, 0.01);

    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glPushMatrix();
    arVrmlRender(slot);
    glPopMatrix();
    glDisable(GL_DEPTH_TEST);
    glFinish();

    std::vector<unsigned char> rgba(size_t(kWidth) * kHeight * 4);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    arVrmlRelease(slot);
    const std::string partial = cliPartialName(argv[2]);
    if (!cliFinishOutput(partial, argv[2], writePng(partial.c_str(), rgba))) {
        std::fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    return 0;
}
