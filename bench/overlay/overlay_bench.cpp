// Load time and render time per frame of VRML worlds drawn on the marker, in a
// 640x480 window (needs an X display; Xvfb will do):
//   our world        Data/tolv.dat
//   castle           the shared castle world, placed by a description of our own
// Load is read + release; first frame adds the texture upload; frame is one
// clock advance plus one redraw, finished on the GPU.
#include "overlay/vrml.h"

#include <GL/freeglut.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kWidth = 640, kHeight = 480;
std::string castleDescription;

const char* description(int which)
{
    return which == 0 ? QUORVIX_SOURCE_DIR "/Data/tolv.dat" : castleDescription.c_str();
}

const char* label(int which) { return which == 0 ? "our world" : "castle"; }

// Camera f = 800 px looking along +z (image y down) at a marker 400 units away,
// tilted back 45 degrees.
void cameraOnMarker()
{
    const double f = 800.0, n = 50.0, far = 5000.0, s = 0.7071067811865476;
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
                                   (far + n) / (far - n),
                                   1,
                                   0,
                                   0,
                                   -2 * far * n / (far - n),
                                   0};
    const double modelview[16] = {1, 0, 0, 0, 0, -s, s, 0, 0, -s, -s, 0, 0, 40, 400, 1};
    glViewport(0, 0, kWidth, kHeight);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixd(projection);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixd(modelview);
}

void drawFrame(int slot)
{
    arVrmlAdvance();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    cameraOnMarker();
    glEnable(GL_DEPTH_TEST);
    glPushMatrix();
    arVrmlRender(slot);
    glPopMatrix();
    glDisable(GL_DEPTH_TEST);
    glFinish();
}

void BM_Load(benchmark::State& state)
{
    const int which = int(state.range(0));
    state.SetLabel(label(which));
    for (auto _ : state) {
        const int slot = arVrmlLoad(description(which));
        if (slot < 0) {
            state.SkipWithError("load failed");
            break;
        }
        state.PauseTiming();
        arVrmlRelease(slot);
        state.ResumeTiming();
    }
}

void BM_LoadAndFirstFrame(benchmark::State& state)
{
    const int which = int(state.range(0));
    state.SetLabel(label(which));
    for (auto _ : state) {
        const int slot = arVrmlLoad(description(which));
        if (slot < 0) {
            state.SkipWithError("load failed");
            break;
        }
        drawFrame(slot);
        state.PauseTiming();
        arVrmlRelease(slot);
        state.ResumeTiming();
    }
}

void BM_Frame(benchmark::State& state)
{
    const int which = int(state.range(0));
    state.SetLabel(label(which));
    const int slot = arVrmlLoad(description(which));
    if (slot < 0) {
        state.SkipWithError("load failed");
        return;
    }
    drawFrame(slot);  // textures uploaded before timing
    for (auto _ : state) drawFrame(slot);
    glutSwapBuffers();
    arVrmlRelease(slot);
}

BENCHMARK(BM_Load)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndFirstFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGBA | GLUT_DEPTH | GLUT_DOUBLE);
    glutInitWindowSize(kWidth, kHeight);
    glutCreateWindow("overlay bench");

    // The castle's description lives in a scratch folder beside a link to its folder.
    char dir[] = "/tmp/quorvix-overlay-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string link = std::string(dir) + "/castle";
    if (symlink(QUORVIX_SHARED_DIR "/worlds/castle/castle/old/vrml_2", link.c_str()) != 0) return 1;
    castleDescription = std::string(dir) + "/castle.dat";
    FILE* f = std::fopen(castleDescription.c_str(), "w");
    if (f == nullptr) return 1;
    std::fputs("castle/castle.wrl\n0 0 0\n90 1 0 0\n1 1 1\n", f);
    std::fclose(f);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(castleDescription.c_str());
    std::remove(link.c_str());
    rmdir(dir);
    return 0;
}
