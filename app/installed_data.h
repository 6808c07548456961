// Where installed programs find Data/: beside their bin/ folder, in
// share/quorvix/Data. Programs run from the source tree or from a folder
// holding Data/ are not affected.
#pragma once

#include <string>

// The folder holding the installed Data/ (".../share/quorvix"), or "" when
// this program does not run from an installed bin/.
std::string appInstalledDataParent();

// When the working directory has no Data/ and an installed one exists, make
// its parent the working directory so the fixed relative paths resolve there.
// Returns 1 when it changed directory, 0 otherwise.
int appUseInstalledData();

// path itself when it exists or does not start with "Data/"; otherwise the
// same file under the installed Data/ when that exists.
std::string appDataPath(const std::string& path);
