// Principal component analysis: Householder tridiagonalisation and implicit QR.
// All outputs are caller-created with exactly the documented sizes.
#pragma once

#include "math/matrix.h"

int arMatColumnMean(const arMat* points, arVec* mean);
int arMatSubtractRow(arMat* points, const arVec* row);
int arMatRowGram(const arMat* a, arMat* out);     // out := a * a^T
int arMatColumnGram(const arMat* a, arMat* out);  // out := a^T * a
// Centred analysis: axes (m x c, strongest first), variance shares (m), mean (c); m = min(r, c).
// Axes whose eigenvalue is below 1e-16 are zero rows with share 0; when all are, every share is 0.
int arMatPrincipalComponents(const arMat* points, arMat* axes, arVec* variances, arVec* mean);
// Uncentred, unscaled analysis.
int arMatPrincipalComponentsUncentred(const arMat* points, arMat* axes, arVec* variances);
int arMatPrincipalAxes(const arMat* data, arMat* axes, arVec* values);
int arMatLiftEigenvectors(const arMat* data, const arMat* eigenvectors, arMat* axes, arVec* values);
int arMatSymmetricEigen(arMat* matrix, arVec* values);
int arMatTridiagonalise(arMat* matrix, arVec* diagonal, arVec* offDiagonal);
double arVecReflector(arVec* v);
