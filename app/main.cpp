// The viewer's entry point.
#include "app/app.h"
#include "app/options.h"
#include "display/screen.h"

int main(int argc, char** argv)
{
    const int answered = appParseOptions(&argc, argv);
    if (answered >= 0) return answered;
    if (appStart(&argc, argv) < 0) return -1;
    arScreenMainLoop(nullptr, appKey, appFrame);
    return 0;
}
