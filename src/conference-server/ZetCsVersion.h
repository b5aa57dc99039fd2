// Dotted protocol version texts ("1.6.2", "1.0.1.0") split into their numbers; the
// one splitter of the conference-server modules.
#pragma once

#include "Os/ZetTypes.h"

// Sets every given output to 0, then reads up to four '.'-separated parts, each as the
// decimal digits at its start (a number past 32 bits reads as 0xFFFFFFFF), into the
// outputs that are given. False for a null or empty text or one that starts with '.';
// an empty later part ("1..3", "1.") ends the split successfully.
ZetBool ZetCsVersionParse(const char *text, uint32_t *major, uint32_t *minor, uint32_t *sub, uint32_t *build);
