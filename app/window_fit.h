// Keeps the picture filling a resized window with its own proportions. The
// display draws at the size the window was opened with; once the window has
// another size, each frame is drawn off screen at that size and scaled into
// the middle of the window, with dark bars where proportions differ. At the
// opening size nothing changes.
#pragma once

// Installs the window's resize handler (after the window exists).
void appWindowFitInstall();
// Around one frame's drawing: begin redirects it when resized, end shows it.
void appWindowFitBegin();
void appWindowFitEnd();
