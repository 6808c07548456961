/*
 * Moves values between Coin fields and a Duktape heap, in two steps each way. Going out, push()
 * reduces a field to a raw form of plain numbers, strings, booleans and arrays, and the
 * script-side __wrap makes an object of it. Coming back, read() has __unwrap reduce the script's
 * value to the raw form, then stores it in the field. install() has to succeed on a context before
 * push() or read() is used there. Nodes cross as numbers that the caller's NodeTable hands out and
 * resolves.
 */
#include "overlay/script_types.h"

#include "overlay/world_guard.h"

#include "duktape.h"

#include <Inventor/SbImage.h>
#include <Inventor/fields/SoMFBool.h>
#include <Inventor/fields/SoMFColor.h>
#include <Inventor/fields/SoMFFloat.h>
#include <Inventor/fields/SoMFInt32.h>
#include <Inventor/fields/SoMFNode.h>
#include <Inventor/fields/SoMFRotation.h>
#include <Inventor/fields/SoMFString.h>
#include <Inventor/fields/SoMFTime.h>
#include <Inventor/fields/SoMFVec2f.h>
#include <Inventor/fields/SoMFVec3f.h>
#include <Inventor/fields/SoSFBool.h>
#include <Inventor/fields/SoSFColor.h>
#include <Inventor/fields/SoSFFloat.h>
#include <Inventor/fields/SoSFImage.h>
#include <Inventor/fields/SoSFInt32.h>
#include <Inventor/fields/SoSFNode.h>
#include <Inventor/fields/SoSFRotation.h>
#include <Inventor/fields/SoSFString.h>
#include <Inventor/fields/SoSFTime.h>
#include <Inventor/fields/SoSFVec2f.h>
#include <Inventor/fields/SoSFVec3f.h>
#include <Inventor/nodes/SoNode.h>

#include <cstring>
#include <string>
#include <vector>

namespace scripttypes {

namespace {

// The included text stands between the = and the semicolon, so it has to consist of string
// literals.
const char kPrelude[] =
#include "script_prelude.inc"
    ;

// Field type name as the script knows it ("SFVec3f"); Coin's type names match.
const char* typeName(const SoField& field) { return field.getTypeId().getName().getString(); }

// duk_put_prop_index pops each number as it stores it, so the net effect is one array pushed.
void pushNumbers(duk_context* ctx, const float* v, int n)
{
    duk_idx_t array = duk_push_array(ctx);
    for (int i = 0; i < n; ++i) {
        duk_push_number(ctx, v[i]);
        duk_put_prop_index(ctx, array, duk_uarridx_t(i));
    }
}

// SbRotation holds a quaternion, so the axis comes back at unit length: a turn of 1 radian about 0
// 0 2 reaches the script as about 0 0 1 1.
void pushRotation(duk_context* ctx, const SbRotation& r)
{
    SbVec3f axis;
    float angle = 0.0f;
    r.getValue(axis, angle);
    const float v[4] = {axis[0], axis[1], axis[2], angle};
    pushNumbers(ctx, v, 4);
}

// Null crosses as 0 without entering the table.
void pushNode(duk_context* ctx, SoNode* node, NodeTable& nodes)
{
    duk_push_number(ctx, node ? nodes.idOf(node) : 0.0);
}

// One element of a field, in raw form.
template <class Field>
void pushElement(duk_context* ctx, const Field& f, int i, NodeTable& nodes);
// C++ wants these specialisations declared before the first use that would instantiate them, so
// they stand ahead of pushMulti. Each leaves exactly one value on the stack, which pushMulti
// stores in its array.
template <>
void pushElement(duk_context* ctx, const SoMFBool& f, int i, NodeTable&)
{
    duk_push_boolean(ctx, f[i]);
}
template <>
void pushElement(duk_context* ctx, const SoMFFloat& f, int i, NodeTable&)
{
    duk_push_number(ctx, f[i]);
}
template <>
void pushElement(duk_context* ctx, const SoMFTime& f, int i, NodeTable&)
{
    duk_push_number(ctx, f[i].getValue());
}
template <>
void pushElement(duk_context* ctx, const SoMFInt32& f, int i, NodeTable&)
{
    duk_push_int(ctx, f[i]);
}
template <>
void pushElement(duk_context* ctx, const SoMFString& f, int i, NodeTable&)
{
    duk_push_string(ctx, f[i].getString());
}
template <>
void pushElement(duk_context* ctx, const SoMFVec2f& f, int i, NodeTable&)
{
    pushNumbers(ctx, f[i].getValue(), 2);
}
template <>
void pushElement(duk_context* ctx, const SoMFVec3f& f, int i, NodeTable&)
{
    pushNumbers(ctx, f[i].getValue(), 3);
}
template <>
void pushElement(duk_context* ctx, const SoMFColor& f, int i, NodeTable&)
{
    pushNumbers(ctx, f[i].getValue(), 3);
}
template <>
void pushElement(duk_context* ctx, const SoMFRotation& f, int i, NodeTable&)
{
    pushRotation(ctx, f[i]);
}
template <>
void pushElement(duk_context* ctx, const SoMFNode& f, int i, NodeTable& nodes)
{
    pushNode(ctx, f[i], nodes);
}

// Returns false with the stack unchanged when the field is of another kind, so pushRaw can chain
// the calls until one fits. A field without values gives an empty array.
template <class Field>
bool pushMulti(duk_context* ctx, const SoField& field, NodeTable& nodes)
{
    if (!field.isOfType(Field::getClassTypeId())) return false;
    const Field& f = static_cast<const Field&>(field);
    duk_idx_t array = duk_push_array(ctx);
    for (int i = 0; i < f.getNum(); ++i) {
        pushElement(ctx, f, i, nodes);
        duk_put_prop_index(ctx, array, duk_uarridx_t(i));
    }
    return true;
}

// Leaves exactly one value on the stack for every type, because push() passes it on as the second
// of two call arguments. A type that matches no branch gives undefined.
void pushRaw(duk_context* ctx, const SoField& field, NodeTable& nodes)
{
    const SoType t = field.getTypeId();
    if (t == SoSFBool::getClassTypeId())
        duk_push_boolean(ctx, static_cast<const SoSFBool&>(field).getValue());
    else if (t == SoSFFloat::getClassTypeId())
        duk_push_number(ctx, static_cast<const SoSFFloat&>(field).getValue());
    else if (t == SoSFTime::getClassTypeId())
        duk_push_number(ctx, static_cast<const SoSFTime&>(field).getValue().getValue());
    else if (t == SoSFInt32::getClassTypeId())
        duk_push_int(ctx, static_cast<const SoSFInt32&>(field).getValue());
    else if (t == SoSFString::getClassTypeId())
        duk_push_string(ctx, static_cast<const SoSFString&>(field).getValue().getString());
    else if (t == SoSFVec2f::getClassTypeId())
        pushNumbers(ctx, static_cast<const SoSFVec2f&>(field).getValue().getValue(), 2);
    else if (t == SoSFVec3f::getClassTypeId())
        pushNumbers(ctx, static_cast<const SoSFVec3f&>(field).getValue().getValue(), 3);
    else if (t == SoSFColor::getClassTypeId())
        pushNumbers(ctx, static_cast<const SoSFColor&>(field).getValue().getValue(), 3);
    else if (t == SoSFRotation::getClassTypeId())
        pushRotation(ctx, static_cast<const SoSFRotation&>(field).getValue());
    else if (t == SoSFNode::getClassTypeId())
        pushNode(ctx, static_cast<const SoSFNode&>(field).getValue(), nodes);
    else if (t == SoSFImage::getClassTypeId()) {
        SbVec2s size;
        int components = 0;
        const unsigned char* bytes =
            static_cast<const SoSFImage&>(field).getValue(size, components);
        // Width, height and component count come first, then one number per pixel: a 2x1 image
        // gives 3 + 2 = 5 elements. Without bytes the array ends after the header.
        duk_idx_t array = duk_push_array(ctx);
        const int header[3] = {size[0], size[1], components};
        duk_uarridx_t k = 0;
        for (int v : header) {
            duk_push_int(ctx, v);
            duk_put_prop_index(ctx, array, k++);
        }
        for (int p = 0; bytes != nullptr && p < size[0] * size[1]; ++p) {
            unsigned pixel = 0;
            // The first component ends up in the highest byte used: 0x12, 0x34, 0x56 become
            // 0x123456.
            for (int c = 0; c < components; ++c) pixel = (pixel << 8) | bytes[p * components + c];
            // Unsigned, because four components fill 32 bits and 0xff000000 would come out
            // negative as an int.
            duk_push_uint(ctx, pixel);
            duk_put_prop_index(ctx, array, k++);
        }
    } else if (!pushMulti<SoMFFloat>(ctx, field, nodes) &&
               !pushMulti<SoMFInt32>(ctx, field, nodes) &&
               !pushMulti<SoMFTime>(ctx, field, nodes) &&
               !pushMulti<SoMFString>(ctx, field, nodes) &&
               !pushMulti<SoMFVec2f>(ctx, field, nodes) &&
               !pushMulti<SoMFVec3f>(ctx, field, nodes) &&
               !pushMulti<SoMFColor>(ctx, field, nodes) &&
               !pushMulti<SoMFRotation>(ctx, field, nodes) &&
               !pushMulti<SoMFNode>(ctx, field, nodes) && !pushMulti<SoMFBool>(ctx, field, nodes)) {
        duk_push_undefined(ctx);
    }
}

// Raw value at index to C++.
void numbers(duk_context* ctx, duk_idx_t index, float* v, int n)
{
    // A negative index works here: Duktape resolves it before pushing the element, and the pop
    // restores the stack before the next round.
    for (int i = 0; i < n; ++i) {
        duk_get_prop_index(ctx, index, duk_uarridx_t(i));
        v[i] = float(duk_to_number(ctx, -1));
        duk_pop(ctx);
    }
}

SbRotation rotation(duk_context* ctx, duk_idx_t index)
{
    float v[4];
    numbers(ctx, index, v, 4);
    SbVec3f axis(v[0], v[1], v[2]);
    // An axis of length zero has no direction to normalise, so the z axis stands in: 0 0 0 1.5
    // becomes a turn of 1.5 about 0 0 1.
    if (axis.length() == 0.0f) axis.setValue(0, 0, 1);
    return SbRotation(axis, v[3]);
}

// The reverse of pushElement: converts the raw value at stack index at and stores it as element i.
// The stack depth has to stay as it was, since readMulti pops exactly one value afterwards.
template <class Field>
void readElement(duk_context* ctx, duk_idx_t at, Field& f, int i, NodeTable& nodes);
template <>
void readElement(duk_context* ctx, duk_idx_t at, SoMFBool& f, int i, NodeTable&)
{
    f.set1Value(i, duk_to_boolean(ctx, at));
}
template <>
void readElement(duk_context* ctx, duk_idx_t at, SoMFFloat& f, int i, NodeTable&)
{
    f.set1Value(i, float(duk_to_number(ctx, at)));
}
template <>
void readElement(duk_context* ctx, duk_idx_t at, SoMFTime& f, int i, NodeTable&)
{
    f.set1Value(i, SbTime(duk_to_number(ctx, at)));
}
template <>
void readElement(duk_context* ctx, duk_idx_t at, SoMFInt32& f, int i, NodeTable&)
{
    f.set1Value(i, duk_to_int32(ctx, at));
}
template <>
void readElement(duk_context* ctx, duk_idx_t at, SoMFString& f, int i, NodeTable&)
{
    // The safe variant turns an error thrown during the conversion into text instead of passing it
    // on.
    f.set1Value(i, duk_safe_to_string(ctx, at));
}
template <>
void readElement(duk_context* ctx, duk_idx_t at, SoMFVec2f& f, int i, NodeTable&)
{
    float v[2];
    numbers(ctx, at, v, 2);
    f.set1Value(i, SbVec2f(v[0], v[1]));
}
template <>
void readElement(duk_context* ctx, duk_idx_t at, SoMFVec3f& f, int i, NodeTable&)
{
    float v[3];
    numbers(ctx, at, v, 3);
    f.set1Value(i, SbVec3f(v[0], v[1], v[2]));
}
template <>
void readElement(duk_context* ctx, duk_idx_t at, SoMFColor& f, int i, NodeTable&)
{
    float v[3];
    numbers(ctx, at, v, 3);
    f.set1Value(i, SbColor(v[0], v[1], v[2]));
}
template <>
void readElement(duk_context* ctx, duk_idx_t at, SoMFRotation& f, int i, NodeTable&)
{
    f.set1Value(i, rotation(ctx, at));
}
template <>
void readElement(duk_context* ctx, duk_idx_t at, SoMFNode& f, int i, NodeTable& nodes)
{
    // A number the table does not know gives null, which is stored so that later elements keep
    // their places.
    f.set1Value(i, nodes.nodeOf(duk_to_number(ctx, at)));
}

// Returns false with field and stack untouched when the field is of another kind. Otherwise the
// array replaces the whole contents, length included.
template <class Field>
bool readMulti(duk_context* ctx, duk_idx_t index, SoField& field, NodeTable& nodes)
{
    if (!field.isOfType(Field::getClassTypeId())) return false;
    Field& f = static_cast<Field&>(field);
    const int n = int(duk_get_length(ctx, index));
    // One notification for the whole value.
    const SbBool notify = f.enableNotify(FALSE);
    f.setNum(n);
    for (int i = 0; i < n; ++i) {
        duk_get_prop_index(ctx, index, duk_uarridx_t(i));
        readElement(ctx, -1, f, i, nodes);
        duk_pop(ctx);
    }
    // The earlier setting is restored rather than forced on, so a caller that had notification off
    // keeps it off. touch() has to follow, or its notification would be suppressed too.
    f.enableNotify(notify);
    f.touch();
    return true;
}

bool readRaw(duk_context* ctx, duk_idx_t index, SoField& field, NodeTable& nodes)
{
    const SoType t = field.getTypeId();
    float v[3];
    if (t == SoSFBool::getClassTypeId())
        static_cast<SoSFBool&>(field).setValue(duk_to_boolean(ctx, index));
    else if (t == SoSFFloat::getClassTypeId())
        static_cast<SoSFFloat&>(field).setValue(float(duk_to_number(ctx, index)));
    else if (t == SoSFTime::getClassTypeId())
        static_cast<SoSFTime&>(field).setValue(SbTime(duk_to_number(ctx, index)));
    else if (t == SoSFInt32::getClassTypeId())
        static_cast<SoSFInt32&>(field).setValue(duk_to_int32(ctx, index));
    else if (t == SoSFString::getClassTypeId())
        static_cast<SoSFString&>(field).setValue(duk_safe_to_string(ctx, index));
    else if (t == SoSFVec2f::getClassTypeId()) {
        numbers(ctx, index, v, 2);
        static_cast<SoSFVec2f&>(field).setValue(v[0], v[1]);
    } else if (t == SoSFVec3f::getClassTypeId()) {
        numbers(ctx, index, v, 3);
        static_cast<SoSFVec3f&>(field).setValue(v[0], v[1], v[2]);
    } else if (t == SoSFColor::getClassTypeId()) {
        numbers(ctx, index, v, 3);
        static_cast<SoSFColor&>(field).setValue(v[0], v[1], v[2]);
    } else if (t == SoSFRotation::getClassTypeId()) {
        static_cast<SoSFRotation&>(field).setValue(rotation(ctx, index));
    } else if (t == SoSFNode::getClassTypeId()) {
        static_cast<SoSFNode&>(field).setValue(nodes.nodeOf(duk_to_number(ctx, index)));
    } else if (t == SoSFImage::getClassTypeId()) {
        const int n = int(duk_get_length(ctx, index));
        // Entries the array lacks stay 0, and a component count of 0 is refused below.
        int header[3] = {0, 0, 0};
        for (int i = 0; i < 3 && i < n; ++i) {
            duk_get_prop_index(ctx, index, duk_uarridx_t(i));
            header[i] = duk_to_int32(ctx, -1);
            duk_pop(ctx);
        }
        const int w = header[0], h = header[1], c = header[2];
        // These limits hold before memory is taken: at most 4096 * 4096 = 16777216 pixels, so w *
        // h fits an int and both sides fit the short casts below. n - 3 is the number of pixels
        // supplied: a 2x2 image needs n to be at least 7, and extra entries are ignored.
        if (w < 0 || h < 0 || c < 1 || c > 4 || w > 4096 || h > 4096 || n - 3 < w * h) return false;
        std::vector<unsigned char> bytes(size_t(w) * h * c);
        for (int p = 0; p < w * h; ++p) {
            duk_get_prop_index(ctx, index, duk_uarridx_t(3 + p));
            const uint32_t pixel = duk_to_uint32(ctx, -1);
            duk_pop(ctx);
            // Undoes the packing in pushRaw: with c = 3 the shifts are 16, 8 and 0, so 0x123456
            // gives 0x12, 0x34, 0x56.
            for (int k = 0; k < c; ++k)
                bytes[size_t(p) * c + k] = (pixel >> (8 * (c - 1 - k))) & 0xff;
        }
        static_cast<SoSFImage&>(field).setValue(SbVec2s(short(w), short(h)), c, bytes.data());
    } else if (!readMulti<SoMFFloat>(ctx, index, field, nodes) &&
               !readMulti<SoMFInt32>(ctx, index, field, nodes) &&
               !readMulti<SoMFTime>(ctx, index, field, nodes) &&
               !readMulti<SoMFString>(ctx, index, field, nodes) &&
               !readMulti<SoMFVec2f>(ctx, index, field, nodes) &&
               !readMulti<SoMFVec3f>(ctx, index, field, nodes) &&
               !readMulti<SoMFColor>(ctx, index, field, nodes) &&
               !readMulti<SoMFRotation>(ctx, index, field, nodes) &&
               !readMulti<SoMFNode>(ctx, index, field, nodes) &&
               !readMulti<SoMFBool>(ctx, index, field, nodes)) {
        return false;
    }
    return true;
}

}  // namespace

bool growArrays = false;

// Leaves the stack as it found it on success, and one error value on top on failure.
bool install(duk_context* ctx)
{
    // Compiled once; every later context loads the bytecode.
    static std::vector<unsigned char> bytecode;
    // A failed compilation leaves bytecode empty, so the next call compiles again.
    if (bytecode.empty()) {
        if (duk_pcompile_string(ctx, 0, kPrelude) != 0) return false;
        // duk_dump_function replaces the function on top with a buffer, so a duplicate is dumped
        // and the original stays for the call below.
        duk_dup_top(ctx);
        duk_dump_function(ctx);
        duk_size_t size = 0;
        const unsigned char* bytes =
            static_cast<const unsigned char*>(duk_get_buffer(ctx, -1, &size));
        bytecode.assign(bytes, bytes + size);
        duk_pop(ctx);
    } else {
        // duk_load_function turns the buffer into a function, so both branches reach the call with
        // the prelude's function on top.
        std::memcpy(duk_push_fixed_buffer(ctx, bytecode.size()), bytecode.data(), bytecode.size());
        duk_load_function(ctx);
    }
    if (duk_pcall(ctx, 0) != 0) return false;
    duk_pop(ctx);
    return true;
}

void push(duk_context* ctx, const SoField& field, NodeTable& nodes)
{
    duk_get_global_string(ctx, "__wrap");
    duk_push_string(ctx, typeName(field));
    pushRaw(ctx, field, nodes);
    // On a throw the error is swapped for undefined, so the caller finds one value pushed either
    // way.
    if (duk_pcall(ctx, 2) != 0) {
        duk_pop(ctx);
        duk_push_undefined(ctx);
    }
}

bool read(duk_context* ctx, int index, SoField& field, NodeTable& nodes, bool* looped)
{
    // The pushes below would shift a negative index: by the time of duk_dup, -1 would name the
    // type string.
    index = duk_normalize_index(ctx, index);
    duk_get_global_string(ctx, "__unwrap");
    duk_push_string(ctx, typeName(field));
    duk_dup(ctx, index);
    if (duk_pcall(ctx, 2) != 0) {
        duk_pop(ctx);
        return false;
    }
    bool ok = false;
    if (field.isOfType(SoSFNode::getClassTypeId()) || field.isOfType(SoMFNode::getClassTypeId())) {
        // Nodes are checked for loops before the field takes them.
        SoField* value = static_cast<SoField*>(field.getTypeId().createInstance());
        value->setContainer(nullptr);
        // The scratch field takes the value first, so a refusal leaves the real field as it was.
        ok = readRaw(ctx, -1, *value, nodes);
        if (ok && arVrmlGuardLoopingNode(field, *value) != nullptr) {
            ok = false;
            // Set on a loop and otherwise left alone, so the caller has to initialise it.
            if (looped != nullptr) *looped = true;
        }
        if (ok) field.copyFrom(*value);
        delete value;
    } else {
        ok = readRaw(ctx, -1, field, nodes);
    }
    duk_pop(ctx);
    return ok;
}

}  // namespace scripttypes
