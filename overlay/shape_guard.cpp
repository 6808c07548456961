/*
 * Puts a check in front of Coin's VRML shapes, so that one whose arrays do not fit each other, or
 * that would generate too many points, is skipped. The refusal functions inspect a node and return
 * the reason against it, or an empty string. ShapeCheck keeps that verdict until the node's id
 * changes and prints a reason once. The macro derives classes from the Coin shapes that ask their
 * ShapeCheck before passing an action on. arVrmlShapeGuardInstall() makes Coin create these
 * classes instead of its own, so it has to run after Coin's initialisation and before worlds are
 * read.
 */
#include "overlay/shape_guard.h"

#include "overlay/vrml_browser.h"
#include "overlay/world_guard.h"

#include <Inventor/SbString.h>
#include <Inventor/SoInput.h>
#include <Inventor/VRMLnodes/SoVRMLColor.h>
#include <Inventor/VRMLnodes/SoVRMLCoordinate.h>
#include <Inventor/VRMLnodes/SoVRMLElevationGrid.h>
#include <Inventor/VRMLnodes/SoVRMLExtrusion.h>
#include <Inventor/VRMLnodes/SoVRMLIndexedFaceSet.h>
#include <Inventor/VRMLnodes/SoVRMLIndexedLineSet.h>
#include <Inventor/VRMLnodes/SoVRMLNormal.h>
#include <Inventor/VRMLnodes/SoVRMLPointSet.h>
#include <Inventor/VRMLnodes/SoVRMLTextureCoordinate.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/fields/SoMFInt32.h>
#include <Inventor/fields/SoSFNode.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Kept apart from -1 and 0: a missing node is often allowed, a node of the wrong kind is refused,
// and 0 is a proper node with an empty array.
constexpr long kNoNode = -2;

// Size of the array a property node holds, -1 when the field holds a node of
// another kind (its count is then unknown), kNoNode for an empty field.
template <class Node, class Field>
long arrayOf(const SoSFNode& field, Field Node::*array)
{
    SoNode* node = field.getValue();
    if (node == nullptr) return kNoNode;
    // An SFNode field accepts a node of any type, so the type is tested before the cast.
    if (!node->isOfType(Node::getClassTypeId())) return -1;
    return (static_cast<Node*>(node)->*array).getNum();
}

// Counts runs of entries that are not negative. Doubled separators add nothing and the last run
// needs none: 0 1 2 -1 3 4 5 gives one in the loop and one at the return, while 0 1 2 -1 -1 gives
// 1.
long faceCount(const SoMFInt32& index)
{
    long faces = 0;
    bool open = false;
    for (int i = 0; i < index.getNum(); ++i) {
        if (index[i] < 0) {
            if (open) ++faces;
            open = false;
        } else {
            open = true;
        }
    }
    return faces + (open ? 1 : 0);
}

// First entry of index outside 0..size-1 (separators -1 allowed when
// separators), as text, or "".
std::string badEntry(const SoMFInt32& index, long size, bool separators)
{
    for (int i = 0; i < index.getNum(); ++i) {
        const long v = index[i];
        // Only -1 separates; other negative values are reported. With size 4, the list 0 3 -1 4
        // gives "4" and 0 -2 gives "-2".
        if (separators && v == -1) continue;
        if (v < 0 || v >= size) return std::to_string(v);
    }
    return "";
}

// Refuses -1 alone; kNoNode and real sizes both give "", so callers handle kNoNode themselves.
std::string kindRefusal(const char* field, long size)
{
    return size == -1 ? std::string("its ") + field + " field holds a node of another kind" : "";
}

// A property (color, normal, texCoord) of an indexed shape, with its own index
// or the coordinates' index; per face or per vertex.
std::string propertyRefusal(const char* name, const char* plural, long size, const SoMFInt32& own,
                            const SoMFInt32& coordIndex, bool perVertex, long faces)
{
    if (size == kNoNode) return "";  // the index is not used
    std::string why = kindRefusal(name, size);
    if (!why.empty()) return why;
    const std::string field = std::string(name) + "Index";
    // One value per face. Without an index of its own, face i takes value i, so 3 faces need at
    // least 3 values. With one, entry i selects the value for face i, so there must be an entry
    // for each face.
    if (!perVertex) {
        if (own.getNum() == 0)
            return size < faces ? "it has " + std::to_string(faces) + " faces and " +
                                      std::to_string(size) + " " + plural
                                : "";
        if (own.getNum() < faces)
            return field + " has fewer entries than the " + std::to_string(faces) + " faces";
        const std::string bad = badEntry(own, size, true);
        return bad.empty()
                   ? ""
                   : field + " " + bad + " is past its " + std::to_string(size) + " " + plural;
    }
    // One value per corner. Without an index of its own the property is selected by coordIndex,
    // which may fit the points and still not the property: an entry 7 is fine for 8 points but
    // refused for 6 colors.
    if (own.getNum() == 0) {
        const std::string bad = badEntry(coordIndex, size, true);
        return bad.empty()
                   ? ""
                   : "coordIndex " + bad + " is past its " + std::to_string(size) + " " + plural;
    }
    // The two indices run in parallel, separators included, so a shorter one would be read past
    // its end. A longer one is accepted.
    if (own.getNum() < coordIndex.getNum()) return field + " is shorter than coordIndex";
    const std::string bad = badEntry(own, size, true);
    return bad.empty() ? ""
                       : field + " " + bad + " is past its " + std::to_string(size) + " " + plural;
}

std::string coordRefusal(const SoSFNode& coord, const SoMFInt32& coordIndex, long* points)
{
    *points = arrayOf(coord, &SoVRMLCoordinate::point);
    if (*points == -1) return kindRefusal("coord", *points);
    // No coord node counts as no points: an empty coordIndex still passes, but its first real
    // entry is refused.
    if (*points == kNoNode) *points = 0;
    const std::string bad = badEntry(coordIndex, *points, true);
    return bad.empty()
               ? ""
               : "coordIndex " + bad + " is past its " + std::to_string(*points) + " points";
}

std::string faceSetRefusal(SoNode* node)
{
    SoVRMLIndexedFaceSet* s = static_cast<SoVRMLIndexedFaceSet*>(node);
    long points = 0;
    std::string why = coordRefusal(s->coord, s->coordIndex, &points);
    // faceCount takes any negative entry as a separator. The count is used only once coordRefusal
    // has passed, and by then -1 is the only negative left.
    const long faces = faceCount(s->coordIndex);
    if (why.empty())
        why = propertyRefusal("color", "colors", arrayOf(s->color, &SoVRMLColor::color),
                              s->colorIndex, s->coordIndex, s->colorPerVertex.getValue(), faces);
    if (why.empty())
        why = propertyRefusal("normal", "normals", arrayOf(s->normal, &SoVRMLNormal::vector),
                              s->normalIndex, s->coordIndex, s->normalPerVertex.getValue(), faces);
    // Texture coordinates are checked per corner in every case, hence the fixed true; the face
    // count then plays no part.
    if (why.empty())
        why = propertyRefusal("texCoord", "texture coordinates",
                              arrayOf(s->texCoord, &SoVRMLTextureCoordinate::point),
                              s->texCoordIndex, s->coordIndex, true, faces);
    return why;
}

// The runs counted by faceCount are polylines here: with colorPerVertex off, each takes one color.
std::string lineSetRefusal(SoNode* node)
{
    SoVRMLIndexedLineSet* s = static_cast<SoVRMLIndexedLineSet*>(node);
    long points = 0;
    std::string why = coordRefusal(s->coord, s->coordIndex, &points);
    if (why.empty())
        why = propertyRefusal("color", "colors", arrayOf(s->color, &SoVRMLColor::color),
                              s->colorIndex, s->coordIndex, s->colorPerVertex.getValue(),
                              faceCount(s->coordIndex));
    return why;
}

std::string pointSetRefusal(SoNode* node)
{
    SoVRMLPointSet* s = static_cast<SoVRMLPointSet*>(node);
    const long points = arrayOf(s->coord, &SoVRMLCoordinate::point);
    const long colors = arrayOf(s->color, &SoVRMLColor::color);
    std::string why = kindRefusal("coord", points);
    if (why.empty()) why = kindRefusal("color", colors);
    // Point i takes color i, so 5 points with 3 colors are refused and 3 points with 5 colors
    // pass. The test for colors >= 0 keeps kNoNode, which is -2, from counting as too few.
    if (why.empty() && colors >= 0 && colors < points)
        why = "it has " + std::to_string(points) + " points and " + std::to_string(colors) +
              " colors";
    return why;
}

// A count equal to the limit passes.
std::string generatedRefusal(long long points)
{
    if (points <= AR_VRML_MAX_GENERATED_POINTS) return "";
    return "it would generate " + std::to_string(points) + " points, the limit is " +
           std::to_string(AR_VRML_MAX_GENERATED_POINTS);
}

std::string extrusionRefusal(SoNode* node)
{
    SoVRMLExtrusion* s = static_cast<SoVRMLExtrusion*>(node);
    // The cast widens the first factor before the multiplication: 50000 spine points times 50000
    // cross-section points is 2500000000, more than a 32-bit int holds.
    return generatedRefusal(static_cast<long long>(s->spine.getNum()) * s->crossSection.getNum());
}

std::string elevationGridRefusal(SoNode* node)
{
    SoVRMLElevationGrid* s = static_cast<SoVRMLElevationGrid*>(node);
    const long long x = s->xDimension.getValue(), z = s->zDimension.getValue();
    if (x <= 0 || z <= 0) return "";  // draws nothing
    const long long vertices = x * z;
    // The limit is tested ahead of the arrays, so an oversized grid is refused for its size even
    // when its heights are complete.
    std::string why = generatedRefusal(vertices);
    if (!why.empty()) return why;
    if (s->height.getNum() < vertices)
        return "it has " + std::to_string(s->height.getNum()) + " heights for " +
               std::to_string(x) + "x" + std::to_string(z) + " points";
    // A 3x4 grid has 12 points and 2 * 3 = 6 faces. A grid one point wide has 0 faces, so any
    // number of per-face values is enough.
    const long long faces = (x - 1) * (z - 1);
    // A grid has no indices, so a property only needs enough values for its points or faces; a
    // surplus is accepted.
    auto enough = [&](const char* name, const char* plural, long size,
                      bool perVertex) -> std::string {
        if (size == kNoNode) return "";
        if (size < 0) return kindRefusal(name, size);
        const long long needed = perVertex ? vertices : faces;
        return size < needed ? "it has " + std::to_string(size) + " " + plural + " for " +
                                   std::to_string(needed) + (perVertex ? " points" : " faces")
                             : "";
    };
    why = enough("color", "colors", arrayOf(s->color, &SoVRMLColor::color),
                 s->colorPerVertex.getValue());
    if (why.empty())
        why = enough("normal", "normals", arrayOf(s->normal, &SoVRMLNormal::vector),
                     s->normalPerVertex.getValue());
    if (why.empty())
        why = enough("texCoord", "texture coordinates",
                     arrayOf(s->texCoord, &SoVRMLTextureCoordinate::point), true);
    return why;
}

// Whether a checked shape may be drawn; says why not the first time.
struct ShapeCheck {
    std::string file;  // where it was read ("" for one a script or PROTO made)
    int line = 0;
    // Cleared by readInstance to force a check even if the id is unchanged.
    bool checked = false;
    SbUniqueId checkedAs = 0;  // the node's id when checked: any change below it gives a new one
    bool usable = true;
    // Not reset by a later check, so a shape that becomes unusable a second time is skipped
    // without another message.
    bool reported = false;

    // Runs refusal only when the id differs from the one last checked, so repeated traversals cost
    // a comparison instead of a walk through the index arrays. A refused node is not lost for
    // good: a change gives it a new id, and the next action checks it afresh.
    bool ok(SoNode* node, const char* type, std::string (*refusal)(SoNode*))
    {
        if (checked && checkedAs == node->getNodeId()) return usable;
        checked = true;
        checkedAs = node->getNodeId();
        const std::string why = refusal(node);
        usable = why.empty();
        if (!usable && !reported) {
            reported = true;
            FILE* err = arVrmlBrowserErrorStream();
            std::string what = type;
            if (node->getName().getLength() > 0)
                what += std::string(" \"") + node->getName().getString() + "\"";
            if (!file.empty())
                std::fprintf(err, "The world \"%s\", line %d: %s is not drawn: %s.\n", file.c_str(),
                             line, what.c_str(), why.c_str());
            else
                std::fprintf(err, "The world's %s is not drawn: %s.\n", what.c_str(), why.c_str());
            std::fflush(err);
        }
        return usable;
    }
};

}  // namespace

// The engine's shape, drawn (and bounded, picked, counted) only while it passes
// its check; any change below it checks again.
#define QUORVIX_CHECKED_SHAPE(name, base, type, refusal)                                         \
    class name : public base {                                                                   \
        SO_NODE_HEADER(name);                                                                    \
                                                                                                 \
    public:                                                                                      \
        static void initClass() { SO_NODE_INIT_CLASS(name, base, #base); }                       \
        name() { SO_NODE_CONSTRUCTOR(name); }                                                    \
        void GLRender(SoGLRenderAction* action) override                                         \
        {                                                                                        \
            if (usable()) base::GLRender(action);                                                \
        }                                                                                        \
        void getBoundingBox(SoGetBoundingBoxAction* action) override                             \
        {                                                                                        \
            if (usable()) base::getBoundingBox(action);                                          \
        }                                                                                        \
        void rayPick(SoRayPickAction* action) override                                           \
        {                                                                                        \
            if (usable()) base::rayPick(action);                                                 \
        }                                                                                        \
        void callback(SoCallbackAction* action) override                                         \
        {                                                                                        \
            if (usable()) base::callback(action);                                                \
        }                                                                                        \
        void getPrimitiveCount(SoGetPrimitiveCountAction* action) override                       \
        {                                                                                        \
            if (usable()) base::getPrimitiveCount(action);                                       \
        }                                                                                        \
        /* A PROTO instance's copy says where its original stands. */                            \
        void copyContents(const SoFieldContainer* from, SbBool copyConnections) override         \
        {                                                                                        \
            base::copyContents(from, copyConnections);                                           \
            if (from->isOfType(getClassTypeId())) {                                              \
                check_.file = static_cast<const name*>(from)->check_.file;                       \
                check_.line = static_cast<const name*>(from)->check_.line;                       \
            }                                                                                    \
        }                                                                                        \
                                                                                                 \
    protected:                                                                                   \
        ~name() override {}                                                                      \
        SbBool readInstance(SoInput* in, unsigned short flags) override                          \
        {                                                                                        \
            const char* file = in->getCurFileName();                                             \
            check_.file = file != nullptr ? file : "";                                           \
            check_.line = arVrmlInputLine(in);                                                   \
            const SbBool ok = base::readInstance(in, flags);                                     \
            /* In a PROTO's body its fields wait for the instance's (IS): checked when drawn. */ \
            if (ok && in->getCurrentProto() == nullptr) {                                        \
                check_.checked = false;                                                          \
                usable();                                                                        \
            }                                                                                    \
            return ok;                                                                           \
        }                                                                                        \
                                                                                                 \
    private:                                                                                     \
        bool usable() { return check_.ok(this, type, refusal); }                                 \
        ShapeCheck check_;                                                                       \
    };                                                                                           \
    SO_NODE_SOURCE(name);                                                                        \
    static void* create##name() { return new name; }

// The refusal has to match the base class, because it casts the node to that base without a test.
// File and line are noted before the base's readInstance runs, since the input then moves past the
// node. Outside a PROTO body the node is checked as soon as it is read, so a message can appear
// before anything is drawn. A copy takes over file and line but not the verdict, so it is checked
// and reported on its own.
QUORVIX_CHECKED_SHAPE(QuorvixIndexedFaceSet, SoVRMLIndexedFaceSet, "IndexedFaceSet", faceSetRefusal)
QUORVIX_CHECKED_SHAPE(QuorvixIndexedLineSet, SoVRMLIndexedLineSet, "IndexedLineSet", lineSetRefusal)
QUORVIX_CHECKED_SHAPE(QuorvixPointSet, SoVRMLPointSet, "PointSet", pointSetRefusal)
QUORVIX_CHECKED_SHAPE(QuorvixExtrusion, SoVRMLExtrusion, "Extrusion", extrusionRefusal)
QUORVIX_CHECKED_SHAPE(QuorvixElevationGrid, SoVRMLElevationGrid, "ElevationGrid",
                      elevationGridRefusal)

void arVrmlShapeGuardInstall(void)
{
    // Each class is registered under its Coin base, which must already be initialised, and before
    // its first instance, whose constructor needs the registered type.
    QuorvixIndexedFaceSet::initClass();
    QuorvixIndexedLineSet::initClass();
    QuorvixPointSet::initClass();
    QuorvixExtrusion::initClass();
    QuorvixElevationGrid::initClass();
    // From here on Coin calls the given function when it creates a node by this type, so a file's
    // IndexedFaceSet becomes the checked class. Nodes made earlier, or with plain new on the Coin
    // class, stay unchecked. isOfType() with the Coin type still holds for the new nodes, but a
    // comparison for the exact type does not.
    SoType::overrideType(SoVRMLIndexedFaceSet::getClassTypeId(), createQuorvixIndexedFaceSet);
    SoType::overrideType(SoVRMLIndexedLineSet::getClassTypeId(), createQuorvixIndexedLineSet);
    SoType::overrideType(SoVRMLPointSet::getClassTypeId(), createQuorvixPointSet);
    SoType::overrideType(SoVRMLExtrusion::getClassTypeId(), createQuorvixExtrusion);
    SoType::overrideType(SoVRMLElevationGrid::getClassTypeId(), createQuorvixElevationGrid);
}
