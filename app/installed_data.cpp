/*
 * Finds an installed Data/ folder from the running executable's own path, and falls back to it by
 * changing directory or by rewriting a single path. What exists relative to the working directory
 * is tried first and wins.
 */
#include "app/installed_data.h"

#include <unistd.h>

#include <climits>

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string appInstalledDataParent()
{
    char exe[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    std::string dir(exe);
    // For /opt/q/bin/quorvix this leaves /opt/q/bin, and the parent becomes
    // /opt/q/bin/../share/quorvix.
    dir.erase(dir.find_last_of('/'));
    const std::string parent = dir + "/../share/quorvix";
    return exists(parent + "/Data") ? parent : "";
}

int appUseInstalledData()
{
    if (exists("Data")) return 0;
    const std::string parent = appInstalledDataParent();
    return !parent.empty() && chdir(parent.c_str()) == 0 ? 1 : 0;
}

std::string appDataPath(const std::string& path)
{
    if (exists(path) || path.compare(0, 5, "Data/") != 0) return path;
    const std::string parent = appInstalledDataParent();
    if (parent.empty() || !exists(parent + "/" + path)) return path;
    return parent + "/" + path;
}
