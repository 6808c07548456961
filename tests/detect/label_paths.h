// The vector paths this processor and build offer, the portable one first,
// for tests that compare every path with the plain code.
#pragma once

#include <vector>

#include "detect/label.h"

inline std::vector<int> availableLabelPaths()
{
    std::vector<int> paths = {AR_PATH_PORTABLE};
    for (int path : {AR_PATH_SSE2, AR_PATH_AVX2})
        if (arPathSet(path) == 0) paths.push_back(path);
    arPathSet(AR_PATH_AUTO);
    return paths;
}
