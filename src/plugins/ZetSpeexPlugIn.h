// The Speex codec plug-ins ("SPEEX" over libspeex): the module that registers
// their log categories, and the two table getters. The clock rate of the
// negotiated format picks the mode: up to 8000 Hz narrowband, up to 16000 Hz
// wideband, above that ultra-wideband; a clock rate of 0 builds nothing. An
// encoder payload holds every whole Speex frame of one PCM frame back to back.
#pragma once

#include "client/ZetCodecPlugIn.h"

extern ZetLogCategory gZetSpeexPlugInLogCategory;
extern ZetLogCategory gZetSpeexEncoderPlugInLogCategory;
extern ZetLogCategory gZetSpeexDecoderPlugInLogCategory;

// Counted start and stop of the module.
ZetBool ZetSpeexPlugInInitialize(void);
void ZetSpeexPlugInUninitialize(void);

const ZetEncoderPlugInType *ZetSpeexEncoderPlugInGetType(void);
const ZetDecoderPlugInType *ZetSpeexDecoderPlugInGetType(void);
