// Helpers for the tool tests: scratch paths, running a tool, rendering frames.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "synth/synth.h"

// The process id keeps test programs that run side by side apart, while the same name gives the
// same path throughout one process.
inline std::string scratchPath(const std::string& name)
{
    return testing::TempDir() + "quorvix-tools-" + std::to_string(getpid()) + "-" + name;
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs "program args" through the shell from the project root.
inline ToolRun runTool(const std::string& program, const std::string& args)
{
    const std::string out = scratchPath("stdout"), err = scratchPath("stderr");
    // Changing directory first lets arguments such as Data/tolv.dat resolve. The arguments go in
    // unquoted, so callers quote their own paths.
    const std::string command = "cd '" QUORVIX_SOURCE_DIR "' && '" + program + "' " + args + " >'" +
                                out + "' 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    ToolRun run;
    // A shell ended by a signal has no exit status and gives -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = readText(out);
    run.err = readText(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}
