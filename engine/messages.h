// The engine's numbered texts, as the components know them. The table lives in engine/base/,
// below the codec and format layers that use it.
#pragma once

#include "engine/base/messages.h"
