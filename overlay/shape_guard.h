// Geometry the engine would draw past its arrays, or would generate without
// end, is not drawn: index fields are checked against the arrays they point
// into (IndexedFaceSet, IndexedLineSet, PointSet, ElevationGrid), and the
// points an Extrusion or ElevationGrid generates are held to a budget.
//
// A shape is checked when it is read (one message naming file and line) and
// again before it is drawn after anything it holds changed (a script or a
// ROUTE may change it; one message the first time it is found wrong then).
// Messages go to arVrmlBrowserErrorStream(). Single-threaded.
#pragma once

// Points an Extrusion (spine x cross-section) or ElevationGrid
// (xDimension x zDimension) may generate.
#define AR_VRML_MAX_GENERATED_POINTS 250000

// Installs the checked shapes into the engine (after it started).
void arVrmlShapeGuardInstall(void);
