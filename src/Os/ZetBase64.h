// Base64 (RFC 4648, standard alphabet, '=' padding) for Basic proxy
// authentication, XML binary content and session descriptions.
#pragma once

#include "Os/ZetTypes.h"

// Room ZetBase64Encode needs for length bytes, terminator included.
constexpr ZetSizeT ZetBase64EncodedSize(ZetSizeT length) { return 4 * ((length + 2) / 3) + 1; }
// Writes 4 * ceil(length / 3) characters and a terminator.
void ZetBase64Encode(const void *data, ZetSizeT length, char *output);
// Room ZetBase64Decode may need for a text of textLength characters.
constexpr ZetSizeT ZetBase64DecodedSize(ZetSizeT textLength) { return 3 * ((textLength + 3) / 4); }
// Decodes a terminated text; fails on any character outside the alphabet, on a
// short group and on data after a group that ends in "==". lengthOut, when
// given, receives the number of bytes written.
ZetBool ZetBase64Decode(const char *text, void *output, ZetSizeT *lengthOut);
