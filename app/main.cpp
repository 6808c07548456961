// The viewer's entry point.
#include "app/app.h"
#include "app/options.h"
#include "app/installed_data.h"
#include "display/screen.h"

int main(int argc, char** argv)
{
    appUseInstalledData();  // an installed viewer started away from any Data/
    const int answered = appParseOptions(&argc, argv);
    if (answered >= 0) return answered;
    if (appStart(&argc, argv) < 0) return -1;
    arScreenMainLoop(nullptr, appKey, appFrame);
    return 0;
}
