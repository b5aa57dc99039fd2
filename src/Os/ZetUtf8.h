// UTF-8 <-> UTF-16 for the BMP, one 16-bit unit per sequence. Decoding takes
// one-, two- and three-byte sequences only (four-byte ones are invalid);
// overlong forms and surrogate values pass. Surrogate pairs are not combined.
#pragma once

#include "Os/ZetTypes.h"

// Converts up to the NUL (or a sequence decoding to 0) and writes a 0 unit.
// out needs one unit per input byte plus one; it may be partly written when
// the result is ZET_FALSE (invalid input), and count is set only on success.
ZetBool ZetUtf8ToUtf16(const char *text, uint16_t *out, ZetSizeT *count);
// Decodes one sequence at *cursor and advances past it; on invalid input
// returns ZET_FALSE with the cursor unchanged.
ZetBool ZetUtf8DecodeChar(const char **cursor, uint16_t *unit);
// Writes one to three bytes per unit and a NUL; out needs three bytes per unit
// plus one. Returns the number of bytes before the NUL.
ZetSizeT ZetUtf16ToUtf8(const uint16_t *units, char *out);
