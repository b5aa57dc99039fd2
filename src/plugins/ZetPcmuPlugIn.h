// The "PCMU" codec (G.711 µ-law): an encoder that turns 16-bit PCM frames into
// one byte per sample, and a decoder that turns received payloads into 16-bit
// mono frames at 8000 Hz. Neither takes a lock: the send path feeds the
// encoder one frame at a time, the receiver the decoder one packet at a time.
// A decoded frame is borrowed by the host for the call; a host that keeps its
// samples keeps them intact (the decoder never writes into a shared block).
#pragma once

#include <cstdint>

#include "client/ZetCodecPlugIn.h"

// The static tables, registered under "PCMU".
const ZetEncoderPlugInType *ZetPcmuEncoderPlugInGetType(void);
const ZetDecoderPlugInType *ZetPcmuDecoderPlugInGetType(void);

// The G.711 µ-law rule over count samples or codes (the plug-ins' kernels).
void ZetPcmuEncode(const int16_t *samples, uint32_t count, uint8_t *codes);
void ZetPcmuDecode(const uint8_t *codes, uint32_t count, int16_t *samples);
