// The viewer's status line: frames per second, the source in use, markers
// found and "marker lost". Hidden until the s key shows it, so the screen looks
// as it always did until asked.
#pragma once

void appStatusToggle();
// Called once per drawn frame with the markers detected and the worlds drawn.
void appStatusFrame(int markersFound, int worldsDrawn);
// Draws the line over the picture when shown (2D mode is set here).
void appStatusDraw();
// Called when no frame came: says once on standard error that the clip
// ended, when it has; the last frame stays on screen.
void appStatusNoFrame();
