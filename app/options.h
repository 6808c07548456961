// The viewer's command line. Every option defaults to the fixed path or value
// the viewer has always used, so without options nothing changes.
#pragma once

#include <vector>

// One marker and the world drawn on it.
struct appMarkerWorld {
    const char* pattern;
    const char* world;
};

struct appOptionSet {
    const char* video = "Data/WDM_camera_flipV.xml";
    const char* camera = "Data/camera_para.dat";
    // The first pair fills appPatternId / appSceneSlot, the rest appExtraWorlds.
    std::vector<appMarkerWorld> markers{{"Data/patt.tolv", "Data/tolv.dat"}};
    double width = 80.0;
    int threshold = -1;  // -1: the settings record's threshold
    bool precise = false;
    bool browserWorlds = false;  // worlds read as the common VRML97 browsers read them
    bool given = false;          // any option of ours on the command line
};

extern appOptionSet appOptions;

// Reads the viewer's own options into appOptions and removes them from argv,
// leaving the window system's own (-display, -geometry, ...). Returns -1 to go
// on, or the exit status after --help, --version or a mistake (message printed).
int appParseOptions(int* argc, char** argv);

extern const char* const appUsage;
