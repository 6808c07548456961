/*
 * Loads VRML worlds or models named by short description files into a fixed table of slots, and
 * updates, draws and frees them by slot number. arVrmlLoad reads the world's file name, has a
 * browser load it, binds a viewer to that browser, then reads position, rotation and scale into
 * the viewer. Advancing, drawing and releasing go through the shared table, where a null viewer
 * marks a free slot. A failed load leaves its reason in a shared text buffer.
 */
#include "overlay/vrml.h"

#include "math/input_file.h"
#include "overlay/file_check.h"
#include "overlay/model.h"
#include "overlay/vrml_browser.h"
#include "overlay/vrml_viewer.h"
#include "overlay/script_types.h"
#include "overlay/world_guard.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kSlotCount = 100;
constexpr int kLineSize = 256;
constexpr size_t kDescriptionPathSize = 260;  // paths of 260 characters or more are refused
constexpr size_t kWorldPathMax = 255;         // longest resolved world path

struct arVrmlSlot {
    arVrmlViewer* viewer;
    arVrmlBrowser* browser;
};

}  // namespace

static arVrmlSlot arVrmlSlots[kSlotCount];
static bool arVrmlSlotsReady = false;
static char descriptionError[384] = "";

// Records why a load failed; returns -1.
static int refuseDescription(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 383 characters is cut. The constant result lets a caller record the reason and fail
// in one return statement.
static int refuseDescription(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(descriptionError, sizeof descriptionError, format, args);
    va_end(args);
    return -1;
}

// Descriptions are four short lines; a FIFO or a device is refused before it
// could block or run without end.
static FILE* openDescription(const char* path)
{
    char reason[160];
    FILE* file = arInputOpen(path, 1 << 20, reason, sizeof reason);
    if (file == nullptr) refuseDescription("%s", reason);
    return file;
}

// arVrmlReadLine counting the lines it passes, for messages.
static char* readCounted(char* buffer, int size, FILE* file, int* number)
{
    for (;;) {
        if (std::fgets(buffer, size, file) == nullptr) return nullptr;
        ++*number;
        const char* p = buffer;
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
        // Tested after leading blanks, so an indented # line is skipped too. Skipped lines have
        // already been counted.
        if (*p == '\0' || *p == '#') continue;
        return buffer;
    }
}

// Points at the shared buffer, which the next failed load overwrites and a successful one leaves
// alone, so the text is meaningful only after a -1.
const char* arVrmlLastError(void) { return descriptionError; }

static bool slotOccupied(int slot)
{
    return slot >= 0 && slot < kSlotCount && arVrmlSlots[slot].viewer != nullptr;
}

static void emptySlot(int slot)
{
    // The browser outlives its viewer.
    delete arVrmlSlots[slot].viewer;
    delete arVrmlSlots[slot].browser;
    // A null viewer frees the slot for the next arVrmlLoad and keeps the exit handler from
    // deleting the pair again.
    arVrmlSlots[slot].viewer = nullptr;
    arVrmlSlots[slot].browser = nullptr;
}

// At exit the worlds go before the engine that holds them. Registered after the
// engine has started, so it runs before anything the engine registered itself,
// and after the application's own exit handler, registered later.
static void releaseAllAtExit()
{
    for (int i = 0; i < kSlotCount; ++i) {
        if (arVrmlSlots[i].viewer != nullptr) emptySlot(i);
    }
    // Comes last because deleting a browser still calls into the engine.
    arVrmlBrowserFinish();
}

arVrmlViewer* arVrmlGetViewer(int slot)
{
    return slotOccupied(slot) ? arVrmlSlots[slot].viewer : nullptr;
}

char* arVrmlReadLine(char* buffer, int size, FILE* file)
{
    // fgets with room for nothing reads nothing and never reaches the end.
    if (buffer == nullptr || file == nullptr || size < 2) return nullptr;
    for (;;) {
        if (std::fgets(buffer, size, file) == nullptr) return nullptr;
        const char* p = buffer;
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0' || *p == '#') continue;
        return buffer;
    }
}

int arVrmlLoad(const char* descriptionPath)
{
    if (!arVrmlSlotsReady) {
        for (arVrmlSlot& slot : arVrmlSlots) slot = arVrmlSlot{nullptr, nullptr};
        arVrmlSlotsReady = true;
    }
    // Takes the lowest free slot: with 0, 1 and 2 loaded and 1 released, the next load returns 1.
    int slot = 0;
    while (slot < kSlotCount && arVrmlSlots[slot].viewer != nullptr) ++slot;
    if (slot == kSlotCount) return refuseDescription("all %d world slots are in use", kSlotCount);

    if (descriptionPath == nullptr) return refuseDescription("no description given");
    if (std::strlen(descriptionPath) >= kDescriptionPathSize)
        return refuseDescription("its path is longer than %zu characters",
                                 kDescriptionPathSize - 1);
    FILE* file = openDescription(descriptionPath);
    if (file == nullptr) return -1;

    char line[kLineSize];
    char name[kLineSize];
    int lineNumber = 0;
    // The width 255 leaves room for the terminator in name. Reading stops at the first blank, so a
    // world's file name cannot contain spaces.
    if (readCounted(line, kLineSize, file, &lineNumber) == nullptr ||
        std::sscanf(line, "%255s", name) != 1) {
        std::fclose(file);
        return refuseDescription("line %d: no world file named (the file is empty)", lineNumber);
    }
    const char* slash = std::strrchr(descriptionPath, '/');
    // The world is looked up beside its description: for "data/scene.txt" the slash is at index 4,
    // so 5 characters are kept, and "hall.wrl" gives "data/hall.wrl", 13 characters. Without a
    // slash nothing is put in front.
    const size_t directoryLength = slash ? static_cast<size_t>(slash - descriptionPath) + 1 : 0;
    const size_t nameLength = std::strlen(name);
    if (directoryLength + nameLength > kWorldPathMax) {
        std::fclose(file);
        return refuseDescription("line %d: the world's path is longer than %zu characters",
                                 lineNumber, kWorldPathMax);
    }
    char worldPath[kWorldPathMax + 1];
    std::memcpy(worldPath, descriptionPath, directoryLength);
    std::memcpy(worldPath + directoryLength, name, nameLength + 1);

    static bool exitHandlerRegistered = false;
    arVrmlBrowser* browser = new (std::nothrow) arVrmlBrowser(stdout, stderr);
    if (browser == nullptr) {
        std::fclose(file);
        return refuseDescription("out of memory");
    }
    // Stays below the browser's construction, which starts the engine; the flag keeps later loads
    // from registering the handler again.
    if (!exitHandlerRegistered) {
        exitHandlerRegistered = true;
        std::atexit(releaseAllAtExit);
    }
    const char* url[1] = {worldPath};
    if (arModelIsModelPath(worldPath)) {
        browser->loadModel(worldPath);
    } else {
        browser->loadUrl(url, 1, nullptr, 0);
    }

    arVrmlViewer* viewer = new (std::nothrow) arVrmlViewer(*browser);
    // No slot holds the browser yet, so it is deleted here and not through emptySlot.
    if (viewer == nullptr) {
        delete browser;
        std::fclose(file);
        return refuseDescription("out of memory");
    }
    // The slot is filled before the placement is read, so a bad line below can free viewer and
    // browser through emptySlot.
    arVrmlSlots[slot] = arVrmlSlot{viewer, browser};
    std::snprintf(viewer->vrmlPath, sizeof viewer->vrmlPath, "%s", worldPath);

    const char* missing = nullptr;
    if (readCounted(line, kLineSize, file, &lineNumber) == nullptr)
        missing = "the file ends here, before the position (three numbers)";
    else if (std::sscanf(line, "%lf %lf %lf", &viewer->placeTranslation[0],
                         &viewer->placeTranslation[1], &viewer->placeTranslation[2]) != 3)
        missing = "needs three numbers for the position";
    else if (readCounted(line, kLineSize, file, &lineNumber) == nullptr)
        missing = "the file ends here, before the rotation (angle and axis, four numbers)";
    else if (std::sscanf(line, "%lf %lf %lf %lf", &viewer->placeRotation[0],
                         &viewer->placeRotation[1], &viewer->placeRotation[2],
                         &viewer->placeRotation[3]) != 4)
        missing = "needs four numbers for the rotation (angle and axis)";
    else if (readCounted(line, kLineSize, file, &lineNumber) == nullptr)
        missing = "the file ends here, before the scale (three numbers)";
    else if (std::sscanf(line, "%lf %lf %lf", &viewer->placeScale[0], &viewer->placeScale[1],
                         &viewer->placeScale[2]) != 3)
        missing = "needs three numbers for the scale";
    std::fclose(file);
    if (missing != nullptr) {
        emptySlot(slot);
        return refuseDescription("line %d: %s", lineNumber, missing);
    }
    return slot;
}

int arVrmlRelease(int slot)
{
    if (!slotOccupied(slot)) return -1;
    emptySlot(slot);
    return 0;
}

int arVrmlAdvance()
{
    for (int i = 0; i < kSlotCount; ++i) {
        // arVrmlBrowser::update takes a time of zero or less as a request for the current clock.
        if (arVrmlSlots[i].viewer != nullptr) arVrmlSlots[i].viewer->update(0.0);
    }
    return 0;
}

int arVrmlRender(int slot)
{
    if (!slotOccupied(slot)) return -1;
    arVrmlSlots[slot].viewer->redraw();
    return 0;
}

int arVrmlReadLikeBrowsers(int on)
{
    arVrmlGuardSetLenient(on);
    scripttypes::growArrays = on != 0;
    return 0;
}

int arVrmlUseSceneLights(int on)
{
    // Reaches only worlds loaded at this moment; arVrmlLoad does not apply the setting to later
    // ones, so a caller repeats it after loading.
    for (int i = 0; i < kSlotCount; ++i) {
        if (arVrmlSlots[i].viewer != nullptr) arVrmlSlots[i].viewer->sceneLightsOn = (on != 0);
    }
    return 0;
}
