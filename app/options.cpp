// The viewer's command line: --camera, --pattern/--world pairs, --video,
// --width, --threshold, --precise, --browser-worlds, --help and --version.
#include "app/options.h"

#include <cstring>
#include <string>

#include "tools/cli/cli.h"

// Holds the defaults until appParseOptions has accepted the whole command line. Its strings are
// pointers into argv or literals, so it owns none of them.
appOptionSet appOptions;

const char* const appUsage =
    "usage: quorvix [--camera FILE] [--video CONFIG] [--pattern FILE [--world DESCRIPTION]] ...\n"
    "               [--width MM] [--threshold N] [--precise] [--browser-worlds]\n"
    "\n"
    "Shows the camera picture with a VRML97 world standing on each marker it knows.\n"
    "Without options it reads Data/WDM_camera_flipV.xml, Data/camera_para.dat,\n"
    "Data/patt.tolv and Data/tolv.dat from the folder it runs in.\n"
    "\n"
    "  --camera FILE        camera file (default Data/camera_para.dat)\n"
    "  --video CONFIG       video sources (default Data/WDM_camera_flipV.xml)\n"
    "  --pattern FILE       a marker's pattern file; repeat for more markers\n"
    "                       (default Data/patt.tolv)\n"
    "  --world DESCRIPTION  scene description drawn on the marker of the --pattern\n"
    "                       before it (default Data/tolv.dat)\n"
    "  --width MM           printed marker width, the unit of the scene (default 80)\n"
    "  --threshold N        darkness threshold 0..255 (default 100)\n"
    "  --precise            the precise tracking mode\n"
    "  --browser-worlds     read worlds as the common VRML97 browsers do: every\n"
    "                       EXTERNPROTO URL tried, repeated Script fields dropped,\n"
    "                       script arrays growing past their end\n"
    "  --help, --version\n"
    "\n"
    "Keys: Escape, q or Q end the viewer; s or S shows or hides the status line\n"
    "(frames per second, source, markers found, \"marker lost\"). When a clip that\n"
    "does not loop ends, the last frame stays and standard error says so.\n";

namespace {

// The result is the exit status that appParseOptions returns and main ends with.
int bad(const std::string& why) { return cliUsageError("quorvix", why); }

// Options of the window system, passed on with their value.
bool windowSystemOption(const char* arg)
{
    static const char* const withValue[] = {"-display", "-geometry"};
    for (const char* o : withValue)
        if (std::strcmp(arg, o) == 0) return true;
    return false;
}

// These stand alone; listing one that takes a value here would leave its value behind to be
// refused as an unexpected argument.
bool windowSystemFlag(const char* arg)
{
    static const char* const flags[] = {"-iconic", "-direct", "-indirect", "-gldebug", "-sync"};
    for (const char* o : flags)
        if (std::strcmp(arg, o) == 0) return true;
    return false;
}

}  // namespace

// Makes one pass that sorts arguments into two groups: window system options are moved down within
// argv, and the viewer's own go into a local record. kept is the next free place and never passes
// i, so no unread argument is overwritten. For "quorvix --width 60 -iconic" argv ends as "quorvix
// -iconic" and *argc as 2.
int appParseOptions(int* argc, char** argv)
{
    const int answered = cliAnswerStandard(*argc, argv, "quorvix", appUsage);
    if (answered >= 0) return answered;

    // Filled locally and copied at the end, so a mistake halfway leaves appOptions as it was.
    appOptionSet o;
    bool patternGiven = false, worldGiven = false;
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        const std::string arg = argv[i];
        // With no argument after it, such an option is not kept and ends in one of the errors
        // below.
        if (windowSystemOption(argv[i]) && i + 1 < *argc) {
            argv[kept++] = argv[i++];
            argv[kept++] = argv[i];
            continue;
        }
        if (windowSystemFlag(argv[i])) {
            argv[kept++] = argv[i];
            continue;
        }
        if (arg == "--precise") {
            o.precise = o.given = true;
            continue;
        }
        if (arg == "--browser-worlds") {
            o.browserWorlds = o.given = true;
            continue;
        }
        const bool takesValue = arg == "--camera" || arg == "--video" || arg == "--pattern" ||
                                arg == "--world" || arg == "--width" || arg == "--threshold";
        if (!takesValue) {
            if (cliLooksLikeOption(argv[i])) return bad("unknown option " + arg);
            return bad("unexpected argument \"" + arg + "\" (files are given with their option)");
        }
        // i goes in by address so that the value can be stepped over along with its option.
        const char* v = cliValue(*argc, argv, &i);
        if (v == nullptr) return bad(arg + " needs a value");
        o.given = true;
        if (arg == "--camera") {
            o.camera = v;
        } else if (arg == "--video") {
            o.video = v;
        } else if (arg == "--pattern") {
            // A --world before any --pattern changes the default pair. A --pattern after that
            // would clear the pair and silently lose the world, hence the error.
            if (!patternGiven && worldGiven)
                return bad("give each --world after the --pattern it belongs to");
            // The first --pattern replaces the default pair; later ones add to the list.
            if (!patternGiven) o.markers.clear();
            o.markers.push_back({v, "Data/tolv.dat"});
            patternGiven = true;
            // Each new pair may take one --world of its own.
            worldGiven = false;
        } else if (arg == "--world") {
            if (worldGiven) return bad("one --world per --pattern");
            // The list is never empty here: it starts with the default pair, and the clear above
            // is followed at once by a push.
            o.markers.back().world = v;
            worldGiven = true;
        } else if (arg == "--width") {
            std::string why;
            if (!cliReal("--width", v, 0.0, 100000.0, true, &o.width, &why)) return bad(why);
        } else {
            long n = 0;
            std::string why;
            if (!cliWhole(arg, v, 0, 255, &n, &why)) return bad(why);
            o.threshold = static_cast<int>(n);
        }
    }
    // The limit counts the first marker too, so at most 49 pairs go on to appExtraWorlds, which
    // has room for 50.
    if (o.markers.size() > 50) return bad("at most 50 markers");
    // kept is at most *argc, so this lands on or before the terminator argv already has and keeps
    // the shortened list null-terminated.
    argv[kept] = nullptr;
    *argc = kept;
    appOptions = o;
    return -1;
}
