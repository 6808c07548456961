// The printable calibration chessboard.
#pragma once

#include <string>

// Writes a PDF chessboard with cornersX x cornersY inner corners and squares of
// squareMm, centred on an A4 page (landscape when that fits better, a larger
// page when A4 is too small). Returns 0, or -1 with a reason in *why.
int arTargetSheetPdf(const char* path, int cornersX, int cornersY, double squareMm,
                     std::string* why);
