/*
 * Draws one browser's world inside the caller's GL matrices: redraw() stacks the placement on the
 * modelview, sets the state the world expects and publishes itself through rendering() while the
 * browser renders.
 */
#include "overlay/vrml_viewer.h"

#include <GL/gl.h>

static const arVrmlViewer* arVrmlRenderingViewer = nullptr;

arVrmlViewer::arVrmlViewer(arVrmlBrowser& browser)
    : vrmlPath{},
      placeTranslation{0.0, 0.0, 0.0},
      placeRotation{0.0, 0.0, 0.0, 0.0},
      placeScale{1.0, 1.0, 1.0},
      sceneLightsOn(true),
      browser_(browser)
{
}

arVrmlViewer::~arVrmlViewer() = default;

const arVrmlViewer* arVrmlViewer::rendering() { return arVrmlRenderingViewer; }

void arVrmlViewer::update(double time) { browser_.update(time); }

void arVrmlViewer::redraw()
{
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    // A vertex is scaled, then rotated, then translated, so the scale leaves the offset alone:
    // unrotated, x = 3 with scale 2 and translation 10 lands at 16.
    glTranslated(placeTranslation[0], placeTranslation[1], placeTranslation[2]);
    // The default axis is zero too, which gives glRotated no direction.
    if (placeRotation[0] != 0.0) {
        glRotated(placeRotation[0], placeRotation[1], placeRotation[2], placeRotation[3]);
    }
    glScaled(placeScale[0], placeScale[1], placeScale[2]);

    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_FOG);
    glDisable(GL_TEXTURE_2D);
    glEnable(GL_CULL_FACE);
    glFrontFace(GL_CCW);
    glCullFace(GL_BACK);

    if (sceneLightsOn) {
        if (lighting) glEnable(GL_LIGHTING);
        glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, GL_TRUE);
        // The placement scale also stretches normals; lighting needs them at unit length.
        glEnable(GL_NORMALIZE);
        glDisable(GL_COLOR_MATERIAL);
        glDisable(GL_BLEND);
        glShadeModel(GL_SMOOTH);
        // The world's light nodes take GL lights from 0 upward during the render.
        for (int i = 0; i < 8; ++i) glDisable(GL_LIGHT0 + i);
    }

    // Putting back the previous pointer, not null, keeps rendering() right after a nested redraw.
    const arVrmlViewer* outer = arVrmlRenderingViewer;
    arVrmlRenderingViewer = this;
    browser_.render(*this);
    arVrmlRenderingViewer = outer;

    if (sceneLightsOn && lighting) glDisable(GL_LIGHTING);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);

    // glPopMatrix acts on the current mode's stack, so the modelview is selected first.
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
}
