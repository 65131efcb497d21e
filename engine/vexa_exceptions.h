// The engine's exception family, as the components' callers know it. The classes live in
// engine/base/, below the codec and format layers that raise them.
#pragma once

#include "engine/base/engine_exceptions.h"
