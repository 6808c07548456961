// The viewer's entry point.
#include "app/app.h"
#include "display/screen.h"

int main(int argc, char** argv)
{
    if (appStart(&argc, argv) < 0) return -1;
    arScreenMainLoop(nullptr, appKey, appFrame);
    return 0;
}
