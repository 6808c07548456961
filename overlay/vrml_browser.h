// The VRML97 browser of one overlay slot, built on Coin3D: reads a world from a
// URL list, keeps it up to date with the clock and renders it through an
// arVrmlViewer with the GL projection and modelview the caller has set.
// Coin starts when the first browser is created and stops in
// arVrmlBrowserFinish(), which may run only after every browser is destroyed.
// Single-threaded; rendering needs a current GL context.
#pragma once

#include <cstdio>

class SoSeparator;
class SoGLRenderAction;
class arVrmlViewer;
struct arVrmlScriptWorld;

class arVrmlBrowser {
public:
    // Messages of the world go to out, read errors and engine warnings to err.
    arVrmlBrowser(FILE* out, FILE* err);
    ~arVrmlBrowser();
    arVrmlBrowser(const arVrmlBrowser&) = delete;
    arVrmlBrowser& operator=(const arVrmlBrowser&) = delete;

    // Replaces the world with the first entry of url that reads; the parameters
    // are accepted and ignored. On failure the world is empty and err says why.
    // Returns true when a world was read.
    bool loadUrl(const char* const* url, int urlCount, const char* const* parameter,
                 int parameterCount);
    bool worldLoaded() const { return loaded_; }
    // Replaces the world with the glTF, OBJ, STL or PLY model at path (see
    // overlay/model.h); the same on failure as loadUrl.
    bool loadModel(const char* path);

    // Brings the world's clock to time (seconds since the epoch), or to the
    // current clock time when time is 0 or less, and runs due sensors.
    void update(double time);

    // Draws the world with the current GL matrices, viewport and state; leaves
    // projection, viewport and GL attributes as found (the modelview is the
    // caller's to restore). Without a current GL context it draws nothing and
    // says so once.
    void render(arVrmlViewer& viewer);

private:
    static void syncCamera(void* self, class SoAction* action);

    SoSeparator* root_ = nullptr;  // camera sync, then the world
    SoGLRenderAction* action_ = nullptr;
    arVrmlScriptWorld* scripts_ = nullptr;  // the world's running Script nodes
    FILE* out_;                             // the world's own output (Browser.print)
    FILE* err_;
    bool loaded_ = false;
    bool warnedNoContext_ = false;
    double projection_[16] = {};  // caller's matrices, captured at render
    double modelview_[16] = {};
};

// Clock the browsers read: seconds since the epoch. Null restores the wall clock.
void arVrmlBrowserSetClock(double (*now)(void));

// Where the world being read or drawn reports its faults.
FILE* arVrmlBrowserErrorStream(void);

// Stops Coin. Call once, after every browser has been destroyed.
void arVrmlBrowserFinish(void);
