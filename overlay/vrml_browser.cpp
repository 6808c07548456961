#include "overlay/vrml_browser.h"

#include "overlay/file_check.h"
#include "overlay/model.h"
#include "overlay/script_engine.h"
#include "overlay/shape_guard.h"
#include "overlay/vrml_viewer.h"
#include "overlay/world_guard.h"

#include <Inventor/SbTime.h>
#include <Inventor/SbViewVolume.h>
#include <Inventor/SbViewportRegion.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/elements/SoCacheElement.h>
#include <Inventor/elements/SoGLCacheContextElement.h>
#include <Inventor/elements/SoProjectionMatrixElement.h>
#include <Inventor/elements/SoViewVolumeElement.h>
#include <Inventor/elements/SoViewingMatrixElement.h>
#include <Inventor/errors/SoDebugError.h>
#include <Inventor/errors/SoMemoryError.h>
#include <Inventor/errors/SoReadError.h>
#include <Inventor/fields/SoSFTime.h>
#include <Inventor/nodes/SoCallback.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/sensors/SoSensorManager.h>
#include <Inventor/VRMLnodes/SoVRMLBackground.h>
#include <Inventor/VRMLnodes/SoVRMLDirectionalLight.h>
#include <Inventor/VRMLnodes/SoVRMLGroup.h>
#include <Inventor/VRMLnodes/SoVRMLImageTexture.h>
#include <Inventor/VRMLnodes/SoVRMLPointLight.h>
#include <Inventor/VRMLnodes/SoVRMLSpotLight.h>

#include <GL/gl.h>
#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

// ---------------------------------------------------------------------------
// World nodes whose drawing the overlay changes. Coin creates these in place of
// its own classes for every world read, Inline contents included.

// The camera picture is the background: a world's Background paints nothing.
class QuorvixBackground : public SoVRMLBackground {
    SO_NODE_HEADER(QuorvixBackground);

public:
    static void initClass()
    {
        SO_NODE_INIT_CLASS(QuorvixBackground, SoVRMLBackground, "VRMLBackground");
    }
    QuorvixBackground() { SO_NODE_CONSTRUCTOR(QuorvixBackground); }
    void GLRender(SoGLRenderAction*) override {}

protected:
    ~QuorvixBackground() override {}
};
SO_NODE_SOURCE(QuorvixBackground);

static bool arVrmlWorldLightsAllowed()
{
    const arVrmlViewer* viewer = arVrmlViewer::rendering();
    return viewer == nullptr || viewer->worldLightsAllowed();
}

// Light nodes set up a GL light only while the rendering viewer allows it. The
// switch can change between frames, so no render cache may hold a light.
#define QUORVIX_SWITCHABLE_LIGHT(name, base)                               \
    class name : public base {                                             \
        SO_NODE_HEADER(name);                                              \
                                                                           \
    public:                                                                \
        static void initClass() { SO_NODE_INIT_CLASS(name, base, #base); } \
        name() { SO_NODE_CONSTRUCTOR(name); }                              \
        void GLRender(SoGLRenderAction* action) override                   \
        {                                                                  \
            SoCacheElement::invalidate(action->getState());                \
            if (arVrmlWorldLightsAllowed()) base::GLRender(action);        \
        }                                                                  \
                                                                           \
    protected:                                                             \
        ~name() override {}                                                \
    };                                                                     \
    SO_NODE_SOURCE(name)

QUORVIX_SWITCHABLE_LIGHT(QuorvixDirectionalLight, SoVRMLDirectionalLight);
QUORVIX_SWITCHABLE_LIGHT(QuorvixPointLight, SoVRMLPointLight);
QUORVIX_SWITCHABLE_LIGHT(QuorvixSpotLight, SoVRMLSpotLight);

static void* createBackground() { return new QuorvixBackground; }
static void* createDirectionalLight() { return new QuorvixDirectionalLight; }
static void* createPointLight() { return new QuorvixPointLight; }
static void* createSpotLight() { return new QuorvixSpotLight; }

// ---------------------------------------------------------------------------
// Engine start-up and shutdown.

static bool arVrmlCoinRunning = false;
static uint32_t arVrmlCacheContext = 0;
static FILE* arVrmlErrorStream = stderr;
static double (*arVrmlClock)(void) = nullptr;

FILE* arVrmlBrowserErrorStream(void) { return arVrmlErrorStream; }

static void routeCoinMessage(const SoError* error, void*)
{
    if (arVrmlGuardEchoOfRefusal(error->getDebugString().getString())) return;
    std::string text = error->getDebugString().getString();
    const size_t memory = text.find("<memory>");
    if (memory != std::string::npos && arVrmlGuardTextName() != nullptr)
        text.replace(memory, 8, arVrmlGuardTextName());
    std::fprintf(arVrmlErrorStream, "%s\n", text.c_str());
    std::fflush(arVrmlErrorStream);
}

// Coin opens image and zlib support by their unversioned names, which only the
// development packages install; fall back to the runtime names.
static void pickLibraryName(const char* variable, const char* name, const char* runtimeName)
{
    if (std::getenv(variable) != nullptr) return;
    if (void* handle = dlopen(name, RTLD_LAZY)) {
        dlclose(handle);
        return;
    }
    if (void* handle = dlopen(runtimeName, RTLD_LAZY)) {
        dlclose(handle);
        setenv(variable, runtimeName, 0);
    }
}

static void startCoin()
{
    if (arVrmlCoinRunning) return;
    pickLibraryName("COIN_SIMAGE_LIBNAME", "libsimage.so", "libsimage.so.20");
    pickLibraryName("COIN_ZLIB_LIBNAME", "libz.so", "libz.so.1");

    SoDB::init();
    SoError::setHandlerCallback(routeCoinMessage, nullptr);
    SoDebugError::setHandlerCallback(routeCoinMessage, nullptr);
    SoReadError::setHandlerCallback(routeCoinMessage, nullptr);
    SoMemoryError::setHandlerCallback(routeCoinMessage, nullptr);

    // The browsers set the clock themselves on every update.
    SoDB::enableRealTimeSensor(FALSE);
    // Textures are read with the world, so the first frame is already textured.
    SoVRMLImageTexture::setDelayFetchURL(FALSE);

    QuorvixBackground::initClass();
    QuorvixDirectionalLight::initClass();
    QuorvixPointLight::initClass();
    QuorvixSpotLight::initClass();
    SoType::overrideType(SoVRMLBackground::getClassTypeId(), createBackground);
    SoType::overrideType(SoVRMLDirectionalLight::getClassTypeId(), createDirectionalLight);
    SoType::overrideType(SoVRMLPointLight::getClassTypeId(), createPointLight);
    SoType::overrideType(SoVRMLSpotLight::getClassTypeId(), createSpotLight);
    arVrmlGuardInstall();
    arVrmlShapeGuardInstall();

    // All slots draw into the application's one GL context.
    arVrmlCacheContext = SoGLCacheContextElement::getUniqueCacheContext();
    arVrmlScriptsInit();
    arVrmlCoinRunning = true;
}

void arVrmlBrowserFinish(void)
{
    if (!arVrmlCoinRunning) return;
    arVrmlCoinRunning = false;
    arVrmlGuardFinish();
    SoDB::finish();
}

void arVrmlBrowserSetClock(double (*now)(void)) { arVrmlClock = now; }

// ---------------------------------------------------------------------------
// Browser.

arVrmlBrowser::arVrmlBrowser(FILE* out, FILE* err) : out_(out), err_(err)
{
    startCoin();
    root_ = new SoSeparator;
    root_->ref();
    root_->renderCaching = SoSeparator::OFF;
    SoCallback* sync = new SoCallback;
    sync->setCallback(&arVrmlBrowser::syncCamera, this);
    root_->addChild(sync);

    action_ = new SoGLRenderAction(SbViewportRegion(640, 480));
    action_->setCacheContext(arVrmlCacheContext);
    action_->setTransparencyType(SoGLRenderAction::SORTED_OBJECT_BLEND);
}

arVrmlBrowser::~arVrmlBrowser()
{
    arVrmlScriptsDetach(scripts_);
    arVrmlGuardRelease(root_);
    root_->unref();
    // Textures and display lists of the world wait for the next render in their
    // GL context to be deleted, which may never come: run an empty one now,
    // while the application's context is still current.
    if (glGetString(GL_VERSION) != nullptr) {
        SoSeparator* empty = new SoSeparator;
        empty->ref();
        glGetDoublev(GL_PROJECTION_MATRIX, projection_);
        glGetDoublev(GL_MODELVIEW_MATRIX, modelview_);
        glPushAttrib(GL_ALL_ATTRIB_BITS);
        action_->apply(empty);
        glMatrixMode(GL_PROJECTION);
        glLoadMatrixd(projection_);
        glMatrixMode(GL_MODELVIEW);
        glLoadMatrixd(modelview_);
        glPopAttrib();
        empty->unref();
    }
    delete action_;
}

bool arVrmlBrowser::loadUrl(const char* const* url, int urlCount, const char* const*, int)
{
    arVrmlScriptsDetach(scripts_);
    scripts_ = nullptr;
    arVrmlGuardRelease(root_);
    while (root_->getNumChildren() > 1) root_->removeChild(1);
    loaded_ = false;

    FILE* previousStream = arVrmlErrorStream;
    arVrmlErrorStream = err_;
    for (int i = 0; i < urlCount && !loaded_; ++i) {
        SoInput input;
        // A pipe would block the engine's open before the guard looks at it.
        if (url[i] != nullptr &&
            arVrmlPlainFileRefusal(url[i]) == "it is not a readable plain file") {
            std::fprintf(err_, "The world \"%s\" is refused: it is not a readable plain file.\n",
                         url[i]);
            continue;
        }
        if (url[i] == nullptr || !input.openFile(url[i], TRUE)) {
            std::fprintf(err_, "The world \"%s\" cannot be opened.\n", url[i] ? url[i] : "");
            continue;
        }
        // The guard says why it refuses a world.
        if (arVrmlGuardBegin(url[i], err_) < 0) continue;
        // The guard may hand over the world's text with repeats dropped.
        SoInput text;
        SoVRMLGroup* world = arVrmlGuardRead(arVrmlGuardText(&text) ? &text : &input);
        const int refused = arVrmlGuardEnd();
        if (world == nullptr) {
            if (refused == 0) std::fprintf(err_, "The world \"%s\" cannot be read.\n", url[i]);
            continue;
        }
        root_->addChild(world);
        scripts_ = arVrmlScriptsAttach(world, url[i], out_, err_);
        loaded_ = true;
    }
    std::fflush(err_);
    arVrmlErrorStream = previousStream;
    return loaded_;
}

void arVrmlBrowser::update(double time)
{
    if (time <= 0.0) time = arVrmlClock ? arVrmlClock() : SbTime::getTimeOfDay().getValue();
    SoSFTime* realTime = static_cast<SoSFTime*>(SoDB::getGlobalField("realTime"));
    if (realTime != nullptr) realTime->setValue(SbTime(time));
    SoSensorManager* sensors = SoDB::getSensorManager();
    sensors->processTimerQueue();
    sensors->processDelayQueue(TRUE);
}

void arVrmlBrowser::render(arVrmlViewer&)
{
    if (glGetString(GL_VERSION) == nullptr) {
        if (!warnedNoContext_)
            std::fprintf(err_, "The world is not drawn: no GL context is current.\n");
        warnedNoContext_ = true;
        return;
    }
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetDoublev(GL_PROJECTION_MATRIX, projection_);
    glGetDoublev(GL_MODELVIEW_MATRIX, modelview_);

    // The engine holds viewport figures in 16 bits: larger ones are clamped,
    // not wrapped to negative sizes.
    auto fit = [](GLint v) { return static_cast<short>(std::clamp<GLint>(v, SHRT_MIN, SHRT_MAX)); };
    SbViewportRegion region(fit(viewport[0] + viewport[2]), fit(viewport[1] + viewport[3]));
    region.setViewportPixels(fit(viewport[0]), fit(viewport[1]), fit(viewport[2]),
                             fit(viewport[3]));
    action_->setViewportRegion(region);
    // Coin caches what it believes the GL state is; ours changed since last frame.
    action_->invalidateState();

    FILE* previousStream = arVrmlErrorStream;
    arVrmlErrorStream = err_;
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
    action_->apply(root_);
    glPopClientAttrib();
    glPopAttrib();
    arVrmlErrorStream = previousStream;

    // Coin leaves its own matrices behind.
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixd(projection_);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixd(modelview_);
}

// Hands the caller's camera to Coin, so that Billboard, LOD and ProximitySensor
// see it. Coin's camera looks down -z with a positive-scaled frustum: the caller's
// projection P is split into such a frustum F and a sign change S (P = F S), and S
// joins the viewing matrix, so that Coin draws with F (S M) = P M.
void arVrmlBrowser::syncCamera(void* self, SoAction* action)
{
    if (!action->isOfType(SoGLRenderAction::getClassTypeId())) return;
    const arVrmlBrowser* browser = static_cast<const arVrmlBrowser*>(self);
    double p[16], m[16];
    std::memcpy(p, browser->projection_, sizeof p);
    std::memcpy(m, browser->modelview_, sizeof m);
    auto at = [](double* g, int row, int col) -> double& { return g[row + 4 * col]; };

    const bool perspective = at(p, 3, 2) != 0.0 && at(p, 3, 3) == 0.0;
    double sign[3];
    sign[0] = at(p, 0, 0) < 0.0 ? -1.0 : 1.0;
    sign[1] = at(p, 1, 1) < 0.0 ? -1.0 : 1.0;
    sign[2] = perspective ? (at(p, 3, 2) > 0.0 ? -1.0 : 1.0) : (at(p, 2, 2) > 0.0 ? -1.0 : 1.0);
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 4; ++i) {
            at(p, i, k) *= sign[k];
            at(m, k, i) *= sign[k];
        }
    }
    // A projection may come multiplied by any positive factor: bring w to -z.
    if (perspective) {
        const double w = -at(p, 3, 2);
        for (double& e : p) e /= w;
    }

    const double a = at(p, 0, 0), c = at(p, 0, 2), b = at(p, 1, 1), d = at(p, 1, 2);
    const double zz = at(p, 2, 2), zw = at(p, 2, 3);
    SbViewVolume volume;
    if (perspective) {
        const double nearDistance = zw / (zz - 1.0), farDistance = zw / (zz + 1.0);
        const double left = nearDistance * (c - 1.0) / a, right = nearDistance * (c + 1.0) / a;
        const double bottom = nearDistance * (d - 1.0) / b, top = nearDistance * (d + 1.0) / b;
        if (!(nearDistance > 0.0 && farDistance > nearDistance &&
              std::isfinite(left + right + bottom + top)))
            return;
        volume.frustum(float(left), float(right), float(bottom), float(top), float(nearDistance),
                       float(farDistance));
    } else {
        const double tx = at(p, 0, 3), ty = at(p, 1, 3);
        const double nearDistance = (zw + 1.0) / zz, farDistance = (zw - 1.0) / zz;
        const double left = (-1.0 - tx) / a, right = (1.0 - tx) / a;
        const double bottom = (-1.0 - ty) / b, top = (1.0 - ty) / b;
        if (!std::isfinite(left + right + bottom + top + nearDistance + farDistance)) return;
        volume.ortho(float(left), float(right), float(bottom), float(top), float(nearDistance),
                     float(farDistance));
    }

    SbMatrix projection, viewing;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // SbMatrix keeps GL's memory order: element [col][row].
            projection[j][i] = float(at(p, i, j));
            viewing[j][i] = float(at(m, i, j));
        }
    }
    volume.transform(viewing.inverse());

    SoState* state = action->getState();
    SoNode* node = action->getCurPathTail();
    SoViewVolumeElement::set(state, node, volume);
    SoProjectionMatrixElement::set(state, node, projection);
    SoViewingMatrixElement::set(state, node, viewing);
}

bool arVrmlBrowser::loadModel(const char* path)
{
    arVrmlScriptsDetach(scripts_);
    scripts_ = nullptr;
    arVrmlGuardRelease(root_);
    while (root_->getNumChildren() > 1) root_->removeChild(1);
    FILE* previousStream = arVrmlErrorStream;
    arVrmlErrorStream = err_;
    SoSeparator* model = arModelRead(path, err_);
    arVrmlErrorStream = previousStream;
    loaded_ = model != nullptr;
    if (model != nullptr) {
        root_->addChild(model);
        model->unref();
    }
    return loaded_;
}
