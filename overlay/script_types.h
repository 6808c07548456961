// The VRML97 field types as ECMAScript objects, and the passage of field values
// between Coin fields and a script's heap. Private to the overlay's script engine.
#pragma once

struct duk_hthread;
class SoField;
class SoNode;

namespace scripttypes {

// Looks up the number a context gives a node (registering it), and the node of
// a number (null when unknown). Provided by the engine for the context at hand.
struct NodeTable {
    virtual ~NodeTable() = default;
    virtual double idOf(SoNode* node) = 0;
    virtual SoNode* nodeOf(double id) = 0;
};

// Whether the MF types of contexts made from now on grow past their end with
// default elements, as the common browsers' do (off: plain arrays).
extern bool growArrays;

// Defines SFVec2f, SFVec3f, SFRotation, SFColor, SFImage, SFNode, the MF types
// and the helpers below in the context's global object. Returns false (with the
// error on the stack) when the definitions fail to run.
bool install(duk_hthread* ctx);

// Pushes the field's value as the script sees it (an object of its type).
void push(duk_hthread* ctx, const SoField& field, NodeTable& nodes);

// Sets the field from the script value at index; false (field untouched) when
// the value does not convert, or when its nodes would make a node hold itself
// (then *looped is set, when given).
bool read(duk_hthread* ctx, int index, SoField& field, NodeTable& nodes, bool* looped = nullptr);

}  // namespace scripttypes
