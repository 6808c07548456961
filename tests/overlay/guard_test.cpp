// Worlds that would otherwise exhaust the stack or the memory while they are
// read: each is refused with one message, and the process goes on.
#include "overlay_test_support.h"
#include "overlay/vrml.h"
#include "overlay/world_guard.h"
#include "tests/tools/damaged_inputs.h"

#include <Inventor/SbName.h>
#include <Inventor/VRMLnodes/SoVRMLGroup.h>
#include <Inventor/fields/SoMFNode.h>
#include <Inventor/fields/SoSFNode.h>
#include <Inventor/nodes/SoNode.h>
#include <Inventor/fields/SoSFVec3f.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include <zlib.h>

#include <cstdint>
#include <sys/stat.h>
#include <zlib.h>
#include <memory>
#include <string>
#include <vector>

using namespace overlay_test;

// A read the engine gives up on (a refused EXTERNPROTO) leaves some of the
// engine's own objects behind; that memory is the engine's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libCoin\n"; }

namespace {

const char* const kHeader = "#VRML V2.0 utf8\n";

std::string nestedGroups(int count, const char* innermost = "Shape { geometry Box {} }")
{
    std::string text = kHeader;
    for (int i = 0; i < count; ++i) text += "Group { children [\n";
    text += std::string(innermost) + "\n";
    for (int i = 0; i < count; ++i) text += "] }\n";
    return text;
}

// The outcome of one read. A world can load although something it includes was refused, so loaded
// alone does not tell whether the guard stepped in; messages does.
struct Load {
    bool loaded;
    std::string messages;
};

// Reads one world in a browser of its own and returns the result with all that the browser wrote
// to its error stream. The temporary file stands in for standard error, so messages of separate
// reads never mix.
Load loadWorld(const std::string& path)
{
    FILE* err = std::tmpfile();
    Load result{false, ""};
    {
        // The inner block ends the browser before the stream is read back and closed. Messages
        // written while it shuts down are thus included, and it never holds a closed stream.
        arVrmlBrowser browser(stdout, err);
        const char* url[1] = {path.c_str()};
        result.loaded = browser.loadUrl(url, 1, nullptr, 0);
    }
    // Besides going back to the start, this is the repositioning that C requires between writing
    // to a stream and reading from it.
    std::rewind(err);
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, err)) > 0) result.messages.append(buffer, n);
    std::fclose(err);
    return result;
}

std::string repeat(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// Counts the places where what occurs. The search moves on by one character after a match, so
// overlapping ones count too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++found;
    return found;
}

// Writes all the worlds into one folder first, since they name each other by relative URLs, and
// then reads those in the table one by one. Worlds that should load without a message stand beside
// the refused ones to show that each rule does not reach too far.
TEST(OverlayGuard, DamagedWorldsAreRefusedWithOneMessage)
{
    const std::string dir = scratchDir() + "/guard";
    mkdir(dir.c_str(), 0700);
    auto file = [&](const std::string& name, const std::string& text) {
        return writeFile(dir + "/" + name, text);
    };
    file("self.wrl",
         std::string(kHeader) + "Inline { url \"self.wrl\" }\nShape { geometry Box {} }\n");
    // Reading ping.wrl goes on to pong.wrl, which asks for ping.wrl again. The refusal therefore
    // names ping.wrl, although the world that was opened first is the same file.
    file("ping.wrl", std::string(kHeader) + "Inline { url \"pong.wrl\" }\n");
    file("pong.wrl",
         std::string(kHeader) + "Shape { geometry Box {} }\nInline { url \"ping.wrl\" }\n");
    // box.wrl is included twice but does not include anything itself, so neither Inline meets a
    // world that is still being read.
    file("both.wrl",
         std::string(kHeader) + "Inline { url \"box.wrl\" }\nInline { url \"box.wrl\" }\n");
    file("box.wrl", std::string(kHeader) + "Shape { geometry Box {} }\n");
    // The cycle runs through an EXTERNPROTO here. Its refusal fails the whole world, whereas a
    // refused Inline leaves the rest of its world loaded.
    file("proto-self.wrl",
         std::string(kHeader) + "EXTERNPROTO Thing [ ] \"proto-self.wrl#Thing\"\nThing {}\n");
    file("proto-a.wrl",
         std::string(kHeader) + "EXTERNPROTO Thing [ ] \"proto-b.wrl#Thing\"\nThing {}\n");
    file("proto-b.wrl", std::string(kHeader) + "EXTERNPROTO Thing [ ] \"proto-a.wrl#Thing\"\n");
    // The harmless counterpart: the definition comes from another file that does not refer back.
    file("proto-user.wrl",
         std::string(kHeader) + "EXTERNPROTO Red [ ] \"protos.wrl#Red\"\nRed {}\n");
    file(
        "protos.wrl",
        std::string(kHeader) +
            "PROTO Red [ ] { Shape { appearance Appearance { material Material { diffuseColor 1 0 0 } } "
            "geometry Box {} } }\n");
    // A device that can be opened but never reaches an end, so it has to be turned away before its
    // contents are read.
    file("device.wrl", std::string(kHeader) + "Inline { url \"/dev/zero\" }\n");
    // Each world includes the next one. Starting from chain0.wrl, chain16.wrl is at level 16 and
    // chain17.wrl would be at level 17, so that one is refused. Starting from chain4.wrl, the last
    // world, chain20.wrl, is at level 16 and just fits.
    for (int i = 0; i < 20; ++i)
        file("chain" + std::to_string(i) + ".wrl",
             std::string(kHeader) + "Inline { url \"chain" + std::to_string(i + 1) + ".wrl\" }\n");
    file("chain20.wrl", std::string(kHeader) + "Shape { geometry Box {} }\n");
    file("deep.wrl", nestedGroups(10000));
    // Stays below the limit: 800 levels for the Groups and two more for the Shape and its Box.
    file("fine.wrl", nestedGroups(400));
    // 1 level, then 801 in deep-middle.wrl: 600 more in deep-inner.wrl are too many.
    file("deep-outer.wrl", std::string(kHeader) + "Inline { url \"deep-middle.wrl\" }\n");
    file("deep-middle.wrl", nestedGroups(400, "Inline { url \"deep-inner.wrl\" }"));
    file("deep-inner.wrl", nestedGroups(300));
    // A field name a Script declares twice (its own url, directOutput and
    // mustEvaluate included): the engine would lose the second field's memory.
    file("script-twice.wrl",
         std::string(kHeader) +
             "Script { field SFFloat n 1\n eventIn SFFloat n }\nShape { geometry Box {} }\n");
    // The Script is the only declaration of this name in the text; it clashes with the field that
    // each Script has from the start.
    file("script-own.wrl",
         std::string(kHeader) + "DEF S Script { eventIn SFFloat mustEvaluate }\n");
    file("script-inline.wrl", std::string(kHeader) + "Inline { url \"script-twice.wrl\" }\n");
    // Names are per Script; values, strings, comments and DEF names are no declarations.
    file(
        "script-fine.wrl",
        std::string(kHeader) +
            "DEF A Script { field SFFloat n 1 eventOut SFFloat out field SFString t \"field SFFloat n\"\n"
            "  field SFNode s DEF field Transform {} # field SFFloat n\n"
            "  field MFNode m [ Script { field SFFloat n 2 } USE field ] }\n"
            "Script { field SFFloat n 3, eventIn SFFloat out }\n");
    // "=" starts a field connection for the engine, whose node is lost when
    // the connection cannot be read; a DEF or USE name may still start so.
    file("connect.wrl", std::string(kHeader) + "Shape {\n appearance =Appearance { } }\n");
    file("connect-inline.wrl", std::string(kHeader) + "Inline { url \"connect.wrl\" }\n");
    // Puts "=" in a DEF name, a USE name, a comment and a string, none of which connects a field.
    file("connect-names.wrl", std::string(kHeader) +
                                  "DEF =a Shape { geometry Box {} } # =b\n"
                                  "Group { children [ USE =a ] } WorldInfo { title \"=c\" }\n");
    // A node used inside itself would be walked without end; a Script may
    // name the nodes it stands in, and itself.
    file("self-use.wrl",
         std::string(kHeader) + "DEF White Shape {\n appearance USE White geometry Box {} }\n");
    file("self-use-inline.wrl", std::string(kHeader) + "Inline { url \"self-use.wrl\" }\n");
    // The USE T inside the Script names the Transform around it, which is allowed for a Script.
    // DEF T is then given to the Shape, so the last USE T means that finished Shape and no longer
    // the enclosing Transform.
    file("self-use-script.wrl", std::string(kHeader) +
                                    "DEF T Transform { children [ DEF S Script {\n"
                                    "  field SFNode me USE S field MFNode up [ USE T ] }\n"
                                    "  DEF T Shape { geometry Box {} } USE T ] }\n");
    // A PROTO used inside its own definition would be copied without end.
    file("proto-in-itself.wrl", std::string(kHeader) +
                                    "PROTO Outer [] {\n PROTO Inner [] { Group {} }\n"
                                    " Inner {}\n}\nPROTO Inner [ field SFInt32 n 0 ] {\n"
                                    " Group { children Inner {} } }\nOuter {}\n");
    file("proto-no-node.wrl", std::string(kHeader) +
                                  "PROTO Outer [] {\n PROTO Empty [] {\n"
                                  "  PROTO Leaf [] { Group {} } }\n Empty {} }\nOuter {}\n");
    // Leaf is used twice inside another PROTO, but after its own definition has ended, so nothing
    // contains itself.
    file("proto-nested.wrl", std::string(kHeader) +
                                 "PROTO Leaf [] { Group {} }\n"
                                 "PROTO Tree [] { Group { children [ Leaf {} Leaf {} ] } }\n"
                                 "Tree {}\n");
    // Pipes block whoever opens them: the world, an Inline or a texture.
    mkfifo((dir + "/pipe.wrl").c_str(), 0600);
    // The same kind of pipe under a picture's name, for a texture to open.
    mkfifo((dir + "/pipe.png").c_str(), 0600);
    file("pipe-inline.wrl", std::string(kHeader) + "Inline { url \"pipe.wrl\" }\n");
    file("pipe-texture.wrl", std::string(kHeader) +
                                 "Shape { appearance Appearance { texture ImageTexture { url "
                                 "\"pipe.png\" } } geometry Box {} }\n");
    // Open Inventor, which the engine also reads: its File node opens any path.
    file("inventor.iv", "#Inventor V2.1 ascii\nFile { name \"inventor.iv\" }\n");
    file("inventor-inline.wrl", std::string(kHeader) + "Inline { url \"inventor.iv\" }\n");
    file("file-node.wrl",
         std::string(kHeader) + "Group { children [\n File { name \"/etc/passwd\" } ] }\n");
    // The node name carries the "So" prefix here, to show that this spelling is recognised as
    // well.
    file("texture2.wrl", std::string(kHeader) +
                             "Shape { geometry Box {} }\nSoTexture2 { filename \"pipe.png\" }\n");
    // The world defines a PROTO called File itself, so the name stands for that definition and not
    // for the Open Inventor node.
    file("proto-file.wrl", std::string(kHeader) + "PROTO File [ ] { Group {} }\nFile {}\n");
    file("inventor-shape.wrl", std::string(kHeader) +
                                   "Separator { Coordinate3 { point [ 0 0 0 ] }\n"
                                   "  SoIndexedFaceSet { coordIndex [ 700000 0 0 -1 ] } }\n");
    // Refused by its first line, before any node in it matters.
    file("vrml1.wrl",
         "#VRML V1.0 ascii\nSeparator { IndexedFaceSet { coordIndex [ 700000 0 0 -1 ] } }\n");
    // Small files that cost much: many nodes, PROTO copies, gzip, Inline fan-out.
    std::string names = kHeader;
    // 60000 small nodes pass the limit of 50000 by number alone, with no nesting or copying
    // involved.
    for (int i = 0; i < 60000; ++i) names += "DEF G" + std::to_string(i) + " Group {}\n";
    file("names.wrl", names);
    file("proto-bomb.wrl", std::string(kHeader) +
                               "PROTO A [] { Group { children [ Group {} Group {} Group {} ] } }\n"
                               "PROTO B [] { Group { children [ " +
                               repeat("A {} ", 100) + "] } }\nPROTO C [] { Group { children [ " +
                               repeat("B {} ", 100) + "] } }\nC {}\n");
    {
        gzFile gz = gzopen((dir + "/bomb.wrl.gz").c_str(), "wb9");
        ASSERT_NE(gz, nullptr);
        gzputs(gz, kHeader);
        // One comment line of slightly more than 1 MB. 65 of them pass the limit of 64 MB of text,
        // while the repeated letter compresses to a small file.
        const std::string comment = "# " + std::string(1 << 20, 'x') + "\n";
        for (int i = 0; i < 65; ++i) gzwrite(gz, comment.data(), unsigned(comment.size()));
        // Closing writes out what zlib still holds; until then the file on disk is incomplete.
        gzclose(gz);
    }
    // Each level includes the next one 30 times, which would make 30, 900, 27000 and 810000
    // inclusions. No world is nested deeply here, so it is the total of 1000 that stops the
    // reading, and the many refusals after it must still give one message.
    for (int level = 0; level < 4; ++level)
        file("fan" + std::to_string(level) + ".wrl",
             std::string(kHeader) +
                 repeat("Inline { url \"fan" + std::to_string(level + 1) + ".wrl\" }\n", 30));
    file("fan4.wrl", std::string(kHeader) + "Shape { geometry Box {} }\n");
    // Each fits alone, two pass the node budget together: said once for both refused.
    std::string half = kHeader;
    // 30000 nodes fit under the limit of 50000. A second copy would bring the sum to 60000, so of
    // the three Inlines in halves.wrl the first is read and the other two are refused.
    for (int i = 0; i < 30000; ++i) half += "Group {}\n";
    file("half.wrl", half);
    file("halves.wrl", std::string(kHeader) + repeat("Inline { url \"half.wrl\" }\n", 3));
    file("missing-inline.wrl", std::string(kHeader) + "Inline { url \"gone.wrl\" }\n");
    // The size is 65500 pixels each way, about 4.3 thousand million in all, where 8192 a side is
    // allowed. The same size is tried for both picture formats.
    writeBytes(dir + "/huge.png", pictureHeader(true, 65500, 65500));
    writeBytes(dir + "/huge.jpg", pictureHeader(false, 65500, 65500));
    // The world is named after its picture, so huge.png is used by huge.png.wrl.
    for (const char* picture : {"huge.png", "huge.jpg"})
        file(std::string(picture) + ".wrl",
             std::string(kHeader) +
                 "Shape { appearance Appearance { texture ImageTexture { url \"" + picture +
                 "\" } } geometry Box {} }\n");

    struct Case {
        const char* world;
        bool loads;
        const char* message;  // expected exactly once; null: no message at all
    };
    // A refused Inline or texture leaves loads true, because only that part is dropped. A fault in
    // the world's own text, or a refused EXTERNPROTO, makes it false. Most messages are given only
    // in part, as far as they identify the rule and the place.
    const Case cases[] = {
        {"self.wrl", true,
         "Inline \"self.wrl\" is refused: it includes a world that is being read"},
        {"ping.wrl", true,
         "Inline \"ping.wrl\" is refused: it includes a world that is being read"},
        {"both.wrl", true, nullptr},
        {"proto-user.wrl", true, nullptr},
        {"proto-self.wrl", false,
         "EXTERNPROTO \"proto-self.wrl#Thing\" is refused: it includes a world"},
        {"proto-a.wrl", false, "EXTERNPROTO \"proto-a.wrl#Thing\" is refused: it includes a world"},
        {"proto-b.wrl", false, "EXTERNPROTO \"proto-b.wrl#Thing\" is refused: it includes a world"},
        {"device.wrl", true,
         "Inline \"/dev/zero\" is refused: it is not a readable plain file"},  // the same world twice side by side is no cycle
        {"chain0.wrl", true,
         "Inline \"chain17.wrl\" is refused: worlds include each other deeper than 16 levels"},
        {"chain4.wrl", true, nullptr},
        {"deep.wrl", false, "line 502 nests deeper than 1000 levels"},
        {"fine.wrl", true, nullptr},
        {"deep-outer.wrl", true,
         "Inline \"deep-inner.wrl\" is refused: line 101 of it nests deeper"},
        {"huge.png.wrl", true,
         "huge.png\" is refused: 65500x65500 pixels, the limit is 8192 pixels a side"},
        {"huge.jpg.wrl", true,
         "huge.jpg\" is refused: 65500x65500 pixels, the limit is 8192 pixels a side"},
        {"script-twice.wrl", false, "line 3 repeats the Script field name \"n\""},
        {"script-own.wrl", false, "line 2 repeats the Script field name \"mustEvaluate\""},
        {"script-inline.wrl", true,
         "Inline \"script-twice.wrl\" is refused: line 3 of it repeats the Script field"},
        {"script-fine.wrl", true, nullptr},
        {"connect.wrl", false, "line 3 connects a field with \"=\", which VRML97 does not have"},
        {"connect-inline.wrl", true,
         "Inline \"connect.wrl\" is refused: line 3 of it connects a field with \"=\""},
        {"connect-names.wrl", true, nullptr},
        {"self-use.wrl", false, "line 3 uses the node \"White\" inside itself"},
        {"self-use-inline.wrl", true,
         "Inline \"self-use.wrl\" is refused: line 3 of it uses the node \"White\""},
        {"self-use-script.wrl", true, nullptr},
        {"proto-in-itself.wrl", false, "line 7 uses the PROTO \"Inner\" inside its own definition"},
        {"proto-no-node.wrl", false, "line 4 closes the PROTO \"Empty\" with no node in its body"},
        {"proto-nested.wrl", true, nullptr},
        {"pipe.wrl", false, "pipe.wrl\" is refused: it is not a readable plain file"},
        {"pipe-inline.wrl", true,
         "Inline \"pipe.wrl\" is refused: it is not a readable plain file"},
        {"pipe-texture.wrl", true, "pipe.png\" is refused: it is not a readable plain file"},
        {"inventor.iv", false, "line 1 is an Open Inventor file, not a VRML world"},
        {"inventor-inline.wrl", true,
         "Inline \"inventor.iv\" is refused: line 1 of it is an Open Inventor file"},
        {"file-node.wrl", false,
         "line 3 uses the Open Inventor node \"File\", which reads files of its own"},
        {"texture2.wrl", false, "line 3 uses the Open Inventor node \"SoTexture2\""},
        {"proto-file.wrl", true, nullptr},
        {"inventor-shape.wrl", false,
         "line 2 uses the Open Inventor node \"Separator\", which worlds may not use"},
        {"vrml1.wrl", false, "line 1 is a VRML 1.0 file, which the engine reads as Open Inventor"},
        {"names.wrl", false, "passes 50000 nodes"},
        {"proto-bomb.wrl", false, "line 5 passes 50000 nodes (PROTO copies counted)"},
        {"bomb.wrl.gz", false, "passes 64 MB of text"},
        {"fan0.wrl", true, "is refused: the world already includes 1000 others"},
        {"halves.wrl", true,
         "Inline \"half.wrl\" is refused: the worlds included together pass 50000 nodes"},
        {"missing-inline.wrl", true, "Inline \"gone.wrl\" is refused: no such file"},
    };
    // loadWorld makes a new browser each time, so a message found here belongs to this world.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.world);
        const Load load = loadWorld(dir + "/" + c.world);
        EXPECT_EQ(load.loaded, c.loads);
        if (c.message == nullptr) {
            EXPECT_EQ(load.messages, "");
        } else {
            // The two counts work together: the expected text occurs once, and a single line break
            // means that no other message came with it.
            EXPECT_EQ(count(load.messages, c.message), 1u) << load.messages;
            EXPECT_EQ(count(load.messages, "\n"), 1u) << load.messages;
        }
    }
}

// A Script naming the node it stands in, and itself, makes loops of
// references; the world is still freed whole, when another world replaces it
// and when the browser ends, Inline contents included.
TEST(OverlayGuard, WorldWithScriptLoopsIsFreedWhole)
{
    const std::string dir = scratchDir();
    // A pattern with four name marks, which are replaced as text and not by printf. The Script
    // refers to itself and to the Transform holding it, so plain reference counts could never fall
    // to zero by themselves.
    const std::string loops =
        "DEF %s Transform { children [ DEF %sScript Script {\n"
        "  field SFNode me USE %sScript field MFNode up [ USE %s ] } ] }\n";
    // Replaces the marks one at a time until none is left. The name must not contain "%s" itself,
    // or the loop would not end.
    auto world = [&](const char* name) {
        std::string text = loops;
        for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, name);
        return text;
    };
    writeFile(dir + "/loops-inline.wrl", kHeader + world("Inner"));
    const std::string path = writeFile(
        dir + "/loops.wrl", kHeader + world("Outer") + "Inline { url \"loops-inline.wrl\" }\n");
    const char* url[1] = {path.c_str()};
    // Tries both ways a world can go: first by loading another one in its place, then by ending
    // the browser.
    for (bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "browser ended");
        // The counter and the sensors are declared outside the browser's block because the
        // callbacks still run while the browser is being destroyed.
        int freed = 0;
        std::vector<std::unique_ptr<SoNodeSensor>> watches;
        {
            arVrmlBrowser browser(stdout, stderr);
            ASSERT_TRUE(browser.loadUrl(url, 1, nullptr, 0));
            // Two names come from the outer world and two from the Inline, so nodes left over in
            // either would show up in the count.
            for (const char* name : {"Outer", "OuterScript", "Inner", "InnerScript"}) {
                SoNode* node = SoNode::getByName(SbName(name));
                ASSERT_NE(node, nullptr) << name;
                watches.push_back(std::make_unique<SoNodeSensor>());
                // The lambda captures nothing, so it can serve as a plain callback function; the
                // counter reaches it through the data pointer.
                watches.back()->setDeleteCallback(
                    [](void* count, SoSensor*) { ++*static_cast<int*>(count); }, &freed);
                watches.back()->attach(node);
            }
            if (replaced) {
                // Loads the same file again, which creates new nodes with the same names. The
                // sensors remain on the nodes of the first load, so the four deletions counted are
                // those of the replaced world.
                ASSERT_TRUE(browser.loadUrl(url, 1, nullptr, 0));
                EXPECT_EQ(freed, 4);
            }
        }
        // When the world was replaced, the count must stay at 4, since the second set of nodes is
        // not watched. Otherwise the four deletions happen only as the browser ends.
        EXPECT_EQ(freed, 4);
    }
}

// A read that fails lets go of a Script naming itself, in the world and in an Inline.
TEST(OverlayGuard, FailedReadFreesScriptsNamingThemselves)
{
    const std::string dir = scratchDir();
    // The Script is complete and already refers to itself when the number, standing where a node
    // is due, makes the read fail.
    const std::string script =
        "DEF %s Script { field SFNode me USE %s field SFTime at 0 }\nGroup { children [ 1 ] }\n";
    auto world = [&](const char* name) {
        std::string text = script;
        for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, name);
        return kHeader + text;
    };
    writeFile(dir + "/leaky-inline.wrl", world("InnerLeaky"));
    writeFile(dir + "/leaky.wrl", world("OuterLeaky"));
    writeFile(dir + "/leaky-outer.wrl",
              std::string(kHeader) + "Inline { url \"leaky-inline.wrl\" }\n");
    EXPECT_FALSE(loadWorld(dir + "/leaky.wrl").loaded);
    // Only the Inline fails to be read, so the world around it still loads.
    EXPECT_TRUE(loadWorld(dir + "/leaky-outer.wrl").loaded);
    // The engine finds nodes by name as long as they exist, so a null here shows that the
    // half-read Scripts are gone and not merely unused.
    EXPECT_EQ(SoNode::getByName(SbName("OuterLeaky")), nullptr);
    EXPECT_EQ(SoNode::getByName(SbName("InnerLeaky")), nullptr);
}

// A node field a script sets, directly or through ROUTEs, may not come to
// hold its own node.
TEST(OverlayGuard, LoopsThroughNodeFieldsAndRoutesAreFound)
{
    arVrmlBrowser browser(stdout, stderr);  // starts the engine
    // New nodes start without a reference. outer and other get one by hand so that fields letting
    // go of them do not delete them; inner is held by being a child of outer.
    SoVRMLGroup* outer = new SoVRMLGroup;
    outer->ref();
    SoVRMLGroup* inner = new SoVRMLGroup;
    SoVRMLGroup* other = new SoVRMLGroup;  // outside outer
    other->ref();
    outer->addChild(inner);
    SoField* addChildren = inner->getEventIn("addChildren");
    ASSERT_NE(addChildren, nullptr);
    addChildren->connectFrom(&other->children);  // a ROUTE from other.children to inner.addChildren
    // Fields that belong to no node and just carry the value to be checked. They hold references
    // of their own and leave scope before the browser does.
    SoMFNode holdsOuter, holdsOther;
    holdsOuter.setValue(outer);
    holdsOther.setValue(other);
    SoSFNode none;
    // The first argument is the field to be set and the second holds the new value. The result is
    // the node that would come to contain itself: here outer, placed among its own children.
    EXPECT_EQ(arVrmlGuardLoopingNode(outer->children, holdsOuter), outer);
    // outer already contains inner, so putting it below inner closes a loop at inner.
    EXPECT_EQ(arVrmlGuardLoopingNode(inner->children, holdsOuter), inner);
    // Nothing in outer leads back to other, but the ROUTE passes the value on to inner, which
    // outer contains.
    EXPECT_EQ(arVrmlGuardLoopingNode(other->children, holdsOuter), inner);  // through the ROUTE
    // other has no children, so holding it closes no loop, even though a ROUTE leads from it to
    // inner.
    EXPECT_EQ(arVrmlGuardLoopingNode(inner->children, holdsOther), nullptr);
    // A node field without a node has nothing to walk and gives null.
    EXPECT_EQ(arVrmlGuardLoopingNode(outer->children, none), nullptr);
    // The connection is removed while the nodes at both ends still exist.
    addChildren->disconnect();
    other->unref();
    outer->unref();
}

// Read as the common browsers do, an EXTERNPROTO tries its URLs in order and
// says in one message what it skipped; the guard's refusals stay.
TEST(OverlayGuard, ExternProtoReadLikeBrowsers)
{
    const std::string dir = scratchDir() + "/externproto";
    mkdir(dir.c_str(), 0700);
    auto file = [&](const std::string& name, const std::string& text) {
        return writeFile(dir + "/" + name, text);
    };
    // The body reads the declared field through IS, so the definition fits only users that know a
    // size field.
    const std::string redBox =
        "PROTO RedBox [ field SFVec3f size 1 1 1 ] { Shape { geometry Box { size IS size } } }\n";
    // Makes a world that declares RedBox with the given URLs and uses it once. The argument is the
    // inside of the list: URLs with their own quotes, separated by blanks.
    auto user = [&](const std::string& urls) {
        return std::string(kHeader) + "EXTERNPROTO RedBox [ field SFVec3f size ] [ " + urls +
               " ]\nRedBox { size 2 2 2 }\n";
    };
    file("P.wrl", kHeader + redBox);
    // Without "#RedBox" the first PROTO, which has no size field, would be taken.
    file("Two.wrl",
         std::string(kHeader) + "PROTO Other [ ] { Shape { geometry Sphere { } } }\n" + redBox);
    gzFile gz = gzopen((dir + "/Packed.wrl.gz").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    const std::string packed = kHeader + redBox;
    gzwrite(gz, packed.data(), unsigned(packed.size()));
    gzclose(gz);
    file("first-unfetchable.wrl",
         user("\"urn:web3d:RedBox\" \"https://example.org/P.wrl\" \"P.wrl\""));
    file("named.wrl", user("\"Two.wrl#RedBox\""));
    // Without "#Name" the first PROTO in the file is taken, which is RedBox in P.wrl.
    file("unnamed.wrl", user("\"P.wrl\""));
    file("gzip.wrl", user("\"Packed.wrl.gz\""));
    // No file is called Packed.wrl, only Packed.wrl.gz, yet the URL is expected to be read. The
    // message mentions gone.wrl alone as skipped.
    file("gzip-renamed.wrl", user("\"gone.wrl\" \"Packed.wrl\""));
    // The file has a PROTO that could be taken, but it is the world being read. The refusal must
    // come before any search for a definition.
    file("self.wrl",
         std::string(kHeader) + redBox + "EXTERNPROTO RedBox2 [ ] \"self.wrl\"\nRedBox2 { }\n");
    // The two worlds name each other, and each defines a PROTO, so the failure is due to the cycle
    // and not to a lack of definitions. The second file asks for cycle-a.wrl again, hence the name
    // in the message.
    file("cycle-a.wrl",
         std::string(kHeader) +
             "EXTERNPROTO Thing [ ] \"cycle-b.wrl\"\nPROTO Mine [ ] { Group { } }\n");
    file("cycle-b.wrl",
         std::string(kHeader) +
             "EXTERNPROTO Thing [ ] \"cycle-a.wrl\"\nPROTO Mine [ ] { Group { } }\n");
    file("none.wrl", user("\"urn:web3d:RedBox\" \"missing.wrl\""));
    file("wrong-name.wrl", user("\"P.wrl#BlueBox\""));
    file("Plain.wrl", std::string(kHeader) + "Shape { geometry Box { } }\n");
    // A readable file without a PROTO counts as skipped, and the next URL is tried.
    file("no-proto.wrl", user("\"Plain.wrl\" \"P.wrl\""));

    struct Case {
        const char* world;
        bool loads;
        const char* message;  // expected exactly once; null: no message at all
    };
    // Three outcomes are told apart: silence when the first URL serves, one message listing what
    // was passed over when a later one does, and one message with the reason for each URL when
    // none does.
    const Case cases[] = {
        {"first-unfetchable.wrl", true,
         "EXTERNPROTO read from \"P.wrl\"; skipped \"urn:web3d:RedBox\" (a URN names no file), "
         "\"https://example.org/P.wrl\" (nothing is fetched from the network)."},
        {"named.wrl", true, nullptr},
        {"unnamed.wrl", true, nullptr},
        {"gzip.wrl", true, nullptr},
        {"gzip-renamed.wrl", true,
         "EXTERNPROTO read from \"Packed.wrl\"; skipped \"gone.wrl\" (no such file)."},
        {"self.wrl", false,
         "EXTERNPROTO \"self.wrl\" is refused: it includes a world that is being read"},
        {"cycle-a.wrl", false,
         "EXTERNPROTO \"cycle-a.wrl\" is refused: it includes a world that is being read"},
        {"none.wrl", false,
         "EXTERNPROTO is not defined: \"urn:web3d:RedBox\" (a URN names no file), \"missing.wrl\" (no such file)."},
        {"wrong-name.wrl", false,
         "EXTERNPROTO is not defined: \"P.wrl#BlueBox\" (no PROTO \"BlueBox\" in it)."},
        {"no-proto.wrl", true,
         "EXTERNPROTO read from \"P.wrl\"; skipped \"Plain.wrl\" (it defines no PROTO)."},
    };
    // This switch outlives the browsers made in the loop, so it is put back below; other tests
    // here expect strict reading.
    arVrmlReadLikeBrowsers(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.world);
        const Load load = loadWorld(dir + "/" + c.world);
        EXPECT_EQ(load.loaded, c.loads);
        if (c.message == nullptr) {
            EXPECT_EQ(load.messages, "");
        } else {
            EXPECT_EQ(count(load.messages, c.message), 1u) << load.messages;
            EXPECT_EQ(count(load.messages, "\n"), 1u) << load.messages;
        }
    }
    arVrmlReadLikeBrowsers(0);
    // Read strictly, a URL without "#Name" defines nothing.
    EXPECT_FALSE(loadWorld(dir + "/unnamed.wrl").loaded);
}

// Read as the common browsers do, a Script field declared again is dropped
// before the engine reads it, value and all, with one warning for each; the
// first declaration stands. Other Scripts and the rest of the world are kept.
TEST(OverlayGuard, RepeatedScriptFieldIsDroppedWithAWarning)
{
    const std::string dir = scratchDir() + "/repeats";
    mkdir(dir.c_str(), 0700);
    // The repeats of spot have values of different shapes: three numbers, a bracketed list, a node
    // with a DEF name, a string that looks like a declaration, and an image whose length follows
    // from its first numbers (1 by 2 pixels, so two pixel values). Each must be skipped to its
    // exact end for the field named after to survive.
    const std::string world = writeFile(
        dir + "/repeats.wrl",
        std::string(kHeader) +
            "DEF Twice Script {\n"
            "  eventIn SFFloat set_n\n  field SFVec3f spot 1 2 3\n"
            "  eventIn SFFloat set_n\n"
            "  field SFVec3f spot 4 5 6 field MFNode spot [ Group { } ] field SFNode spot DEF Lost Group { }\n"
            "  field SFString spot \"field SFVec3f late 7 7 7\" field SFImage spot 1 2 1 0 255\n"
            "  field SFVec3f after 8 9 10 url \"javascript: function set_n(v) { }\" }\n"
            "DEF Kept Transform { children Shape { geometry Box { } } }\n");
    writeFile(dir + "/outer.wrl", std::string(kHeader) + "Inline { url \"repeats.wrl\" }\n");
    arVrmlReadLikeBrowsers(1);
    // Reads the world directly and then through an Inline; the warnings must be the same six.
    for (const char* name : {"repeats.wrl", "outer.wrl"}) {
        SCOPED_TRACE(name);
        const Load load = loadWorld(dir + "/" + name);
        EXPECT_TRUE(load.loaded) << load.messages;
        EXPECT_EQ(count(load.messages, "\n"), 6u) << load.messages;
        EXPECT_EQ(count(load.messages,
                        "repeats.wrl\", line 5: the Script field \"set_n\" is declared again; "
                        "the repeat is ignored."),
                  1u)
            << load.messages;
        EXPECT_EQ(count(load.messages, "line 6: the Script field \"spot\""), 3u) << load.messages;
        EXPECT_EQ(count(load.messages, "line 7: the Script field \"spot\""), 2u) << load.messages;
    }
    // The last read is still held by nothing: read it again to look inside.
    {
        arVrmlBrowser browser(stdout, stderr);
        const char* url[1] = {world.c_str()};
        ASSERT_TRUE(browser.loadUrl(url, 1, nullptr, 0));
        SoNode* script = SoNode::getByName("Twice");
        ASSERT_NE(script, nullptr);
        SoField* spot = script->getField("spot");
        ASSERT_NE(spot, nullptr);
        // Checked before the cast. The type excludes most of the repeats, and the value on the
        // next line excludes the one that is also an SFVec3f, with 4 5 6.
        ASSERT_TRUE(spot->isOfType(SoSFVec3f::getClassTypeId()));
        EXPECT_EQ(static_cast<SoSFVec3f*>(spot)->getValue(), SbVec3f(1, 2, 3));
        // This declaration follows directly after the dropped ones, so its value shows that
        // reading resumed in the right place.
        SoField* after = script->getField("after");
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(static_cast<SoSFVec3f*>(after)->getValue(), SbVec3f(8, 9, 10));
        // The name late occurs only inside a string value and must not have become a field.
        EXPECT_EQ(script->getField("late"), nullptr);
        EXPECT_NE(SoNode::getByName("Kept"), nullptr);
    }
    // Text a script makes is read the same way; the blanks keep its lines,
    // and a value cut short leaves the Script's closing brace.
    const std::string text = "Script { eventIn SFFloat a\n eventIn SFFloat a field SFInt32 a 4 }";
    std::string kept;
    // An empty result means the text is accepted. kept then receives the text with the repeats
    // blanked out.
    EXPECT_EQ(arVrmlGuardTextRefusal(text.data(), text.size(), &kept), "");
    // Both repeats stand after the line break: 37 characters from the blank before eventIn to the
    // blank before the closing brace. Text and result have equal length, so positions and lines
    // stay as they were.
    EXPECT_EQ(kept, "Script { eventIn SFFloat a\n" + std::string(37, ' ') + "}");
    // The repeated SFVec3f has two numbers where three are due. Skipping must stop at the brace:
    // 21 characters are blanked and the brace is kept.
    const std::string cut = "Script { field SFVec3f a 1 2 3 field SFVec3f a 1 2 }";
    EXPECT_EQ(arVrmlGuardTextRefusal(cut.data(), cut.size(), &kept), "");
    EXPECT_EQ(kept, "Script { field SFVec3f a 1 2 3" + std::string(21, ' ') + "}");
    arVrmlReadLikeBrowsers(0);
    // Read strictly again, the world and the text that were just accepted are both refused.
    EXPECT_FALSE(loadWorld(world).loaded);
    EXPECT_NE(arVrmlGuardTextRefusal(text.data(), text.size()), "");
}

TEST(OverlayGuard, NestingCountSkipsStringsAndComments)
{
    const std::string path =
        writeFile(scratchDir() + "/nesting.wrl",
                  "#VRML V2.0 utf8 {{{\nWorldInfo { info [ \"[[[{{\\\"{{\" ] }\n# [[[[\n");
    int line = 0;
    // Only the brace of WorldInfo and the bracket of info count. The signs in the header line, in
    // the string and in the last comment do not, and the escaped quote does not end the string.
    EXPECT_EQ(arVrmlNestingDepth(path.c_str(), 10, &line), 2);
    // With a limit of 1 the second level is already too deep, and line tells where it was opened.
    EXPECT_EQ(arVrmlNestingDepth(path.c_str(), 1, &line), 2);
    EXPECT_EQ(line, 2);
    // A file that cannot be opened gives -1, which no real depth can be.
    EXPECT_EQ(arVrmlNestingDepth((path + ".absent").c_str(), 10, &line), -1);
}

}  // namespace
