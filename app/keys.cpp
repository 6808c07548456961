// Keyboard: Escape, q and Q end the viewer through the normal exit path.
#include <cstdlib>

#include "app/app.h"

void appKey(unsigned char key, int, int)
{
    if (key == 27 || key == 'Q' || key == 'q') exit(0);
}
