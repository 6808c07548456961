// Reading the video configuration file (XML, read with libxml2).
//
// Schema (everything else is rejected with a message naming file and line):
//
//   <video [settings]>
//     <source name="..." [settings]>GStreamer source description</source>
//     ... more <source> elements, tried in document order ...
//   </video>
//
// Settings, as attributes of <video> (defaults for every source) or of one
// <source> (for that source only):
//   mode="newest|every"        hand out the newest frame, dropping older ones,
//                              or every frame once, in order (default newest)
//   pacing="realtime|fast"     play files at their own frame rate, or as fast
//                              as frames are taken (default realtime)
//   loop="yes|no"              restart a file at its end (default no)
//   flip-vertical="yes|no"     mirror top and bottom (default no)
//   flip-horizontal="yes|no"   mirror left and right (default no)
//   timeout-ms="N"             wait at most N ms for a source's first frame
//                              (default 5000)
//   frame-timeout-ms="N"       in every-frame mode, wait at most N ms for the
//                              next frame before answering null (default 100)
// Booleans also accept true/false and 1/0. The description is a pipeline
// fragment ending in raw video or anything videoconvert takes, for example
// "v4l2src device=/dev/video0" or "filesrc location=a.webm ! decodebin". The
// library appends the conversion to packed BGRx, the flips and its sink.
// A relative location= resolves against the working directory.
// The description describes a source and nothing else: a description holding
// any sink element (filesink, autovideosink, ...) or a tee is refused when the
// source is opened, with a message naming the element.
#pragma once

enum { AR_VIDEO_MAX_SOURCES = 16, AR_VIDEO_NAME_MAX = 128, AR_VIDEO_DESCRIPTION_MAX = 4096 };

enum arVideoMode { AR_VIDEO_NEWEST = 0, AR_VIDEO_EVERY = 1 };
enum arVideoPacing { AR_VIDEO_REALTIME = 0, AR_VIDEO_FAST = 1 };

struct arVideoSettings {
    int mode;            // arVideoMode
    int pacing;          // arVideoPacing
    int loop;            // 0 or 1
    int flipVertical;    // 0 or 1
    int flipHorizontal;  // 0 or 1
    int timeoutMs;       // first frame
    int frameTimeoutMs;  // each later frame, every-frame mode only
};

struct arVideoSourceConfig {
    char name[AR_VIDEO_NAME_MAX];
    char description[AR_VIDEO_DESCRIPTION_MAX];
    arVideoSettings settings;
};

struct arVideoConfig {
    int sourceCount;
    arVideoSourceConfig sources[AR_VIDEO_MAX_SOURCES];
};

// Fills *config from the file at path. On any fault prints one line on
// standard error ("video: <path>: ...") and returns -1; otherwise 0.
int arVideoConfigRead(const char* path, arVideoConfig* config);
