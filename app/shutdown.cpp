// Exit handler: every step tolerates having run already.
#include "app/app.h"
#include "display/screen.h"
#include "overlay/vrml.h"
#include "video/video.h"

void appShutdown()
{
    arVideoCapStop();
    arVideoClose();
    arScreenCleanup();
    arVrmlRelease(appSceneSlot);
    for (int w = 0; w < appExtraWorldCount; w++) arVrmlRelease(appExtraWorlds[w].sceneSlot);
}
