// The vector paths this processor and build offer, the portable one first,
// for tests that compare every path with the plain code.
#pragma once

#include <vector>

#include "detect/label.h"

inline std::vector<int> availableLabelPaths() {
    std::vector<int> paths = {AR_LABEL_PATH_PORTABLE};
    for (int path : {AR_LABEL_PATH_SSE2, AR_LABEL_PATH_AVX2})
        if (arLabelSetPath(path) == 0) paths.push_back(path);
    arLabelSetPath(AR_LABEL_PATH_AUTO);
    return paths;
}
