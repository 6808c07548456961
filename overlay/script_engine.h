// ECMAScript for the Script nodes of the overlay's worlds, on Duktape.
// Single-threaded, like Coin. Private to the overlay.
#pragma once

#include <cstdio>

class SoNode;
struct arVrmlScriptWorld;

// Hooks the engine into Coin; call once, after SoDB::init().
void arVrmlScriptsInit(void);

// Starts the scripts of a world just read from path: their initialize() runs
// now. Messages of the world's scripts go to out, faults to err. The caller
// detaches the world before it releases the world's nodes.
arVrmlScriptWorld* arVrmlScriptsAttach(SoNode* world, const char* path, FILE* out, FILE* err);

// Runs the scripts' shutdown() and stops them. Null is accepted.
void arVrmlScriptsDetach(arVrmlScriptWorld* world);
