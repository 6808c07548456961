// Tools that write files refuse bad input with one message and leave nothing
// behind: no partial output, no file under the name asked for.
#include <unistd.h>

#include <cmath>
#include <string>

#include "tests/tools/damaged_inputs.h"
#include "tests/tools/tool_support.h"

namespace {

// The damaged inputs are all made first, then one table drives the tools through the same checks.
// The rows share a single output path, so each row must start with that path free.
TEST(ToolRefusals, NothingIsWrittenAndTheCauseIsNamed)
{
    const std::string out = scratchPath("out");
    // A frame where the rendered marker shows no picture: nothing to record.
    arSynthPicture* black = arSynthPictureCreate(64, 64);
    ASSERT_NE(black, nullptr);
    // A new picture starts out white, so all 64 * 64 * 3 = 12288 bytes are cleared to make it
    // black.
    std::fill_n(black->rgb, 64 * 64 * 3, 0);
    ASSERT_EQ(arSynthPictureSavePng(scratchPath("black.png").c_str(), black, 72.0), 0);
    arSynthPictureFree(black);
    // The assertion needs arCameraWrite to accept the bent camera, since the refusal under test is
    // the one camera-file makes when it reads the file back.
    ASSERT_TRUE(writeDamagedCamera(scratchPath("bent.dat"),
                                   [](arCameraParam& c) { c.distortion[2] = 1e12; }));
    ASSERT_TRUE(
        writeDamagedCamera(scratchPath("nan.dat"), [](arCameraParam& c) { c.matrix[0][2] = NAN; }));
    writeBytes(
        scratchPath("bent.json"),
        "{\"width\": 640, \"height\": 480, \"matrix\": [[698.4, 0, 318.5, 0], [0, 698.4, 241.2, 0], "
        "[0, 0, 1, 0]], \"distortion\": {\"centre\": [319.2, 240.6], \"factor\": 1e12, \"scale\": 1}}");
    std::string deep = "%YAML:1.0\ncamera_matrix: ";
    // The expected message counts 100001 levels, one more than the 100000 brackets.
    deep += std::string(100000, '[') + std::string(100000, ']') + "\n";
    writeBytes(scratchPath("deep.yml"), deep);
    std::string indented = "%YAML:1.0\n";
    // Line i is indented by i spaces, from 0 to 1999, so each key becomes the child of the one
    // before it and the nesting reaches 2000 levels.
    for (int i = 0; i < 2000; i++) indented += std::string(i, ' ') + "a:\n";
    writeBytes(scratchPath("indented.yml"), indented);
    // Texts OpenCV's parsers hang or crash on (found by fuzzing).
    writeBytes(scratchPath("marker.yml"), "%YAML:1.0\n--- t: 4\n-x--t: 4\nc\n");
    // An array keeps the embedded NUL bytes, and the explicit length, less the literal's own
    // terminator, carries them into the string; a plain pointer would stop at the first one.
    // "<?xml version=" fills bytes 0 to 13, hence "byte 14" in the expected message.
    const char nul[] = "<?xml version=\0\0\0\0\"1.0\"?>\n<opencv_storage/>\n";
    writeBytes(scratchPath("nul.xml"), std::string(nul, sizeof nul - 1));
    ASSERT_TRUE(makeFifo(scratchPath("fifo")));
    // The arguments pass through a shell, so each path is quoted here; a path must not itself hold
    // a single quote.
    auto q = [](const std::string& name) { return "'" + scratchPath(name) + "'"; };

    const struct {
        const char* name;
        std::string program, args;
        int status;
        const char* says;
    } cases[] = {
        {"record-pattern, no marker in the frame", RECORD_PATTERN_BIN,
         "Data/camera_para.dat " + q("black.png") + " " + q("out"), 1, "no pattern recorded"},
        {"record-pattern, FIFO as picture", RECORD_PATTERN_BIN,
         "Data/camera_para.dat " + q("fifo") + " " + q("out"), 1, "not a regular file (a pipe)"},
        {"camera-file write, camera bent past its centre", CAMERA_FILE_BIN,
         "write " + q("bent.json") + " " + q("out"), 1, "refusing to write camera file"},
        {"camera-file write, FIFO as JSON", CAMERA_FILE_BIN, "write " + q("fifo") + " " + q("out"),
         1, "not a regular file (a pipe)"},
        {"camera-file convert, YAML nested 100,000 deep", CAMERA_FILE_BIN,
         "convert " + q("deep.yml") + " " + q("out"), 1,
         "nested 100001 levels deep; at most 64 are read"},
        {"camera-file convert, YAML indented 2,000 deep", CAMERA_FILE_BIN,
         "convert " + q("indented.yml") + " " + q("out"), 1, "nested 2000 levels deep"},
        {"camera-file convert, content on the document marker's line", CAMERA_FILE_BIN,
         "convert " + q("marker.yml") + " " + q("out"), 1,
         "line 2: a document marker (--- or ...) must stand alone on its line"},
        {"camera-file convert, NUL bytes", CAMERA_FILE_BIN,
         "convert " + q("nul.xml") + " " + q("out"), 1, "byte 14 is a control character"},
        {"camera-file convert, FIFO", CAMERA_FILE_BIN, "convert " + q("fifo") + " " + q("out"), 1,
         "not a regular file (a pipe)"},
        // show writes nothing, but a camera the other tools refuse is refused here too.
        {"camera-file show, camera bent past its centre", CAMERA_FILE_BIN, "show " + q("bent.dat"),
         1, "is unusable: distortion factor 1e+12"},
        {"camera-file show, camera with NaN", CAMERA_FILE_BIN, "show " + q("nan.dat"), 1,
         "is unusable: camera matrix value [0][2] is not a finite number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This returns only once the tool has ended, so a tool that opened the FIFO for reading
        // would hang the test here.
        const ToolRun run = runTool(c.program, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // access gives 0 when the path exists. The ls that follows leaves its * outside the quotes
        // so that the shell expands it, and fails when nothing matches.
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "output left behind";
        // Nor a temporary file beside it.
        EXPECT_EQ(std::system(("ls '" + out + "'.partial-* >/dev/null 2>&1").c_str()) == 0, false);
        // Without this, a file left by one row would make the rows after it fail too.
        std::remove(out.c_str());
    }
    for (const char* name : {"black.png", "bent.dat", "nan.dat", "bent.json", "deep.yml",
                             "indented.yml", "marker.yml", "nul.xml", "fifo"})
        std::remove(scratchPath(name).c_str());
}

}  // namespace
