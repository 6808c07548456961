// Every program follows the same command-line conventions: --help on standard
// output with status 0, --version, mistakes on standard error with status 2,
// nothing written where it was not told to write, and an option-looking
// argument never taken as a file name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Program {
    const char* name;
    const char* path;
    const char* optionAsValue;  // arguments where a value slot holds "-x"
    const char* negativeValue;  // arguments with a negative number out of range, or ""
};

const Program kPrograms[] = {
#include "programs.inc"
};

struct ProgramRun {
    int status = -1;
    std::string out, err;
};

std::string slurp(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program in an empty scratch folder; *written lists what it left there.
ProgramRun runIn(const fs::path& folder, const Program& p, const std::string& args,
                 std::string* written)
{
    fs::remove_all(folder);
    fs::create_directories(folder / "work");
    const std::string command = "cd '" + (folder / "work").string() + "' && '" + p.path + "' " +
                                args + " >'" + (folder / "out").string() + "' 2>'" +
                                (folder / "err").string() + "' </dev/null";
    const int raw = std::system(command.c_str());
    ProgramRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp(folder / "out");
    run.err = slurp(folder / "err");
    written->clear();
    for (const auto& entry : fs::directory_iterator(folder / "work"))
        *written += entry.path().filename().string() + " ";
    return run;
}

TEST(Conventions, EveryProgramAnswersAlike)
{
    const fs::path folder =
        fs::temp_directory_path() / ("quorvix-conventions-" + std::to_string(getpid()));
    ASSERT_GE(sizeof kPrograms / sizeof kPrograms[0], 10u);
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const std::string name = p.name;
        std::string written;

        ProgramRun run = runIn(folder, p, "--help", &written);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind("usage: " + name, 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");

        run = runIn(folder, p, "--version", &written);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, name + " " QUORVIX_VERSION "\n");

        run = runIn(folder, p, "--no-such-option", &written);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(name + ": ", 0), 0u) << run.err;
        EXPECT_EQ(written, "");

        run = runIn(folder, p, p.optionAsValue, &written);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(written, "");

        // A negative number is a value, refused for what it is: one line
        // naming the option and the text, then the pointer to --help.
        if (*p.negativeValue != '\0') {
            run = runIn(folder, p, p.negativeValue, &written);
            EXPECT_EQ(run.status, 2) << run.err;
            EXPECT_EQ(run.err.find("needs a value"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("not \""), std::string::npos) << run.err;
            EXPECT_EQ(run.err.substr(run.err.find('\n') + 1), "Try '" + name + " --help'.\n")
                << run.err;
            EXPECT_EQ(written, "");
        }

        // The viewer without arguments is the described application.
        if (name == "quorvix") continue;
        run = runIn(folder, p, "", &written);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_NE(run.err, "");
        EXPECT_EQ(written, "");
    }
    fs::remove_all(folder);
}

}  // namespace
