// Drawing worlds on the marker, pixels read back (needs an X display; Xvfb will do).
#include "overlay_gl_support.h"

#include <algorithm>

using namespace overlay_test;

namespace {

// Draws VRML worlds over a plain picture and judges them by the pixels, GL state and messages that
// come out. A test gets a slot from load or arVrmlLoad, sets the clock where motion matters,
// paints the picture, draws the slot over it and reads the pixels back. That order counts, since
// the picture is the ground the colour searches run against. Expected boxes come from projectCube,
// which is given the camera, placement, centre and size but no pixels. The viewport and the
// scene-light switch outlast a draw, so the tests that change them restore them.
TEST_F(OverlayRender, WorldLandsWhereMarkerAndPlacementPutIt)
{
    const double centre[3] = {20, 10, 5};  // the red box of the fixture worlds
    // The placement appears twice: as the text handed to load and as the numbers handed to
    // projectCube. Change both together, or the expected box no longer belongs to the drawn one.
    struct Case {
        const char* label;
        const char* world;
        const char* placement;
        Placement pl;
        Camera camera;
    } cases[] = {
        {"turned, scaled, moved",
         "box.wrl",
         "5 -3 2\n90 1 0 0\n2 2 2\n",
         {{5, -3, 2}, {90, 1, 0, 0}, {2, 2, 2}},
         makeCamera(35, 10, 20, 400)},
        {"angle 0 skips the rotation, uneven scale",
         "box.wrl",
         "-10 0 30\n0 0 0 1\n1 2 0.5\n",
         {{-10, 0, 30}, {0, 0, 0, 1}, {1, 2, 0.5}},
         makeCamera(0, -15, 5, 300)},
        {"odd axis",
         "box.wrl",
         "0 0 0\n-30 1 1 0\n1.5 1.5 1.5\n",
         {{0, 0, 0}, {-30, 1, 1, 0}, {1.5, 1.5, 1.5}},
         makeCamera(50, 0, 0, 500)},
        {"the world's Viewpoint is not the camera",
         "box_background_viewpoint.wrl",
         "5 -3 2\n90 1 0 0\n2 2 2\n",
         {{5, -3, 2}, {90, 1, 0, 0}, {2, 2, 2}},
         makeCamera(35, 10, 20, 400)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int slot = load("place.dat", fixture(c.world).c_str(), c.placement);
        // Green ground keeps the search for red pixels to what the world itself drew.
        picture(0.0f, 0.5f, 0.0f);
        drawOverlay(slot, c.camera);
        expectBox(read().find(isRed), projectCube(c.camera, c.pl, centre, 10.0));
        arVrmlRelease(slot);
    }
}

TEST_F(OverlayRender, BackgroundLeavesTheCameraPicture)
{
    const int slot =
        load("bg.dat", fixture("box_background_viewpoint.wrl").c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    // Pure green, so that an untouched picture pixel can be counted exactly.
    picture(0.0f, 1.0f, 0.0f);
    drawOverlay(slot, makeCamera(20, 0, 0, 400));
    const Pixels px = read();
    const Box red = px.find(isRed);
    // Without this check a world that drew nothing would pass the next line, as an all-green
    // picture also adds up to W * H.
    ASSERT_GT(red.count, 0);
    // A pixel painted by the world's Background would be neither red nor green, and the sum would
    // fall short of W * H.
    EXPECT_EQ(px.find(isGreen).count + red.count, W * H) << "every pixel is picture or box";
}

TEST_F(OverlayRender, SceneLightsSwitch)
{
    const int slot = load("lit.dat", fixture("lit.wrl").c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    const Camera camera = makeCamera(0, 0, 0, 400);
    // The red channel of the middle pixel stands for the grey level. The picture is black, so any
    // brightness there comes from the world.
    auto centreGrey = [&] {
        picture(0.0f, 0.0f, 0.0f);
        drawOverlay(slot, camera);
        return int(read().at(W / 2, H / 2)[0]);
    };
    EXPECT_GT(centreGrey(), 150) << "the world's lights light it";

    // The switch takes no slot and acts on a world that is already loaded. It stays off until it
    // is set again below.
    arVrmlUseSceneLights(0);
    // Both states are tried because the render must neither turn lighting on for a caller who has
    // it off nor turn it off for one who has it on.
    for (GLboolean callerLighting : {GL_TRUE, GL_FALSE}) {
        SCOPED_TRACE(callerLighting ? "caller left lighting on" : "caller left lighting off");
        callerLighting ? glEnable(GL_LIGHTING) : glDisable(GL_LIGHTING);
        EXPECT_LT(centreGrey(), 40) << "no GL light comes from the world";
        EXPECT_EQ(glIsEnabled(GL_LIGHTING), callerLighting) << "lighting is the caller's";
    }
    glDisable(GL_LIGHTING);
    // The checks above are EXPECTs, which do not leave the test on failure, so this line is
    // reached and later tests get their lights back.
    arVrmlUseSceneLights(1);
    // The same slot is bright again without a reload.
    EXPECT_GT(centreGrey(), 150);
}

TEST_F(OverlayRender, LeavesTheGlStateAsAgreed)
{
    const int slot = arVrmlLoad(QUORVIX_SOURCE_DIR "/Data/tolv.dat");
    ASSERT_GE(slot, 0);
    advanceTo(nextEpoch());
    const Camera camera = makeCamera(40, 0, 30, 400);
    // The second pass draws with whatever the first render left behind, which a single frame would
    // not show.
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        picture(0.2f, 0.2f, 0.2f);
        glMatrixMode(GL_PROJECTION);
        glLoadMatrixd(camera.projection);
        glMatrixMode(GL_MODELVIEW);
        glLoadMatrixd(camera.modelview);
        // Blending, culling and the texture mode start out opposite to what is checked after the
        // render (off, off, GL_REPLACE), so a render that merely left them alone would fail.
        glEnable(GL_BLEND);
        glEnable(GL_CULL_FACE);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        // An inset viewport differs from the full window, so a render that reset it to 0, 0, W, H
        // would be noticed.
        glViewport(10, 20, W - 30, H - 40);
        GLint stackBefore = 0;
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &stackBefore);
        // The comparison below is exact. GL may store matrices in lower precision than the doubles
        // loaded, so the reference is read back instead of taken from camera.
        GLdouble modelviewBefore[16], projectionBefore[16];  // as GL keeps them
        glGetDoublev(GL_MODELVIEW_MATRIX, modelviewBefore);
        glGetDoublev(GL_PROJECTION_MATRIX, projectionBefore);

        // Called directly, not through drawOverlay, so that the matrices and state set above are
        // what the render meets.
        ASSERT_EQ(arVrmlRender(slot), 0);

        GLdouble modelview[16], projection[16];
        GLint viewport[4], stack = 0, envMode = 0, matrixMode = 0;
        glGetDoublev(GL_MODELVIEW_MATRIX, modelview);
        glGetDoublev(GL_PROJECTION_MATRIX, projection);
        glGetIntegerv(GL_VIEWPORT, viewport);
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &stack);
        glGetIntegerv(GL_MATRIX_MODE, &matrixMode);
        glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &envMode);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(modelview[i], modelviewBefore[i]) << i;
            EXPECT_EQ(projection[i], projectionBefore[i]) << i;
        }
        // A push without its pop would leave the depth one higher, and repeated frames would in
        // time overflow the stack.
        EXPECT_EQ(stack, stackBefore);
        EXPECT_EQ(matrixMode, GL_MODELVIEW);
        EXPECT_EQ(viewport[0], 10);
        EXPECT_EQ(viewport[3], H - 40);
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
        EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
        EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
        EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
        EXPECT_EQ(envMode, GL_REPLACE);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    // The inset viewport would otherwise carry over to whatever is drawn next in this context.
    glViewport(0, 0, W, H);
}

TEST_F(OverlayRender, AnimationFollowsTheClock)
{
    const int slot = load("moving.dat", fixture("moving.wrl").c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    const Camera camera = makeCamera(0, 0, 0, 400);
    // Angle 0 means no rotation, so the zero axis here matches the "0 1 0 0" in the placement
    // text.
    const Placement none{{0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1}};
    const double epoch = nextEpoch();
    // Cycle of 4 s from x = -30 to 30: a quarter and three quarters in.
    for (double offset : {1.0, 3.0}) {
        SCOPED_TRACE(offset);
        // The clock stops half a second early first, so the picture must follow the latest time:
        // for offset 1 the box would be at x = -22.5 after this step and at -15 after the next.
        advanceTo(epoch + offset - 0.5);
        advanceTo(epoch + offset);
        picture(0.0f, 0.0f, 0.0f);
        drawOverlay(slot, camera);
        // Offset 1 gives -30 + 60 * 1 / 4 = -15 and offset 3 gives 15. This holds only if the
        // cycle starts at epoch.
        const double centre[3] = {-30.0 + 60.0 * offset / 4.0, 0, 0};
        expectBox(read().find(isRed), projectCube(camera, none, centre, 10.0));
    }
}

TEST_F(OverlayRender, OurWorldAnimates)
{
    const int slot = arVrmlLoad(QUORVIX_SOURCE_DIR "/Data/tolv.dat");
    ASSERT_GE(slot, 0);
    // A valid slot is not enough, because a world that cannot be read still gets one and draws
    // empty.
    ASSERT_TRUE(arVrmlGetViewer(slot)->browser().worldLoaded());
    const Camera camera = makeCamera(50, 0, 40, 350);
    const double epoch = nextEpoch();
    auto frameAt = [&](double t) {
        advanceTo(t);
        picture(0.5f, 0.5f, 0.5f);
        drawOverlay(slot, camera);
        return read().rgba;
    };
    // This picture is thrown away; it gets the world running before the reference frame is taken.
    frameAt(epoch);
    const std::vector<unsigned char> first = frameAt(epoch + 0.1);
    // The whole pixel buffers are compared, so anything that moves by draw count instead of by the
    // clock would show here.
    EXPECT_EQ(frameAt(epoch + 0.1), first) << "same time, same picture";
    EXPECT_NE(frameAt(epoch + 1.1), first) << "a second later the world has moved";
}

// LOD switches by the distance from the caller's camera, not from a default one.
TEST_F(OverlayRender, WorldNodesSeeTheCallersCamera)
{
    const int slot = load("lod.dat", fixture("lod.wrl").c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    for (double distance : {200.0, 450.0}) {
        SCOPED_TRACE(distance);
        picture(0.0f, 0.0f, 0.0f);
        drawOverlay(slot, makeCamera(30, 0, 0, distance));
        const Pixels px = read();
        // The switch lies at 300: from 200 only red may appear, from 450 only green. Checking both
        // colours each time also catches both levels being drawn at once.
        EXPECT_EQ(px.find(isRed).count > 0, distance < 300.0);
        EXPECT_EQ(px.find(isGreen).count > 0, distance > 300.0);
    }
}

// Shapes whose indices point past their arrays, or that would generate
// without end, are left out with one message naming the node and its line;
// the rest of the world is drawn.
TEST_F(OverlayRender, ShapesPastTheirArraysAreLeftOut)
{
    // Three points and one face, valid by themselves, so a case built on this is broken only by
    // what it adds.
    const std::string square =
        "coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0 ] } coordIndex [ 0 1 2 -1 ]";
    // 600 spine points times 600 cross-section points make the 360000 that the Extrusion case
    // expects to be refused.
    std::string spine, section;
    for (int i = 0; i < 600; ++i) spine += "0 " + std::to_string(i) + " 0 ";
    for (int i = 0; i < 600; ++i) section += std::to_string(i) + " 0 ";
    struct Case {
        std::string geometry;  // on line 3
        const char* message;   // null: drawn without a word
    } cases[] = {
        {"IndexedFaceSet { " + square +
             " color Color { color [ 1 0 0, 0 1 0, 0 0 1 ] } colorIndex [ 700000 1 2 -1 ] }",
         "line 3: IndexedFaceSet is not drawn: colorIndex 700000 is past its 3 colors"},
        {"DEF Bad IndexedFaceSet { " + square +
             " texCoord TextureCoordinate { point [ 0 0 ] } texCoordIndex [ 0 0 5 -1 ] }",
         "IndexedFaceSet \"Bad\" is not drawn: texCoordIndex 5 is past its 1 texture coordinates"},
        {"IndexedFaceSet { coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0 ] } coordIndex [ 0 1 -5 -1 ] }",
         "coordIndex -5 is past its 3 points"},
        {"IndexedFaceSet { " + square + " normal Normal { vector [ 0 0 1 ] } normalIndex [ 0 0 ] }",
         "normalIndex is shorter than coordIndex"},
        {"IndexedFaceSet { " + square + " colorPerVertex FALSE color Color { color [ ] } }",
         "it has 1 faces and 0 colors"},
        {"IndexedFaceSet { coordIndex [ 0 1 2 -1 ] }", "coordIndex 0 is past its 0 points"},
        {"IndexedFaceSet { coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0, 0 1 0 ] } coordIndex [ 0 1 2 -1 0 2 3 ] "
         "colorPerVertex FALSE color Color { color [ 1 0 0 ] } }",
         "it has 2 faces and 1 colors"},
        {"IndexedLineSet { " + square +
             " color Color { color [ 1 0 0 ] } colorIndex [ 0 0 9 -1 ] }",
         "IndexedLineSet is not drawn: colorIndex 9 is past its 1 colors"},
        {"PointSet { coord Coordinate { point [ 0 0 0, 1 0 0 ] } color Color { color [ 1 0 0 ] } }",
         "PointSet is not drawn: it has 2 points and 1 colors"},
        {"ElevationGrid { xDimension 100 zDimension 100 height [ 0 0 0 ] }",
         "ElevationGrid is not drawn: it has 3 heights for 100x100 points"},
        {"Extrusion { spine [ " + spine + "] crossSection [ " + section + "] }",
         "Extrusion is not drawn: it would generate 360000 points, the limit is 250000"},
        {"IndexedFaceSet { " + square +
             " color Color { color [ 1 0 0, 0 1 0, 0 0 1 ] } colorIndex [ 2 1 0 -1 ] }",
         nullptr},
    };
    const Camera camera = makeCamera(0, 0, 0, 400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.geometry.substr(0, 60));
        const std::string world = writeFile(
            scratchDir() + "/shape.wrl",
            "#VRML V2.0 utf8\nShape { appearance Appearance { material Material { emissiveColor 1 0 0 } } "
            "geometry Box { size 10 10 10 } }\nShape { geometry " +
                c.geometry + " }\n");
        ::testing::internal::CaptureStderr();
        const int slot = load("shape.dat", world.c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
        // Two frames, so a message repeated at every draw would be counted twice below.
        for (int frame = 0; frame < 2; ++frame) {
            picture(0.0f, 0.0f, 0.0f);
            drawOverlay(slot, camera);
        }
        // The capture has to end in each pass, because googletest allows only one stderr capture
        // at a time and the next case starts another. It spans load and draw, so a message from
        // either is seen.
        const std::string messages = ::testing::internal::GetCapturedStderr();
        EXPECT_GT(read().find(isRed).count, 0) << "the rest of the world is drawn";
        if (c.message == nullptr) {
            EXPECT_EQ(messages, "");
        } else {
            EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
            EXPECT_NE(messages.find("shape.wrl\", line 3:"), std::string::npos) << messages;
            // One newline means one message.
            EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
        }
        arVrmlRelease(slot);
    }
}

// In a PROTO the shape's arrays come from each instance: a good instance is
// drawn without a word, a bad one is left out, named by the PROTO's line.
TEST_F(OverlayRender, ShapesInProtosAreCheckedPerInstance)
{
    // The first Tri has three points for indices 0 1 2. The second has one point for 0 5 2, so
    // index 0 is good and 5 is the first one out of range.
    const std::string world =
        writeFile(scratchDir() + "/proto-shape.wrl",
                  "#VRML V2.0 utf8\nPROTO Tri [ field SFNode c NULL field MFInt32 i [ ] ] {\n"
                  "  Shape { appearance Appearance { material Material { emissiveColor 1 0 0 } }\n"
                  "    geometry IndexedFaceSet { coord IS c coordIndex IS i solid FALSE } } }\n"
                  "Tri { c Coordinate { point [ -9 -9 0, 9 -9 0, 0 9 0 ] } i [ 0 1 2 -1 ] }\n"
                  "Tri { c Coordinate { point [ 0 0 0 ] } i [ 0 5 2 -1 ] }\n");
    ::testing::internal::CaptureStderr();
    const int slot = load("proto-shape.dat", world.c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    picture(0.0f, 0.0f, 0.0f);
    drawOverlay(slot, makeCamera(0, 0, 0, 400));
    const std::string messages = ::testing::internal::GetCapturedStderr();
    // There is no box in this world, so red can only come from a Tri.
    EXPECT_GT(read().find(isRed).count, 0) << "the good instance is drawn";
    EXPECT_NE(
        messages.find(
            "proto-shape.wrl\", line 4: IndexedFaceSet is not drawn: coordIndex 5 is past its 1 points"),
        std::string::npos)
        << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
}

// A script may break a shape after it was read: it is then left out, said once.
TEST_F(OverlayRender, ShapeBrokenByAScriptIsLeftOut)
{
    // The face is valid as written, and the script's initialize then routes index 4000000 into it.
    // A check made only while reading the file would miss that.
    const std::string world = writeFile(
        scratchDir() + "/broken.wrl",
        "#VRML V2.0 utf8\nShape { appearance Appearance { material Material { emissiveColor 1 0 0 } } "
        "geometry Box { size 10 10 10 } }\n"
        "Shape { geometry DEF Face IndexedFaceSet { coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0 ] } "
        "coordIndex [ 0 1 2 -1 ] } }\n"
        "DEF S Script { eventOut MFInt32 index url \"javascript: function initialize() { index = "
        "new MFInt32(0, 1, 4000000, -1); }\" }\nROUTE S.index TO Face.set_coordIndex\n");
    ::testing::internal::CaptureStderr();
    const int slot = load("broken.dat", world.c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    // The clock moves before each draw, and three frames show that the message is not repeated.
    for (int frame = 0; frame < 3; ++frame) {
        advanceTo(nextEpoch());
        picture(0.0f, 0.0f, 0.0f);
        drawOverlay(slot, makeCamera(0, 0, 0, 400));
    }
    const std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(read().find(isRed).count, 0);
    EXPECT_NE(messages.find(
                  "IndexedFaceSet \"Face\" is not drawn: coordIndex 4000000 is past its 3 points"),
              std::string::npos)
        << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
}

// The process ends cleanly whether the application released its world and
// closed its window first, or ends with both still open.
TEST_F(OverlayRender, ProcessExitAfterDrawing)
{
    // In this style googletest starts the test program afresh for the child, so the child opens
    // its own window instead of inheriting the parent's X connection through a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit runs static destructors and exit handlers, so a crash in them changes the exit
    // status and fails the test. The word "drawn" proves that the child got through the drawing
    // first.
    for (bool shutDownFirst : {true, false}) {
        SCOPED_TRACE(shutDownFirst ? "released and closed first" : "still open at exit");
        EXPECT_EXIT(
            {
                const int slot = arVrmlLoad(QUORVIX_SOURCE_DIR "/Data/tolv.dat");
                arVrmlAdvance();
                picture(0.5f, 0.5f, 0.5f);
                drawOverlay(slot, makeCamera(40, 0, 30, 400));
                if (shutDownFirst) {
                    arVrmlRelease(slot);
                    arVrmlRelease(slot);
                    // The window goes last, so that the world is released while its GL context
                    // still exists.
                    glutDestroyWindow(window_);
                }
                std::fprintf(stderr, "drawn\n");
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "drawn");
    }
}

}  // namespace
