// glTF 2.0 (.gltf, .glb), OBJ, STL and PLY models read with assimp and turned
// into a Coin scene graph that an overlay slot draws like a world: meshes with
// normals, base colours, textures (embedded or beside the file), transparency,
// and the file's first node animation (skinned meshes following their joints),
// looping on the overlay's clock.
// Needs Coin started (a browser exists). Single-threaded.
#pragma once

#include <cstdio>

class SoSeparator;

// Whether path names a model rather than a VRML world, by its extension.
bool arModelIsModelPath(const char* path);

// The model at path as a referenced graph, in the file's own units and axes
// (glTF: metres, y up), with a light of its own. On failure null, after one
// message on err naming the file and the reason.
SoSeparator* arModelRead(const char* path, FILE* err);
