// Kept for programs written against version 2.0; the settings record lives in base/settings.h.
#pragma once
#include "../base/settings.h"
