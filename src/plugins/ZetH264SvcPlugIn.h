// The H.264-SVC plug-in module: the encoder and decoder plug-ins, their codec
// and payload modules and their log categories, started and stopped as one.
#pragma once

#include "Os/ZetTypes.h"

// Counted: only the first call starts the module, the matching last stops it.
ZetBool ZetH264SvcPlugInInitialize(void);
void ZetH264SvcPlugInUninitialize(void);
