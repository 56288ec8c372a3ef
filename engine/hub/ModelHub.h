// The hub's header under its former name, for code that still includes "ModelHub.h".
#pragma once

#include "ambrel/ModelHub.h"
