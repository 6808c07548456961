/* What the viewer tells its user about the open source: whether it has ended
 * for good (an error, or the end of a file that does not loop) and the name
 * the configuration gives it. Both are safe to call when nothing is open. */
#ifndef QUORVIX_VIDEO_STATUS_H
#define QUORVIX_VIDEO_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

int arVideoEnded(void);
const char* arVideoName(void);

#ifdef __cplusplus
}
#endif

#endif
