// Overlay slots: VRML97 worlds named by scene description files, drawn on the marker.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

int arVrmlLoad(const char* descriptionPath);  // slot 0-99, or -1
// Why the last arVrmlLoad returned -1, naming the description's line where
// there is one ("line 3: needs four numbers for the rotation ...").
const char* arVrmlLastError(void);
int arVrmlRelease(int slot);  // 0, or -1 when the slot is empty
int arVrmlAdvance();          // brings every world to the current time
int arVrmlRender(int slot);   // 0, or -1 when the slot is empty
// 1 lights every loaded world with its own lights, 0 with the viewer's.
int arVrmlUseSceneLights(int on);
// 1 reads worlds loaded from now on as the common VRML97 browsers do: an
// EXTERNPROTO tries its URLs in order (skipping URNs, network addresses and
// missing files, with one message) and takes "#Name" or else the file's first
// PROTO; a Script field declared again is dropped with a warning; script MF
// arrays grow with default elements past their end. 0 (the default) reads
// them strictly: such worlds are refused or their scripts stop.
int arVrmlReadLikeBrowsers(int on);
// Next significant line of a description file into buffer, or null at end of file.
char* arVrmlReadLine(char* buffer, int size, FILE* file);

#ifdef __cplusplus
}
#endif
