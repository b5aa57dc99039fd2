// The base utilities module: the version number and the transition curves.
// Every module table lists it first, ahead of the base layer.
#pragma once

#include "Os/ZetTypes.h"

ZetBool ZetUtilsInitialize(void);
void ZetUtilsUninitialize(void);
