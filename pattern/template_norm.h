// Blurred templates as the matched score compares them: mean removed, unit norm.
#pragma once

#include <cmath>

// v minus mean, then scaled to unit length (left centred when it is flat).
inline void centreToUnit(float* v, int size, double mean)
{
    double squares = 0.0;
    for (int e = 0; e < size; e++) {
        v[e] = static_cast<float>(v[e] - mean);
        squares += static_cast<double>(v[e]) * v[e];
    }
    const double norm = squares > 0.0 ? std::sqrt(squares) : 1.0;
    for (int e = 0; e < size; e++) v[e] = static_cast<float>(v[e] / norm);
}
