// Every kind of damaged input, one at a time, through the built viewer (in a
// scratch copy of Data/) and through ar-track: each ends with its exit status
// and its one clear message, and none crashes or hangs. Viewer cases that do
// not stop the start-up are ended with q once the message has shown.
#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, ...) collide with gtest names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "synth/synth.h"
#include "tests/display/gl_harness.h"
#include "tests/tools/damaged_inputs.h"
#include "x11_window.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// The source tree's own Data folder is only copied from; each case damages the copy in its scratch
// folder, so one case's damage can't reach the next.
const fs::path kData = fs::path(QUORVIX_SOURCE_DIR) / "Data";
const char* const kTitle = "2.0 on Quorvix";

// A file that can't be opened gives an empty string rather than an error, so runProgram may call
// this before the child has created its output files. While the child runs, the result may be only
// the part written so far.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the
// program under test starts. An existing file is replaced whole.
void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Counts overlapping matches too, because the search resumes one character after each hit: "aa" in
// "aaa" is found at 0 and 1, giving 2. An empty needle gives 0; without that guard it would match
// at every position.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); !what.empty() && at != std::string::npos;
         at = text.find(what, at + 1))
        ++n;
    return n;
}

// The description goes into the XML unescaped, so it must not hold characters such as < or &
// unless breaking the document is the point of the case.
std::string sourceConfig(const std::string& description)
{
    return "<?xml version=\"1.0\"?>\n<video mode=\"newest\">\n  <source name=\"test\" timeout-ms=\"5000\">" +
           description + "</source>\n</video>\n";
}

// A picture of isolated dark dots: more dark regions than labeling holds.
void writeDots(const fs::path& path)
{
    std::vector<uint8_t> frame(640 * 480 * 4);
    // A pixel is dark only where x and y are both odd, so the dots sit at (1,1), (3,1), (1,3) and
    // so on, with white neighbours even diagonally and none joining. That makes 320 x 240 = 76,800
    // separate regions.
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++)
            std::fill_n(frame.data() + (y * 640 + x) * 4, 4, (x % 2 && y % 2) ? 0 : 255);
    arSynthFrameSavePng(path.c_str(), frame.data(), 640, 480);
}

// Xlib's default handler ends the process. The viewer's window can vanish between findWindow and
// sendKey, and that must not take the test program down with it.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// Both streams are read after the process has been reaped, so they hold everything it wrote, also
// when it had to be killed.
struct ProgramRun {
    int status = -1;  // exit status, or -1 for a signal or a hang
    std::string out, err;
};

// Runs the program in folder; once `until` appears on either stream (or at
// once when it is empty) and the viewer's window exists, sends q. Gives up
// after 40 s.
ProgramRun runProgram(const fs::path& folder, const std::vector<std::string>& argv,
                      const std::string& until, bool viewer)
{
    // One X connection serves every case in this process. If it can't be opened it stays null, no
    // key is sent, and the next run tries again.
    static Display* display = nullptr;
    if (display == nullptr) {
        holdDisplay();
        display = XOpenDisplay(nullptr);
        XSetErrorHandler(ignoreXErrors);
    }
    // Plain files instead of pipes let the loop below reread the output while the program runs,
    // and the program can't block on a full pipe that nobody drains.
    const fs::path out = folder / "stdout.txt", err = folder / "stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        // execv wants a null-terminated array of mutable pointers. They point into argv's strings,
        // which stay alive in the child until the new program replaces it.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Running inside the scratch folder makes relative names such as Data/camera_para.dat, in
        // arguments and in expected messages, mean the damaged copy. execv returns only on
        // failure; _exit then leaves with 127 without running the test program's exit handlers or
        // flushing its buffered output a second time.
        if (chdir(folder.c_str()) == 0) execv(args[0], args.data());
        _exit(127);
    }
    ProgramRun run;
    int status = 0;
    bool ended = false;
    const Clock::time_point start = Clock::now();
    Clock::time_point lastKey{};
    while (Clock::now() - start < std::chrono::seconds(40)) {
        // WNOHANG returns 0 while the child still runs. Once it returns pid the child is reaped,
        // so the pid must not be waited for or killed again, which is what ended records.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        // lastKey moves only when a key is sent, so the output and window are checked on each 50
        // ms pass until then. Afterwards q is repeated at most every half second, in case the
        // viewer was not yet handling keys when the first one came.
        if (viewer && display != nullptr &&
            Clock::now() - lastKey > std::chrono::milliseconds(500)) {
            const std::string seen = readFile(out) + readFile(err);
            const Window window = findWindow(display, kTitle);
            // The text can appear before the window exists, and the window before the text; q goes
            // out only when both are there, so the viewer isn't closed before it has said what the
            // case expects.
            if (window != 0 && (until.empty() || seen.find(until) != std::string::npos)) {
                sendKey(display, window, XK_q);
                lastKey = Clock::now();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        // SIGKILL can't be caught or ignored. The blocking waitpid then leaves no zombie and
        // ensures the output files are no longer being written when they are read below.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // A program that finishes just as the time runs out still counts as hung, because ended stays
    // false. WEXITSTATUS keeps only the low eight bits, so exit(-1) shows up as 255.
    run.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

// One row of the table. For a viewer row, status 0 also means that the viewer is expected to keep
// running, so the test waits for message before q is sent; other viewer rows get q as soon as a
// window appears.
struct Case {
    const char* name;
    bool viewer;                                       // else ar-track
    // Runs after the test has put its default capture configuration in place, so a row may
    // overwrite that file as well.
    std::function<void(const fs::path& data)> damage;  // applied to a copy of Data/
    // Passed through /bin/sh, so spaces separate arguments and shell characters keep their
    // meaning.
    std::string arguments;                             // ar-track's, after the tool's path
    int status;
    const char* stream;      // "out" or "err": where the message goes
    std::string message;     // exactly once; for the viewer's standard output, the whole of it
    std::string cause = "";  // when given, the English cause on standard error (exactly once)
};

// These strings must stay above kCases and in this order: objects in one source file are
// initialised from top to bottom, and later ones are built from earlier ones.
const std::string kLoading = "VRMLの読み込み中...";
const std::string kStarted = kLoading + "完了\n";
// Carries no kLoading prefix, and viewer output is compared whole, so the rows using it also
// require that the camera is rejected before world loading is announced.
const std::string kCameraFailed = "カメラパラメータの読み込みに失敗しました\n";

std::string world(const std::string& body) { return "#VRML V2.0 utf8\n" + body; }

void replaceWorld(const fs::path& data, const std::string& text)
{
    writeText(data / "world/lighthouse.wrl", text);
}

std::string nested(int groups)
{
    std::string text = world("");
    for (int i = 0; i < groups; i++) text += "Group { children [\n";
    for (int i = 0; i < groups; i++) text += "] }\n";
    return text;
}

// The spaces at both ends let it be joined between other arguments.
const std::string kTrack = " --pattern Data/patt.tolv ";

const Case kCases[] = {
    // Camera file.
    {"viewer, camera with NaN", true,
     [](const fs::path& d) {
         writeDamagedCamera((d / "camera_para.dat").string(),
                            [](arCameraParam& c) { c.matrix[1][1] = NAN; });
     },
     "", 255, "out", kCameraFailed},
    {"viewer, camera of size 0", true,
     [](const fs::path& d) {
         writeDamagedCamera((d / "camera_para.dat").string(),
                            [](arCameraParam& c) { c.width = 0; });
     },
     "", 255, "out", kCameraFailed},
    {"viewer, camera cut short", true,
     [](const fs::path& d) { fs::resize_file(d / "camera_para.dat", 135); }, "", 255, "out",
     kCameraFailed},
    {"ar-track, camera with zero scale", false,
     [](const fs::path& d) {
         writeDamagedCamera((d / "camera_para.dat").string(),
                            [](arCameraParam& c) { c.distortion[3] = 0; });
     },
     "--camera Data/camera_para.dat" + kTrack + "Data/marker/tolv-picture.png", 1, "err",
     "camera file Data/camera_para.dat is unusable: distortion scale factor 0 is not positive"},
    // Pattern file.
    {"viewer, pattern of words", true,
     [](const fs::path& d) { writeText(d / "patt.tolv", "not a pattern\n"); }, "", 255, "out",
     "Pattern Data read error!!\nパターンファイルの読み込みに失敗しました\n"},
    {"ar-track, pattern cut short", false,
     [](const fs::path& d) { fs::resize_file(d / "patt.tolv", 300); },
     "--camera Data/camera_para.dat" + kTrack + "Data/marker/tolv-picture.png", 1, "err",
     "Pattern Data read error!!"},
    // Scene description.
    {"viewer, description without scale", true,
     [](const fs::path& d) {
         // Ends after the rotation line; the row about three rotation numbers keeps the fourth
         // line, "1 1 1", so the two rows fail for different reasons.
         writeText(d / "tolv.dat", "world/lighthouse.wrl\n0 0 0\n90 1 0 0\n");
     },
     "", 255, "out", kLoading + "VRMLファイルの読み込みに失敗しました\n"},
    // World files: refused, the viewer runs on without the world.
    {"viewer, world inlining itself", true,
     [](const fs::path& d) { replaceWorld(d, world("Inline { url \"lighthouse.wrl\" }\n")); }, "",
     0, "err", "Inline \"lighthouse.wrl\" is refused: it includes a world that is being read"},
    {"viewer, world of 10,000 nested groups", true,
     [](const fs::path& d) { replaceWorld(d, nested(10000)); }, "", 0, "err",
     "lighthouse.wrl\" is refused: line 502 nests deeper than 1000 levels"},
    {"viewer, texture declaring 65500 x 65500", true,
     [](const fs::path& d) {
         writeBytes((d / "world/huge.png").string(), pictureHeader(true, 65500, 65500));
         replaceWorld(
             d, world("Shape { appearance Appearance { texture ImageTexture { url \"huge.png\" } } "
                      "geometry Box {} }\n"));
     },
     "", 0, "err", "huge.png\" is refused: 65500x65500 pixels, the limit is 8192 pixels a side"},
    {"viewer, face set indexing past its colours", true,
     [](const fs::path& d) {
         replaceWorld(
             d,
             world(
                 "Shape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0, 9 0 0, 9 9 0 ] }\n"
                 "coordIndex [ 0 1 2 -1 ] color Color { color [ 1 0 0, 0 1 0, 0 0 1 ] }\n"
                 "colorIndex [ 700000 1 2 -1 ] } }\n"));
     },
     "", 0, "err", "line 2: IndexedFaceSet is not drawn: colorIndex 700000 is past its 3 colors"},
    {"viewer, world that is a pipe", true,
     [](const fs::path& d) {
         // The regular file has to go first, since mkfifo fails on an existing name. Nothing ever
         // writes to the pipe, so a plain blocking open for reading would hang until the 40 s
         // limit.
         fs::remove(d / "world/lighthouse.wrl");
         mkfifo((d / "world/lighthouse.wrl").c_str(), 0600);
     },
     "", 0, "err", "lighthouse.wrl\" is refused: it is not a readable plain file"},
    {"viewer, Inventor File node naming /etc/passwd", true,
     [](const fs::path& d) { replaceWorld(d, world("File { name \"/etc/passwd\" }\n")); }, "", 0,
     "err", "line 2 uses the Open Inventor node \"File\", which reads files of its own"},
    {"viewer, script code linked to /dev/zero", true,
     [](const fs::path& d) {
         // /dev/zero never reaches an end, so reading the script to its end would not finish; the
         // link gives it an ordinary name inside the world folder.
         fs::create_symlink("/dev/zero", d / "world/zero.js");
         replaceWorld(d, world("Script { url \"zero.js\" }\n"));
     },
     "", 0, "err", "zero.js\" cannot be read: it is not a readable plain file"},
    {"viewer, script with a backtracking regular expression", true,
     [](const fs::path& d) {
         // The nested repetition can split the run of a's in exponentially many ways, and the
         // final b makes each one fail, so a backtracking matcher doubles its work with each
         // further a. The expected message shows the time limit stopping it.
         replaceWorld(d, world("Script { url \"javascript: function initialize() {\n"
                               "/^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab'); }\" }\n"));
     },
     "", 0, "err", "ran longer than 50 ms"},
    {"viewer, 100,000 named groups", true,
     [](const fs::path& d) {
         std::string text = world("");
         for (int i = 0; i < 100000; ++i) text += "DEF G" + std::to_string(i) + " Group {}\n";
         replaceWorld(d, text);
     },
     "", 0, "err", "lighthouse.wrl\" is refused: line 50002 passes 50000 nodes"},
    // Capture configuration.
    {"viewer, configuration writing a file", true,
     [](const fs::path& d) {
         // The tee would send a second copy of the stream into a file called written in the
         // working folder; the test looks for that file after the run.
         writeText(
             d / "WDM_camera_flipV.xml",
             sourceConfig(
                 "videotestsrc ! tee name=copy ! queue ! filesink location=written copy. ! queue"));
     },
     "", 255, "out", "ビデオデバイスのエラー"},
    {"ar-track, configuration with a sink", false,
     [](const fs::path& d) {
         // Two unconnected chains: the first ends in a sink of its own, while videotestsrc is left
         // open to supply the frames. The description therefore has a usable output and is refused
         // for the sink alone.
         writeText(d / "WDM_camera_flipV.xml", sourceConfig("fakesrc ! fakesink videotestsrc"));
     },
     "--camera Data/camera_para.dat" + kTrack + "--video Data/WDM_camera_flipV.xml", 1, "err",
     "element \"fakesink0\" (fakesink) is refused: a source description may hold no sink and no tee"},
    {"viewer, configuration that is not XML", true,
     [](const fs::path& d) { writeText(d / "WDM_camera_flipV.xml", "<video><source>"); }, "", 255,
     "out", "ビデオデバイスのエラー"},
    // Frames detection cannot take: shown and skipped, said once.
    {"viewer, camera seeing dots", true,
     [](const fs::path& d) {
         writeDots(d / "dots.png");
         // The same picture is replayed at 20 frames per second, so detection fails on frame after
         // frame. Since standard output is compared whole, printing the message for each frame
         // would fail the case.
         writeText(d / "WDM_camera_flipV.xml",
                   sourceConfig("multifilesrc location=Data/dots.png loop=true "
                                "caps=image/png,framerate=20/1 ! pngdec"));
     },
     "", 0, "out",
     kStarted + "このフレームはマーカー検出ができないため、表示だけしてスキップします\n"},
    {"ar-track, picture of dots", false, [](const fs::path& d) { writeDots(d / "dots.png"); },
     "--camera Data/camera_para.dat" + kTrack + "Data/dots.png", 1, "err",
     "Data/dots.png, frame 0: detection failed"},
    // Pictures.
    {"ar-track, JPEG declaring 65500 x 65500", false,
     [](const fs::path& d) {
         // 65500 x 65500 is 4,290,250,000 pixels against a limit of 67,108,864. The PNG row below
         // expects the same message, so both formats are held to one limit.
         writeBytes((d / "huge.jpg").string(), pictureHeader(false, 65500, 65500));
     },
     "--camera Data/camera_para.dat" + kTrack + "Data/huge.jpg", 1, "err",
     "picture of 65500x65500 pixels: sizes from 1x1 up to 67108864 pixels (8192 x 8192) are accepted"},
    {"ar-track, PNG declaring 65500 x 65500", false,
     [](const fs::path& d) {
         writeBytes((d / "huge.png").string(), pictureHeader(true, 65500, 65500));
     },
     "--camera Data/camera_para.dat" + kTrack + "Data/huge.png", 1, "err",
     "picture of 65500x65500 pixels: sizes from 1x1 up to 67108864 pixels (8192 x 8192) are accepted"},
    // The described line stays alone on standard output; the cause follows on standard error.
    {"viewer, camera bent past its centre", true,
     [](const fs::path& d) {
         writeDamagedCamera((d / "camera_para.dat").string(),
                            [](arCameraParam& c) { c.distortion[2] = 1e12; });
     },
     "", 255, "out", kCameraFailed,
     "quorvix: camera file Data/camera_para.dat is unusable: distortion factor 1e+12 moves"},
    {"viewer, pattern value 300", true,
     [](const fs::path& d) { writeDamagedPattern((d / "patt.tolv").string(), "300"); }, "", 255,
     "out", "パターンファイルの読み込みに失敗しました\n",
     "quorvix: cannot use pattern file Data/patt.tolv: value 1 is \"300\", not a whole number in 0..255"},
    {"viewer, description with three numbers for the rotation", true,
     [](const fs::path& d) {
         writeText(d / "tolv.dat", "world/lighthouse.wrl\n0 0 0\n90 1 0\n1 1 1\n");
     },
     "", 255, "out", kLoading + "VRMLファイルの読み込みに失敗しました\n",
     "quorvix: cannot load scene description Data/tolv.dat: line 3: needs four numbers for the rotation"},
    {"viewer, capture of 30000 x 30000", true,
     [](const fs::path& d) {
         writeText(d / "WDM_camera_flipV.xml",
                   sourceConfig("videotestsrc ! video/x-raw,width=30000,height=30000"));
     },
     "", 255, "out", "ビデオデバイスのエラー",
     "frames of 30000x30000 pixels: sizes up to 8192x8192 are accepted"},
    // FIFOs where files belong: refused at once, never waited on.
    {"viewer, FIFO as camera", true,
     [](const fs::path& d) {
         // The comma operator finishes the removal before the pipe is made under the same name.
         fs::remove(d / "camera_para.dat"), makeFifo((d / "camera_para.dat").string());
     },
     "", 255, "out", kCameraFailed, "camera file cannot be opened: not a regular file (a pipe)"},
    {"viewer, FIFO as scene description", true,
     [](const fs::path& d) { fs::remove(d / "tolv.dat"), makeFifo((d / "tolv.dat").string()); }, "",
     255, "out", kLoading + "VRMLファイルの読み込みに失敗しました\n",
     "Data/tolv.dat: not a regular file"},
    {"ar-track, FIFO as picture", false,
     [](const fs::path& d) { makeFifo((d / "frame.png").string()); },
     "--camera Data/camera_para.dat" + kTrack + "Data/frame.png", 1, "err",
     "Data/frame.png: not a regular file (a pipe)"},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it,
// failures would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<Case> {};

// Builds a fresh scratch folder, damages it, runs one program there and compares exit status and
// output with the row. The folder is removed before the checks, so it goes away even when they
// fail; everything they need is already in run and wroteFile.
TEST_P(BadInput, EndsWithItsStatusAndOneClearMessage)
{
    const Case& c = GetParam();
    // The process id keeps test processes running side by side apart. Cases within one process run
    // one after another and can reuse the name.
    const fs::path folder =
        fs::temp_directory_path() / ("quorvix-bad-input-" + std::to_string(getpid()));
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy(kData, folder / "Data", fs::copy_options::recursive);
    // The viewer plays a test card rather than looking for a camera.
    writeText(folder / "Data/WDM_camera_flipV.xml",
              sourceConfig(
                  "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1"));
    c.damage(folder / "Data");

    std::vector<std::string> argv;
    if (c.viewer) {
        argv = {QUORVIX_VIEWER};
    } else {
        // The single quotes keep a tool path with spaces in one piece. exec replaces the shell, so
        // the pid that runProgram waits for and may kill is ar-track itself.
        argv = {"/bin/sh", "-c", std::string("exec '") + AR_TRACK_BIN + "' " + c.arguments};
    }
    // A viewer that should have refused to start gets an empty text to wait for. If it opens a
    // window after all, q ends it early and the status check fails without waiting out the 40 s.
    const ProgramRun run =
        runProgram(folder, argv, c.viewer && c.status == 0 ? c.message : "", c.viewer);
    // Has to be looked up before the folder is removed.
    const bool wroteFile = fs::exists(folder / "written");
    fs::remove_all(folder);

    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string& stream = std::string(c.stream) == "out" ? run.out : run.err;
    // Whole-output equality also rules out extra lines, such as a loading message before a capture
    // error. Elsewhere message may be just a fragment, and a count of 1 rejects both a missing and
    // a repeated one.
    if (c.viewer && std::string(c.stream) == "out") {
        EXPECT_EQ(run.out, c.message);
    } else {
        EXPECT_EQ(occurrences(stream, c.message), 1u) << run.out << run.err;
    }
    if (!c.cause.empty()) {
        EXPECT_EQ(occurrences(run.err, c.cause), 1u) << run.err;
    }
    // A refused world or script must not disturb the start-up: standard output still shows loading
    // as completed and nothing more.
    if (c.viewer && c.status == 0 && std::string(c.stream) == "err") {
        EXPECT_EQ(run.out, kStarted);
    }
    EXPECT_FALSE(wroteFile);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// "viewer, camera with NaN" becomes viewercamerawithNaN. Two rows differing only in spaces or
// punctuation would collide. The cast to unsigned char is needed because isalnum is undefined for
// negative values.
INSTANTIATE_TEST_SUITE_P(App, BadInput, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
});

}  // namespace
