// Keyboard: Escape, q and Q end the viewer through the normal exit path;
// s and S show or hide the status line.
#include <cstdlib>

#include "app/app.h"
#include "app/status.h"

void appKey(unsigned char key, int, int)
{
    if (key == 27 || key == 'Q' || key == 'q') exit(0);
    if (key == 's' || key == 'S') appStatusToggle();
}
