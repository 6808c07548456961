// The built viewer from the project root, as the run command starts it: it
// opens its titled window, plays the shipped video source, and ends with
// status 0 on q, Escape or the window being closed.
#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, ...) collide with gtest names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "x11_window.h"

namespace {

using Clock = std::chrono::steady_clock;

void sendClose(Display* display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

struct Ending {
    const char* name;
    KeySym key;  // 0: close the window instead
};

// The viewer may close its window just before an event is sent to it.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// One connection for the whole program: the X server resets when its last
// client leaves, and refuses connections while it does.
Display* testDisplay()
{
    static Display* display = nullptr;
    for (int i = 0; i < 50 && display == nullptr; i++) {
        display = XOpenDisplay(nullptr);
        if (display == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    XSetErrorHandler(ignoreXErrors);
    return display;
}

// For sanitizer builds: the project's leak suppressions plus the VRML
// engine's own caches, which it keeps after a world is released.
std::string leakSuppressions()
{
    const std::string path = "/tmp/quorvix-viewer-test-" + std::to_string(getpid()) + ".supp";
    std::ifstream project(std::string(QUORVIX_SOURCE_DIR) + "/tests/lsan.supp");
    std::ofstream out(path);
    out << project.rdbuf() << "\nleak:libCoin\n";
    return path;
}

void runAndEnd(const Ending& ending, const std::string& suppressions)
{
    Display* display = testDisplay();
    ASSERT_NE(display, nullptr) << "needs an X display (run under Xvfb)";

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        setenv("LSAN_OPTIONS", ("suppressions=" + suppressions + ":print_suppressions=0").c_str(),
               1);
        if (chdir(QUORVIX_SOURCE_DIR) == 0)
            execl(QUORVIX_VIEWER, QUORVIX_VIEWER, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);

    // The window appears once everything has loaded; the keys only work
    // after the first display, so keep asking until the process is gone.
    const Clock::time_point start = Clock::now();
    Window window = 0;
    int status = 0;
    bool ended = false;
    while (Clock::now() - start < std::chrono::seconds(30)) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (!window) window = findWindow(display, "2.0 on Quorvix");
        if (window && Clock::now() - start > std::chrono::milliseconds(1500)) {
            if (ending.key)
                sendKey(display, window, ending.key);
            else
                sendClose(display, window);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);

    EXPECT_NE(window, 0u) << "no window titled \"2.0 on Quorvix\"";
    ASSERT_TRUE(ended) << "the viewer did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, "VRMLの読み込み中...完了\n");
}

// One after another: windows are found by title, so two viewers at once
// would be confused.
TEST(Viewer, OpensItsWindowAndEndsWithStatusZero)
{
    const std::string suppressions = leakSuppressions();
    for (const Ending& ending : {Ending{"q", XK_q}, Ending{"Q", XK_Q}, Ending{"Escape", XK_Escape},
                                 Ending{"window closed", 0}}) {
        SCOPED_TRACE(ending.name);
        runAndEnd(ending, suppressions);
    }
    std::remove(suppressions.c_str());
}

}  // namespace
