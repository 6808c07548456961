/* Every public header compiled as C; the tracking calls linked and run from C. */
#include "public_headers.h"

#include <stdio.h>
#include <string.h>

/* Static storage starts zeroed, which gives strncat the empty string it needs to append to. */
static char received[256];

static void keep(const char* text, void* data)
{
    (void)data;
    /* strncat writes its NUL beyond the given count, hence the -1: an empty buffer takes 255
       characters. */
    strncat(received, text, sizeof received - strlen(received) - 1);
}

int main(void)
{
    arSettings settings = arSettingsDefault();
    arMarker* markers = NULL;
    int count = -1;
    arMessageSetHandler(keep, NULL);
    if (arPatternLoad("no/such/pattern") != -1 ||
        strcmp(received, "\"no/such/pattern\" not found!!\n") != 0) {
        fprintf(stderr, "pattern load from C: got \"%s\"\n", received);
        return 1;
    }
    /* count starts at -1, so reading 0 proves the failed call reset it. */
    if (arMarkerDetect(NULL, settings.threshold, &markers, &count) != -1 || count != 0 ||
        strcmp(arLastError(), "no frame") != 0) {
        fprintf(stderr, "detection from C: cause \"%s\"\n", arLastError());
        return 1;
    }
    return settings.threshold == 100 && AR_MARKER_MAX == 30 ? 0 : 1;
}
