/*
 * Holds the one process-wide choice of vector path. arPathSet stores a path the processor has, and
 * arPathGet makes the automatic choice on first read if none was stored, so a reader never gets
 * AUTO or -1.
 */
#include "base/path.h"

#if defined(__x86_64__) || defined(__i386__)
#define QUORVIX_X86 1
#endif

namespace {

int chooseAuto()
{
#ifdef QUORVIX_X86
    __builtin_cpu_init();
    // Widest first: a processor with AVX2 also has SSE2, so the reverse order would never choose
    // AVX2.
    if (__builtin_cpu_supports("avx2")) return AR_PATH_AVX2;
    if (__builtin_cpu_supports("sse2")) return AR_PATH_SSE2;
#endif
    return AR_PATH_PORTABLE;
}

int pathAvailable(int path)
{
    switch (path) {
        case AR_PATH_PORTABLE:
            return 1;
#ifdef QUORVIX_X86
        case AR_PATH_SSE2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("sse2");
        case AR_PATH_AVX2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#endif
        // On other processors the vector cases are compiled out and end here as well.
        default:
            return 0;
    }
}

int inUse = -1;  // resolved on first use

}  // namespace

int arPathSet(int path)
{
    if (path == AR_PATH_AUTO) {
        inUse = chooseAuto();
        return 0;
    }
    if (!pathAvailable(path)) return -1;
    inUse = path;
    return 0;
}

int arPathGet(void)
{
    if (inUse < 0) inUse = chooseAuto();
    return inUse;
}
