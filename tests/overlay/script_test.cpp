// Script nodes in the overlay's worlds: ECMAScript run by the overlay's browser,
// pixels read back (needs an X display; Xvfb will do).
#include "overlay_gl_support.h"

#include <Inventor/nodes/SoGroup.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace overlay_test;

namespace {

// The red is emissive over a black diffuse colour, so the box shows red whatever the lighting. The
// text holds no quote marks and no line breaks: the tests splice it into single-quoted script
// strings and double-quoted url fields, and count lines around it. Its side of 10 is the size the
// tests pass to projectCube.
const char kRedBox[] =
    "Shape { appearance Appearance { material Material { diffuseColor 0 0 0 emissiveColor 1 0 0 } } "
    "geometry Box { size 10 10 10 } }";

std::string world(const std::string& body) { return "#VRML V2.0 utf8\n" + body; }

// Shared steps for the script tests: put a world on disk, load it, set the clock, draw, and
// compare the red pixels with the projection of a cube whose place is known. A test passes only if
// the script's effect reaches the picture, not merely if the script runs.
class OverlayScripts : public OverlayRender {
protected:
    // Writes the world (and any companion file) into a folder of its own and loads it.
    int loadWorld(const char* name, const std::string& text, const char* jsName = nullptr,
                  const std::string& js = "")
    {
        // The folder is named after the world, so loading the same name again reuses it. mkdir
        // then fails because the folder exists, which is harmless, and the files are written anew.
        const std::string folder = scratchDir() + "/" + name + ".world";
        mkdir(folder.c_str(), 0755);
        // The code file has to be in place before the load, since initialize() runs while the
        // world is loading.
        if (jsName != nullptr) writeFile(folder + "/" + jsName, js);
        const std::string path = writeFile(folder + "/" + name + ".wrl", text);
        // The third argument sets no shift, no turn and a scale of one. It has to agree with the
        // member none, which the expected projections use.
        return load((std::string(name) + ".dat").c_str(), path.c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    }
    // Moves the clock first, so that sensors, scripts and routes have acted before the drawing.
    // The black picture beneath adds no red of its own, and the result bounds the red pixels read
    // back.
    Box redAt(double t, int slot, const Camera& camera)
    {
        advanceTo(t);
        picture(0.0f, 0.0f, 0.0f);
        drawOverlay(slot, camera);
        return read().find(isRed);
    }
    const Placement none{{0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1}};
    // The red box, driven from x = -30 to 30 over a 4 s cycle, stands where the
    // clock puts it one and three seconds in.
    void expectBoxCrossesInFourSeconds(int slot)
    {
        const Camera camera = makeCamera(0, 0, 0, 400);
        // The sums below take the epoch as the start of a 4 s cycle. From any other point in the
        // cycle the box would stand elsewhere.
        const double epoch = nextEpoch();
        for (double offset : {1.0, 3.0}) {
            SCOPED_TRACE(offset);
            // This earlier frame is drawn but not measured. At offset 1 it shows the box at x =
            // -22.5, so a box that stopped moving after it would miss the -15 expected half a
            // second later.
            redAt(epoch + offset - 0.5, slot, camera);
            // The fraction is offset / 4 and the path is 60 long: at 1 s the centre is -30 + 15 =
            // -15, at 3 s it is -30 + 45 = 15.
            const double centre[3] = {-30.0 + 60.0 * offset / 4.0, 0, 0};
            expectBox(redAt(epoch + offset, slot, camera), projectCube(camera, none, centre, 10.0));
        }
    }
};

// The Holder starts empty, so red pixels can come only from the nodes the script makes. Assigning
// to the eventOut made inside initialize() has to send an event along the route to addChildren.
TEST_F(OverlayScripts, ShapeBuiltByInitializeFromAScriptFileIsDrawn)
{
    // The Transform is a single-quoted string within the script, with the box text pasted into it.
    // The line breaks stay outside that string, as a plain script string may not span lines.
    const std::string js =
        std::string(
            "function initialize() {\n  made = Browser.createVrmlFromString('Transform { "
            "translation 20 10 5 children ") +
        kRedBox + " }');\n}\n";
    // The first url names a file that is never written, so the loader has to pass over it and take
    // the second.
    const int slot = loadWorld(
        "built",
        world("DEF Holder Group {}\n"
              "DEF Builder Script { eventOut MFNode made url [ \"missing.js\" \"shape.js\" ] }\n"
              "ROUTE Builder.made TO Holder.addChildren\n"),
        "shape.js", js);
    const Camera camera = makeCamera(35, 10, 20, 400);
    const double centre[3] = {20, 10, 5};
    expectBox(redAt(nextEpoch(), slot, camera), projectCube(camera, none, centre, 10.0));
}

// An Inline's script runs too, its code file found beside the Inline's own file.
TEST_F(OverlayScripts, InlinedWorldsScriptRuns)
{
    // Built by hand because loadWorld() writes a single folder level, and this test needs the
    // inlined world one level further down.
    const std::string folder = scratchDir() + "/inlined.world";
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/part").c_str(), 0755);
    // The code file exists only in part/. Looking up "shape.js" beside the outer world would find
    // nothing, and no box would be drawn.
    writeFile(folder + "/part/shape.js",
              std::string("function initialize() { made = Browser.createVrmlFromString("
                          "'Transform { translation 20 10 5 children ") +
                  kRedBox + " }'); }\n");
    writeFile(folder + "/part/part.wrl",
              world("DEF Holder Group {}\n"
                    "DEF Builder Script { eventOut MFNode made url \"shape.js\" }\n"
                    "ROUTE Builder.made TO Holder.addChildren\n"));
    const std::string path =
        writeFile(folder + "/inlined.wrl", world("Inline { url \"part/part.wrl\" }\n"));
    const int slot = load("inlined.dat", path.c_str(), "0 0 0\n0 1 0 0\n1 1 1\n");
    const Camera camera = makeCamera(35, 10, 20, 400);
    const double centre[3] = {20, 10, 5};
    expectBox(redAt(nextEpoch(), slot, camera), projectCube(camera, none, centre, 10.0));
}

// Each clock tick runs set_fraction, whose assignment to position_changed moves the box through
// the second route. A fraction of 0.25 gives -30 + 15 = -15, the place expected one second in. The
// code sits inside a double-quoted url, so it must not contain a double quote itself.
TEST_F(OverlayScripts, TimeSensorDrivesAScriptThatMovesATransform)
{
    const int slot = loadWorld(
        "driven",
        world(
            std::string("DEF Mover Transform { children ") + kRedBox +
            " }\n"
            "DEF Clock TimeSensor { cycleInterval 4 loop TRUE }\n"
            "DEF Move Script {\n  eventIn SFFloat set_fraction\n  eventOut SFVec3f position_changed\n"
            "  url \"javascript: function set_fraction(f, t) {\n"
            "    position_changed = new SFVec3f(-30 + 60 * f, 0, 0); }\"\n}\n"
            "ROUTE Clock.fraction_changed TO Move.set_fraction\n"
            "ROUTE Move.position_changed TO Mover.set_translation\n"));
    expectBoxCrossesInFourSeconds(slot);
}

TEST_F(OverlayScripts, CreatedNodeMovesAlongAnAddedRoute)
{
    const int slot = loadWorld(
        "routed",
        world(std::string(
                  "DEF Holder Group {}\n"
                  "DEF Clock TimeSensor { cycleInterval 4 loop TRUE }\n"
                  "DEF Path PositionInterpolator { key [ 0 1 ] keyValue [ -30 0 0, 30 0 0 ] }\n"
                  "ROUTE Clock.fraction_changed TO Path.set_fraction\n"
                  "DEF Maker Script {\n  directOutput TRUE\n"
                  "  field SFNode holder USE Holder\n  field SFNode path USE Path\n"
                  "  url \"javascript: function initialize() {\n"
                  "    var t = Browser.createVrmlFromString('Transform { children ") +
              kRedBox +
              " }')[0];\n"
              "    holder.children = new MFNode(t);\n"
              "    Browser.addRoute(path, 'value_changed', t, 'set_translation'); }\"\n}\n"));
    // The interpolator runs linearly from -30 to 30 over keys 0 to 1, the same path as the
    // scripted movement, so the same check fits.
    expectBoxCrossesInFourSeconds(slot);
}

TEST_F(OverlayScripts, OurWorldBuildsItsBuoys)
{
    ::testing::internal::CaptureStderr();
    const int slot = arVrmlLoad(QUORVIX_SOURCE_DIR "/Data/tolv.dat");
    // The clock advances while stderr is still captured, so complaints from the first tick count
    // as well as those from the load.
    advanceTo(nextEpoch());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Stops here on a failed load, as the node lookup below would then say nothing about this
    // world.
    ASSERT_GE(slot, 0);
    // A null from getByName passes through the cast unchanged and is caught by the next assertion.
    // The cast itself is unchecked and relies on the named node being a group.
    const SoGroup* buoys = static_cast<const SoGroup*>(SoNode::getByName("Buoys"));
    ASSERT_NE(buoys, nullptr);
    EXPECT_EQ(buoys->getNumChildren(), 8);
}

// The field types' methods, and the script's view of fields, nodes and the browser.
TEST_F(OverlayScripts, FieldTypesGiveKnownValues)
{
    // The expressions run in table order in one script and share the node target. Its translation
    // is read as 5 6 7 before later rows set it to 8 9 10 and then 1 1 1, so moving or inserting a
    // row that writes to target can change the answers of those after it.
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"new SFVec2f(1, 2).add(new SFVec2f(3, 4))", "4 6"},
        {"new SFVec2f(1, 2).subtract(new SFVec2f(3, 5))", "-2 -3"},
        {"new SFVec2f(1, 2).multiply(3)", "3 6"},
        {"new SFVec2f(1, 2).divide(4)", "0.25 0.5"},
        {"new SFVec2f(1, 2).dot(new SFVec2f(3, 4))", "11"},
        {"new SFVec2f(3, 4).length()", "5"},
        {"new SFVec2f(3, 4).normalize()", "0.6 0.8"},
        {"new SFVec2f(1, -2).negate()", "-1 2"},
        {"new SFVec2f(7, 8)[1]", "8"},
        {"new SFVec3f(1, 2, 3).add(new SFVec3f(4, 5, 6))", "5 7 9"},
        {"new SFVec3f(4, 5, 6).subtract(new SFVec3f(1, 2, 3))", "3 3 3"},
        {"new SFVec3f(1, 2, 3).multiply(2)", "2 4 6"},
        {"new SFVec3f(1, 2, 3).divide(2)", "0.5 1 1.5"},
        {"new SFVec3f(1, 0, 0).cross(new SFVec3f(0, 1, 0))", "0 0 1"},
        {"new SFVec3f(1, 2, 3).dot(new SFVec3f(4, 5, 6))", "32"},
        {"new SFVec3f(0, 3, 4).length()", "5"},
        {"new SFVec3f(1, -2, 3).negate()", "-1 2 -3"},
        {"new SFVec3f(0, 3, 4).normalize()", "0 0.6 0.8"},
        {"new SFVec3f(0, 0, 0).normalize()", "0 0 0"},
        {"(function () { var v = new SFVec3f(1, 2, 3); v[2] = 9; return v.z; })()", "9"},
        {"new SFRotation(0, 2, 0, 1).getAxis()", "0 2 0"},
        {"new SFRotation(0, 1, 0, 1).inverse()", "0 1 0 -1"},
        {"new SFRotation(0, 0, 1, Math.PI / 2).multVec(new SFVec3f(1, 0, 0))", "0 1 0"},
        {"new SFRotation(0, 0, 1, Math.PI / 2).multiply(new SFRotation(0, 0, 1, Math.PI / 2))",
         "0 0 1 3.1416"},
        // This rotation after the argument: x turns y onto z, then z stays.
        {"new SFRotation(0, 0, 1, Math.PI / 2).multiply(new SFRotation(1, 0, 0, Math.PI / 2)).multVec(new SFVec3f(0, "
         "1, 0))",
         "0 0 1"},
        {"(function () { var r = new SFRotation(0, 0, 1, 1); r.setAxis(new SFVec3f(1, 0, 0)); return r; })()",
         "1 0 0 1"},
        {"new SFRotation(0, 0, 1, 0).slerp(new SFRotation(0, 0, 1, Math.PI / 2), 0.5)",
         "0 0 1 0.7854"},
        {"new SFRotation(new SFVec3f(1, 0, 0), new SFVec3f(0, 2, 0))", "0 0 1 1.5708"},
        {"new SFRotation(1, 0, 0, 2)[3]", "2"},
        {"(function () { var c = new SFColor(0, 0, 0); c.setHSV(120, 1, 1); return c; })()",
         "0 1 0"},
        {"(function () { var c = new SFColor(0, 0, 0); c.setHSV(0, 0, 0.5); return c; })()",
         "0.5 0.5 0.5"},
        {"new SFColor(0, 0, 1).getHSV()", "240,1,1"},
        {"new SFColor(0.2, 0.4, 0.6).b", "0.6"},
        {"(function () { var i = new SFImage(2, 1, 3, [0xff0000, 0x00ff00]); return [i.x, i.y, i.comp, i.array[1]]; "
         "})()",
         "2,1,3,65280"},
        {"(function () { var a = new MFFloat(1, 2); a[3] = 7; return [a.length, a[3]]; })()",
         "4,7"},
        {"(function () { var a = new MFString('a', 'b', 'c'); a.length = 1; return a.length; })()",
         "1"},
        {"new MFVec3f(new SFVec3f(1, 2, 3), new SFVec3f(4, 5, 6))[1].y", "5"},
        {"list.length + ' ' + list[2] + ' ' + (list instanceof MFInt32)", "3 30 true"},
        {"spot", "1 2 3"},
        {"target.translation", "5 6 7"},
        {"(function () { target.translation = new SFVec3f(8, 9, 10); return target.translation; })()",
         "8 9 10"},
        {"(function () { target.set_translation = new SFVec3f(1, 1, 1); return target.translation_changed; })()",
         "1 1 1"},
        {"String(target)", "Transform"},
        {"Browser.createVrmlFromString('Group {} Transform { scale 2 2 2 }')[1].scale", "2 2 2"},
        {"new SFNode('Transform { translation 4 0 0 }').translation.x", "4"},
        // Text and node writes that would make a node hold itself are refused.
        {"Browser.createVrmlFromString(new Array(1002).join('Group { children [ '))",
         "SyntaxError: createVrmlFromString: line 1 nests deeper than 1000 levels"},
        {"Browser.createVrmlFromString('DEF A Group {\\n children USE A }')",
         "SyntaxError: createVrmlFromString: line 2 uses the node \"A\" inside itself"},
        {"(function () { target.children = new MFNode(target); })()",
         "TypeError: children: a node would hold itself"},
        {"(function () { target.children = new MFNode(new SFNode('Group {}')); return target.children.length; })()",
         "1"},
        {"Browser.getName() + ' ' + typeof Browser.getVersion()", "Quorvix string"},
        {"/types\\.wrl$/.test(Browser.getWorldURL())", "true"},
        {"Browser.getCurrentTime() > 1e9", "true"},
    };
    // f() turns a value into text and rounds each number in it to four decimals, so 3.14159265
    // reads 3.1416. A residue such as -4.4e-8 becomes a plain 0, which is why the pattern accepts
    // an exponent.
    std::string script =
        "function f(v) { return String(v).replace(/-?[0-9.]+(e-?[0-9]+)?/g, function (n) {\n"
        "  var r = Math.round(parseFloat(n) * 1e4) / 1e4; return String(r === 0 ? 0 : r); }); }\n"
        "function initialize() {\n";
    // Each case has its own try, so one that throws does not stop the rest. It prints its index, a
    // bar and its result: the fifth row gives "4|11". Error texts skip f() and are compared as
    // thrown.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        script += "  try { print('" + std::to_string(i) + "|' + f(" + cases[i].expression +
                  ")); } catch (e) { print('" + std::to_string(i) + "|' + e); }\n";
    script += "}\n";
    nextEpoch();
    // The clock is set before the load because the cases, Browser.getCurrentTime() among them, are
    // evaluated in initialize(), which runs during it.
    testNow() += 1.0;
    ::testing::internal::CaptureStdout();
    // With the code in a file of its own, the backslashes in the expressions need no further
    // escaping for a VRML string. The world's name matters too: one case expects its URL to end in
    // types.wrl.
    const int slot =
        loadWorld("types",
                  world("DEF Target Transform { translation 5 6 7 }\n"
                        "DEF Types Script { directOutput TRUE\n"
                        "  field MFInt32 list [ 10 20 30 ]\n  field SFVec3f spot 1 2 3\n"
                        "  field SFNode target USE Target\n  url \"types.js\" }\n"),
                  "types.js", script);
    // The capture ends before the first assertion, since a failing ASSERT leaves the test at once
    // and would otherwise leave stdout captured.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_GE(slot, 0);
    std::istringstream lines(out);
    // One slot for each case, empty at first. No expected text is empty, so a case that never
    // printed fails its comparison.
    std::vector<std::string> got(sizeof cases / sizeof cases[0]);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first bar, so a bar within a result would be kept. Lines without one are
        // not results and are skipped.
        const size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        const size_t i = std::stoul(line.substr(0, bar));
        if (i < got.size()) got[i] = line.substr(bar + 1);
    }
    // EXPECT rather than ASSERT, so one run reports every wrong row along with its expression.
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cases[i].expected) << cases[i].expression;
}

// Read as the common browsers do, MF arrays grow past their end with default
// elements: a script writing vertices[i].x into an empty eventOut builds its
// shape, and length assignment grows and shrinks.
TEST_F(OverlayScripts, GrowingArraysBuildTheirShape)
{
    // These results are compared without rounding, and the expressions have no try around them:
    // one that throws would end initialize() before the shape is built.
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"(function () { var a = new MFFloat(); a[2] = 7; return [a.length, a[0], a[2]]; })()",
         "3,0,7"},
        {"(function () { var a = new MFVec3f(); a[1] = new SFVec3f(1, 2, 3); return a; })()",
         "[0 0 0, 1 2 3]"},
        {"(function () { var a = new MFRotation(); a.length = 2; return a[1] + ' ' + a.length; })()",
         "0 0 1 0 2"},
        {"(function () { var a = new MFString('a', 'b'); a.length = 1; return a.length + ' ' + a[5]; })()",
         "1 undefined"},
        {"new MFVec2f() instanceof MFVec2f && !(new MFVec2f() instanceof MFVec3f)", "true"},
    };
    std::string checks;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        checks += "print('" + std::to_string(i) + "|' + (" + cases[i].expression + "));\n";
    // The switch is not tied to a slot, so it goes on before the load and off again before any
    // assertion can leave the test and pass the setting on to later ones.
    arVrmlReadLikeBrowsers(1);
    ::testing::internal::CaptureStdout();
    // The Coordinate node starts empty and the script supplies its eight points. In a corner's
    // index, bit 0 picks the x side, bit 1 the y side and bit 2 the z side: corner 5 is (25, 5,
    // 10). The six faces, each ended by -1, then form the usual cube of side 10 around (20, 10,
    // 5). With solid FALSE both sides of a face are drawn, so the winding order cannot hide one.
    const int slot = loadWorld(
        "growing",
        world(
            "DEF Corners Coordinate { }\n"
            "Shape { appearance Appearance { material Material { diffuseColor 0 0 0 emissiveColor 1 0 0 } }\n"
            "  geometry IndexedFaceSet { solid FALSE coord USE Corners coordIndex [ 0 1 3 2 -1 4 5 7 6 -1 "
            "0 1 5 4 -1 2 3 7 6 -1 0 2 6 4 -1 1 3 7 5 -1 ] } }\n"
            "DEF Grow Script { eventOut MFVec3f points url \"grow.js\" }\n"
            "ROUTE Grow.points TO Corners.set_point\n"),
        "grow.js",
        "function initialize() {\n" + checks +
            "  for (var i = 0; i < 8; ++i) {\n"
            "    points[i].x = 20 + (i & 1 ? 5 : -5); points[i].y = 10 + (i & 2 ? 5 : -5);\n"
            "    points[i].z = 5 + (i & 4 ? 5 : -5);\n  }\n}\n");
    const std::string out = ::testing::internal::GetCapturedStdout();
    arVrmlReadLikeBrowsers(0);
    ASSERT_GE(slot, 0);
    // The closing line break in the search text makes the whole result match, not just its
    // beginning. The indices are single digits, so none can match the tail of another; ten or more
    // rows would end that.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_NE(out.find(std::to_string(i) + "|" + cases[i].expected + "\n"), std::string::npos)
            << cases[i].expression << "\n"
            << out;
    const Camera camera = makeCamera(35, 10, 20, 400);
    const double centre[3] = {20, 10, 5};
    expectBox(redAt(nextEpoch(), slot, camera), projectCube(camera, none, centre, 10.0));
}

// Read as the common browsers do, a Script declaring its eventIn twice still
// runs: the repeat never reaches the engine, which would lose its memory (this
// binary's leak check has no allowance for the engine).
TEST_F(OverlayScripts, ScriptWithARepeatedEventInRuns)
{
    arVrmlReadLikeBrowsers(1);
    ::testing::internal::CaptureStderr();
    // The repeated eventIn has the same name and type as the first, so a single set_fraction
    // function serves the clock's route.
    const int slot = loadWorld(
        "repeated",
        world(
            std::string("DEF Mover Transform { children ") + kRedBox +
            " }\n"
            "DEF Clock TimeSensor { cycleInterval 4 loop TRUE }\n"
            "DEF Move Script {\n  eventIn SFFloat set_fraction\n  eventOut SFVec3f position_changed\n"
            "  eventIn SFFloat set_fraction\n"
            "  url \"javascript: function set_fraction(f, t) {\n"
            "    position_changed = new SFVec3f(-30 + 60 * f, 0, 0); }\"\n}\n"
            "ROUTE Clock.fraction_changed TO Move.set_fraction\n"
            "ROUTE Move.position_changed TO Mover.set_translation\n"));
    const std::string messages = ::testing::internal::GetCapturedStderr();
    arVrmlReadLikeBrowsers(0);
    EXPECT_NE(messages.find(
                  "repeated.wrl\", line 7: the Script field \"set_fraction\" is declared again"),
              std::string::npos)
        << messages;
    // The warning alone is not enough: the script also has to keep moving the box, here with the
    // browser-like reading already switched off.
    expectBoxCrossesInFourSeconds(slot);
}

// A fault in a script gives one message naming the world, the Script node and
// the line, stops that script, and leaves the rest of the world drawn.
TEST_F(OverlayScripts, FaultsStayInsideTheWorld)
{
    const struct {
        const char* label;
        const char* body;  // at line 8 of the world file
        // Only part of the message, so the engine's own wording around it may vary.
        const char* message;
    } cases[] = {
        {"syntax error", "var = ;", "SyntaxError"},
        {"exception", "undefinedThing.x = 1;", "ReferenceError"},
        {"endless loop", "while (true) {}", "ran longer than 50 ms"},
        {"runaway memory", "var s = 'x'; while (true) s = s + s;", "used more than 32 MB"},
        // Backtracking without end inside one regular expression call.
        {"catastrophic regexp", "/^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab');",
         "ran longer than 50 ms"},
    };
    const Camera camera = makeCamera(35, 10, 20, 400);
    const double centre[3] = {20, 10, 5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string text =
            world(std::string("DEF Still Transform { translation 20 10 5 children ") + kRedBox +
                  " }\n"
                  "DEF Clock TimeSensor { cycleInterval 1 loop TRUE }\n"
                  "DEF Bad Script {\n"
                  "  eventIn SFTime tick\n"
                  "  url \"javascript:\nfunction tick(v, t) {\n" +
                  c.body + "\n}\"\n}\nROUTE Clock.time TO Bad.tick\n");
        const double epoch = nextEpoch();
        // Puts the clock on the epoch before loading, so the load and the first frame share one
        // time.
        testNow() = epoch;
        ::testing::internal::CaptureStderr();
        const int slot = loadWorld("faulty", text);
        Box seen;
        // Three frames, 0.1 s apart, give the clock several chances to call tick. A script that
        // was not stopped after its first fault would report again and break the count of one
        // message below. Only the last frame is measured, when the fault has already happened.
        for (int frame = 0; frame < 3; ++frame) seen = redAt(epoch + 0.1 * frame, slot, camera);
        const std::string messages = ::testing::internal::GetCapturedStderr();
        expectBox(seen, projectCube(camera, none, centre, 10.0));
        // Counts line breaks, so the message has to be a single line and the only one.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
        EXPECT_NE(messages.find("faulty.wrl\", Script \"Bad\", line 8:"), std::string::npos)
            << messages;
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        // Each pass loads a world of its own, so the faulty one is released before the next case
        // begins.
        arVrmlRelease(slot);
    }
}

// A code file that is a pipe, a device or too large is not read: the script
// does not run, the rest of the world does.
TEST_F(OverlayScripts, CodeFilesThatCannotBeReadSafelyAreRefused)
{
    // The folder has to be the one loadWorld() derives from the name "code", made early here so
    // that the odd files are waiting in it.
    const std::string folder = scratchDir() + "/code.world";
    mkdir(folder.c_str(), 0755);
    // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
    // does here. A loader that simply opened it would hang the test.
    mkfifo((folder + "/pipe.js").c_str(), 0600);
    // The link leads to a device that never runs out of data, so the refusal has to judge what the
    // link points to, not the link.
    symlink("/dev/zero", (folder + "/zero.js").c_str());
    // 5 << 20 is 5,242,880 characters, above the 4 MB limit. The content is one long script
    // comment, so its size is the only ground for refusing it.
    writeFile(folder + "/big.js", "// " + std::string(5u << 20, 'x') + "\n");
    const struct {
        const char* file;
        const char* why;
    } cases[] = {
        {"pipe.js", "it is not a readable plain file"},
        {"zero.js", "it is not a readable plain file"},
        {"big.js", "it is larger than 4 MB"},
    };
    const Camera camera = makeCamera(35, 10, 20, 400);
    const double centre[3] = {20, 10, 5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ::testing::internal::CaptureStderr();
        // The refused file is the only url of the Script, so there is no second choice to fall
        // back on and hide the refusal.
        const int slot =
            loadWorld("code", world(std::string("Transform { translation 20 10 5 children ") +
                                    kRedBox + " }\nDEF Code Script { url \"" + c.file + "\" }\n"));
        const Box seen = redAt(nextEpoch(), slot, camera);
        const std::string messages = ::testing::internal::GetCapturedStderr();
        expectBox(seen, projectCube(camera, none, centre, 10.0));
        // The capture spans the load and one frame, so a file tried and reported again at drawing
        // time would show up as a second line.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
        // The message has to give both the file's name and the reason, so a refusal on the wrong
        // ground fails as well.
        EXPECT_NE(messages.find(std::string(c.file) + "\" cannot be read: " + c.why),
                  std::string::npos)
            << messages;
        arVrmlRelease(slot);
    }
}

}  // namespace
