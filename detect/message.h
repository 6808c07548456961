// Kept for programs written against version 2.0; messages live in base/message.h.
#pragma once
#include "../base/message.h"
