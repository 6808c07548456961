// arVrmlViewer: the GL viewer through which one browser draws its world on the
// marker. redraw() draws inside the caller's projection and modelview (camera
// and marker transform), placed by translation, rotation and scale; it never
// clears or paints a background, never uses the world's Viewpoint, culls
// nothing and presents nothing. Afterwards the modelview is the caller's,
// blending and face culling are off and the texture environment is GL_REPLACE.
// The viewer does not own its browser.
#pragma once

#include "overlay/vrml_browser.h"

class arVrmlViewer {
public:
    explicit arVrmlViewer(arVrmlBrowser& browser);
    virtual ~arVrmlViewer();
    arVrmlViewer(const arVrmlViewer&) = delete;
    arVrmlViewer& operator=(const arVrmlViewer&) = delete;

    // Brings the browser's world to time (0: now). Redraw and timer requests
    // that follow an update are not needed: the frame loop draws every frame.
    void update(double time);

    // Draws the world on the marker (see the contract above).
    virtual void redraw();

    // Whether light nodes of the world may set up GL lights now.
    bool worldLightsAllowed() const { return sceneLightsOn; }

    arVrmlBrowser& browser() { return browser_; }
    const arVrmlBrowser& browser() const { return browser_; }

    char vrmlPath[512];          // resolved path of the world file
    double placeTranslation[3];  // marker units
    double placeRotation[4];     // angle in degrees, axis x y z; angle 0: no rotation
    double placeScale[3];
    bool sceneLightsOn;    // the world's own lights light the scene
    bool lighting = true;  // GL lighting switch used by redraw

    // The viewer whose world is being rendered, null outside a redraw.
    static const arVrmlViewer* rendering();

private:
    arVrmlBrowser& browser_;
};

// Viewer of an occupied overlay slot, or null (empty slot or index out of range).
arVrmlViewer* arVrmlGetViewer(int slot);
