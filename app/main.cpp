// The viewer's entry point.
#include "app/app.h"
#include "app/installed_data.h"
#include "display/screen.h"

int main(int argc, char** argv)
{
    appUseInstalledData();  // an installed viewer started away from any Data/
    if (appStart(&argc, argv) < 0) return -1;
    arScreenMainLoop(nullptr, appKey, appFrame);
    return 0;
}
