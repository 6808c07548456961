// Models as worlds: a textured, animated glTF tile drawn on the marker (needs an
// X display; Xvfb will do), and bad models refused with one message.
#include "overlay/model.h"
#include "overlay_gl_support.h"

#include <Inventor/nodes/SoSeparator.h>

#include <sys/stat.h>

using namespace overlay_test;

namespace {

std::string modelFixture(const char* name)
{
    return std::string(QUORVIX_SOURCE_DIR) + "/tests/overlay/models/" + name;
}

bool reddish(const unsigned char* p)
{
    return p[0] > 120 && p[0] > 2 * p[1] + 20 && p[0] > 2 * p[2] + 20;
}
bool greenish(const unsigned char* p)
{
    return p[1] > 120 && p[1] > 2 * p[0] + 20 && p[1] > 2 * p[2] + 20;
}
bool bluish(const unsigned char* p)
{
    return p[2] > 120 && p[2] > 2 * p[0] + 20 && p[2] > 2 * p[1] + 20;
}

// Window rectangle of the part x0..x1, z0..z1 of the tile (y = 0, model units), moved by dx.
Box tilePart(const Camera& c, const Placement& pl, double x0, double x1, double z0, double z1,
             double dx)
{
    Box b;
    for (double x : {x0, x1}) {
        for (double z : {z0, z1}) {
            const double p[3] = {x + dx, 0.0, z};
            double wx, wy;
            project(c, pl, p, wx, wy);
            b.add(wx, wy);
        }
    }
    return b;
}

void expectNear(const Box& seen, const Box& expected, double tolerance)
{
    ASSERT_GT(seen.count, 0) << "nothing drawn";
    EXPECT_NEAR(seen.x0, expected.x0, tolerance);
    EXPECT_NEAR(seen.x1, expected.x1, tolerance);
    EXPECT_NEAR(seen.y0, expected.y0, tolerance);
    EXPECT_NEAR(seen.y1, expected.y1, tolerance);
}

// The tile's texture is red top-left, green top-right, blue below; its node
// slides 1 m along x and back every 2 s. Scaled to 40 units a metre and turned
// y-up onto the marker, as the README tells users to place a glTF model.
TEST_F(OverlayRender, TexturedAnimatedModelDrawsAndMoves)
{
    const Placement pl{{0, 0, 0}, {90, 1, 0, 0}, {40, 40, 40}};
    const Camera camera = makeCamera(0, 0, 0, 400);
    for (const char* file : {"tile.gltf", "tile.glb"}) {
        SCOPED_TRACE(file);
        const int slot =
            load("model.dat", modelFixture(file).c_str(), "0 0 0\n90 1 0 0\n40 40 40\n");
        ASSERT_TRUE(arVrmlGetViewer(slot)->browser().worldLoaded());
        const double epoch = nextEpoch();
        // Seconds into the loop, and where the node then is along x.
        for (const auto& [seconds, dx] :
             {std::pair{0.0, 0.0}, {0.5, 0.5}, {1.5, 0.5}, {2.5, 0.5}, {4.0, 0.0}}) {
            SCOPED_TRACE(seconds);
            advanceTo(epoch + seconds);
            picture(0.0f, 0.0f, 0.0f);
            drawOverlay(slot, camera);
            const Pixels px = read();
            // A texel is 1.25 px here: its colour fades across about one pixel.
            expectNear(px.find(reddish), tilePart(camera, pl, -1, 0, -1, 0, dx), 1.5);
            expectNear(px.find(greenish), tilePart(camera, pl, 0, 1, -1, 0, dx), 1.5);
            expectNear(px.find(bluish), tilePart(camera, pl, -1, 1, 0, 1, dx), 1.5);
        }
        arVrmlRelease(slot);
    }
}

// Half opacity over a white picture: each quadrant's colour at half strength,
// the rest white. The same tile opaque hides the picture.
TEST_F(OverlayRender, TranslucentModelShowsThePictureThrough)
{
    const Placement pl{{0, 0, 0}, {90, 1, 0, 0}, {40, 40, 40}};
    const Camera camera = makeCamera(0, 0, 0, 400);
    const Box red = tilePart(camera, pl, -1, 0, -1, 0, 0.0);
    const int x = int((red.x0 + red.x1) / 2), y = int((red.y0 + red.y1) / 2);
    for (const auto& [file, through] : {std::pair{"tile_half.gltf", true}, {"tile.gltf", false}}) {
        SCOPED_TRACE(file);
        const int slot =
            load("model.dat", modelFixture(file).c_str(), "0 0 0\n90 1 0 0\n40 40 40\n");
        advanceTo(nextEpoch());
        picture(1.0f, 1.0f, 1.0f);
        drawOverlay(slot, camera);
        const Pixels px = read();
        const unsigned char* p = px.at(x, y);
        EXPECT_GT(p[0], 200);
        if (through) {
            EXPECT_NEAR(p[1], 128, 50);
            EXPECT_NEAR(p[2], 128, 50);
        } else {
            EXPECT_LT(p[1], 60);
        }
        arVrmlRelease(slot);
    }
}

TEST_F(OverlayRender, BadModelsAreRefusedWithOneMessage)
{
    const std::string dir = scratchDir();
    writeFile(dir + "/bad_index.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n");
    writeFile(dir + "/infinite.obj", "v 0 0 0\nv 1 0 inf\nv 0 1 0\nf 1 2 3\n");
    writeFile(
        dir + "/nan.stl",
        "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex nan 1 0\n"
        "endloop\nendfacet\nendsolid s\n");
    writeFile(
        dir + "/absurd.ply",
        "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\nproperty float x\n"
        "property float y\nproperty float z\nelement face 1\nproperty list uchar int vertex_indices\n"
        "end_header\n");
    // The reader loops without end on a PLY header cut short.
    writeFile(dir + "/cut.ply",
              "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n");
    writeFile(dir + "/keyword.ply",
              "ply\nformat ascii 1.0\nelement vertex 1\npropertyt z\nend_header\n0\n");
    writeFile(dir + "/empty.stl", "");
    std::remove((dir + "/pipe.gltf").c_str());
    ASSERT_EQ(mkfifo((dir + "/pipe.gltf").c_str(), 0600), 0);
    mkdir((dir + "/folder.glb").c_str(), 0700);

    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {modelFixture("big_texture.gltf"),
         "a texture of 9000 x 2 pixels is larger than 8192 a side"},
        {modelFixture("recursive.gltf"), "recursive reference"},
        {modelFixture("missing_buffer.gltf"), "absent.bin\" cannot be opened"},
        {dir + "/bad_index.obj", "index out of range"},
        {dir + "/infinite.obj", "has a vertex value that is not finite"},
        {dir + "/nan.stl", "has a vertex value that is not finite"},
        {dir + "/absurd.ply", "declares 4000000000 vertex elements, more than the file holds"},
        {dir + "/cut.ply", "its header has no end"},
        {dir + "/keyword.ply", "line 4 of its header is not PLY"},
        {dir + "/empty.stl", "empty"},
        {dir + "/pipe.gltf", "is not a regular file"},
        {dir + "/folder.glb", "is not a regular file"},
        {dir + "/absent.obj", "cannot be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Through a description, as the viewer loads it: the slot stays, empty.
        const std::string description = describe("bad.dat", c.path, "0 0 0\n0 1 0 0\n1 1 1\n");
        const std::string named = dir + "/bad.dat.d" + c.path.substr(c.path.rfind('/'));
        ::testing::internal::CaptureStderr();
        const int slot = arVrmlLoad(description.c_str());
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_GE(slot, 0);
        EXPECT_FALSE(arVrmlGetViewer(slot)->browser().worldLoaded());
        EXPECT_EQ(said.find("The model \"" + named + "\" cannot be read: "), 0u) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        picture(0.0f, 0.0f, 0.0f);
        drawOverlay(slot, makeCamera(0, 0, 0, 400));
        arVrmlRelease(slot);
    }
}

// Inputs on which the importer's sort by primitive type and its triangulation
// crashed (found by fuzzing, mutated from sample files of assimp-testmodels):
// both steps are left out, and the files load.
TEST(ModelReader, InputsThatCrashedTheImporterLoad)
{
    for (const char* file : {"fuzz/sort_crash.ply", "fuzz/triangulate_crash.ply"}) {
        SCOPED_TRACE(file);
        const int slot =
            arVrmlLoad(describe("fuzz.dat", modelFixture(file), "0 0 0\n0 1 0 0\n1 1 1\n").c_str());
        ASSERT_GE(slot, 0);
        EXPECT_TRUE(arVrmlGetViewer(slot)->browser().worldLoaded());
        arVrmlRelease(slot);
    }
}

}  // namespace
