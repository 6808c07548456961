// Sanitizer builds only: keeps the loaded GL driver mapped until the process
// ends. The driver is otherwise unloaded at exit before the leak checker
// reports, and its own allocations then carry no module name that the
// project's suppressions could match.
#include "app/app.h"

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>

#include <cstring>

static int pinDriver(struct dl_phdr_info* info, size_t, void*)
{
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "_dri.so") != nullptr)
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

void appPinGlDriver() { dl_iterate_phdr(pinDriver, nullptr); }
#else
void appPinGlDriver() {}
#endif
