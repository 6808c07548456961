// Every glTF, OBJ, STL and PLY model of Debian's assimp-testmodels (written by
// others, broken ones included) loads or is refused with a message, each in a
// child process under a time limit so that a crash or a hang fails the test,
// not the run. And an animated sample moves with the overlay's clock.
#include "overlay/model.h"
#include "overlay/vrml_browser.h"

#include <Inventor/SbViewportRegion.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/nodes/SoSeparator.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Finds model files under the corpus folder, forks a child to read each one, and turns the child's
// exit status and its text on a pipe into one outcome. The parent only collects text, keeps time
// and counts per folder, so a bad file costs one failure. A second test reads an animated sample
// in this process and compares its bounding boxes at three clock times. An engine must exist
// before a model is read, and Coin is shut down after the last test.
const char* const kCorpus = "/usr/share/assimp/models";
constexpr int kSecondsPerModel = 60;  // generous: sanitizer builds on a loaded machine

// An absent corpus folder gives an empty list, because the error_code overload then yields the end
// iterator. Sorting fixes the order, which directory iteration leaves unspecified.
std::vector<fs::path> corpusModels()
{
    std::vector<fs::path> models;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(kCorpus, ec)) {
        if (entry.is_regular_file() && arModelIsModelPath(entry.path().c_str()))
            models.push_back(entry.path());
    }
    std::sort(models.begin(), models.end());
    return models;
}

// A silentRefusal is a read that failed without the expected message; it fails the test just as a
// crash does.
enum class Outcome { loaded, refused, silentRefusal, crashed, hung };

struct Result {
    Outcome outcome;
    std::string message;
};

// Reads the model in a child process: exit 0 loaded, 1 refused.
Result readInChild(const fs::path& model)
{
    int channel[2];
    if (pipe(channel) != 0) return {Outcome::crashed, "no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        FILE* err = fdopen(channel[1], "w");
        SoSeparator* graph = arModelRead(model.c_str(), err);
        // _exit does not flush stdio, so the message would be lost without this.
        std::fflush(err);
        // Leaves without running the exit handlers and static destructors inherited from the test
        // process.
        _exit(graph != nullptr ? 0 : 1);
    }
    // With the parent's write end closed, the pipe hangs up when the child ends, which wakes poll
    // before its 100 ms are over.
    close(channel[1]);
    // Lets the drain loop stop when the pipe is empty, so a silent child cannot hold the parent
    // past the deadline.
    fcntl(channel[0], F_SETFL, O_NONBLOCK);
    std::string message;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSecondsPerModel);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{channel[0], POLLIN, 0};
        poll(&wait, 1, 100);
        char buffer[4096];
        ssize_t got;
        // Draining while the child runs keeps it from blocking on a full pipe and being taken for
        // hung.
        while ((got = read(channel[0], buffer, sizeof buffer)) > 0)
            message.append(buffer, size_t(got));
        ended = waitpid(child, &status, WNOHANG) == child;
    }
    if (!ended) {
        kill(child, SIGKILL);
        // Reaps the killed child, so no zombie stays behind.
        waitpid(child, &status, 0);
        close(channel[0]);
        return {Outcome::hung, message};
    }
    // Picks up what the child wrote between the last drain and its exit.
    char buffer[4096];
    ssize_t got;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) message.append(buffer, size_t(got));
    close(channel[0]);
    // Death by signal is not a normal exit, and the reader only exits with 0 or 1, so a higher
    // status also counts as a crash.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return {Outcome::crashed, message};
    if (WEXITSTATUS(status) == 0) return {Outcome::loaded, message};
    const std::string expected = "The model \"" + model.string() + "\" cannot be read: ";
    // At least three characters must follow the prefix, so a bare full stop and newline do not
    // pass as a reason.
    const bool said =
        message.compare(0, expected.size(), expected) == 0 && message.size() > expected.size() + 2;
    return {said ? Outcome::refused : Outcome::silentRefusal, message};
}

TEST(ModelCorpus, EveryModelLoadsOrIsRefusedWithAMessage)
{
    const std::vector<fs::path> models = corpusModels();
    if (models.empty())
        GTEST_SKIP() << "no models in " << kCorpus << " (install assimp-testmodels)";
    arVrmlBrowser engine(stdout, stderr);  // starts Coin before the children fork

    // A folder first reached through operator[] starts at 0, 0, so a missing format folder fails
    // the final check.
    std::map<std::string, std::pair<int, int>> byFolder;  // loaded, refused
    for (const fs::path& model : models) {
        const Result r = readInChild(model);
        // The first path component below the corpus: OBJ/box.obj counts under OBJ.
        const std::string folder = model.lexically_relative(kCorpus).begin()->string();
        switch (r.outcome) {
            case Outcome::loaded:
                ++byFolder[folder].first;
                break;
            case Outcome::refused:
                ++byFolder[folder].second;
                std::printf("refused %s", r.message.c_str());
                break;
            case Outcome::silentRefusal:
                ADD_FAILURE() << model << " refused without its message: " << r.message;
                break;
            case Outcome::crashed:
                ADD_FAILURE() << model << " crashed the reader: " << r.message;
                break;
            case Outcome::hung:
                ADD_FAILURE() << model << " took more than " << kSecondsPerModel << " s";
                break;
        }
    }
    for (const auto& [folder, counts] : byFolder)
        std::printf("%-8s loaded %3d refused %3d\n", folder.c_str(), counts.first, counts.second);
    // The well-formed samples of every format load.
    for (const char* folder : {"OBJ", "STL", "PLY", "glTF2"})
        EXPECT_GT(byFolder[folder].first, 3) << folder;
}

SbBox3f bounds(SoNode* graph)
{
    SoGetBoundingBoxAction action(SbViewportRegion(100, 100));
    action.apply(graph);
    return action.getBoundingBox();
}

bool near(const SbBox3f& a, const SbBox3f& b)
{
    return (a.getMin() - b.getMin()).length() < 1e-3f && (a.getMax() - b.getMax()).length() < 1e-3f;
}

// The sample's mesh is bent by a joint that turns over 5.5 s.
TEST(ModelCorpus, AnimatedSampleMovesWithTheClock)
{
    const std::string path = std::string(kCorpus) + "/glTF2/simple_skin/simple_skin.gltf";
    if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
    arVrmlBrowser engine(stdout, stderr);
    SoSeparator* model = arModelRead(path.c_str(), stderr);
    ASSERT_NE(model, nullptr);
    // The times passed to update only increase; the comparisons depend on the offsets 0, 1 and 5.5
    // s from here.
    const double start = 2e9;
    engine.update(start);
    const SbBox3f atStart = bounds(model);
    engine.update(start + 1.0);
    const SbBox3f later = bounds(model);
    engine.update(start + 5.5);
    const SbBox3f looped = bounds(model);
    EXPECT_FALSE(near(atStart, later)) << "the mesh moved";
    EXPECT_TRUE(near(atStart, looped)) << "a whole loop later it is back";
    model->unref();
}

// Coin stops once, after every test's browser has gone.
class StopEngine : public ::testing::Environment {
public:
    void TearDown() override { arVrmlBrowserFinish(); }
};
// The initialiser registers the environment before main runs the tests; googletest owns and
// deletes the object.
const auto* const stopEngine = ::testing::AddGlobalTestEnvironment(new StopEngine);

}  // namespace
