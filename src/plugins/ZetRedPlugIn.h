// The RED plug-ins (RFC 2198 redundant audio): one inner codec instance per
// binding of the RED format, oldest block first, the last binding the
// primary. The encoder sends nothing until it holds as many frames as there
// are bindings, then one payload per frame, reusing the previous payload's
// blocks where they carry the same frame; the decoder plays only blocks newer
// than the last packet, through its inner decoders. An inner codec's user
// value is its RED instance; inner instances belong to the RED instance.
#pragma once

#include "client/ZetCodecPlugIn.h"

extern ZetLogCategory gZetRedPlugInLogCategory;
extern ZetLogCategory gZetRedEncoderPlugInLogCategory;
extern ZetLogCategory gZetRedDecoderPlugInLogCategory;

// Counted start and stop of the module.
ZetBool ZetRedPlugInInitialize(void);
void ZetRedPlugInUninitialize(void);

const ZetEncoderPlugInType *ZetRedEncoderPlugInGetType(void);
const ZetDecoderPlugInType *ZetRedDecoderPlugInGetType(void);
