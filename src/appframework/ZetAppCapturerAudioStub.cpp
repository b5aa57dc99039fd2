// The capturer without its audio and share side: every step does nothing.
#include "appframework/ZetAppCapturerInternal.h"

void ZetAppCapturerAudioAttach_(ZetAppCapturer *) {}
void ZetAppCapturerAudioDetach_(ZetAppCapturer *) {}
void ZetAppCapturerOnAudioEncoderCreated_(ZetAppCapturer *, const ZetLocalSource *, ZetEncoderPlugIn *) {}
void ZetAppCapturerOnShareEncoderCreated_(ZetAppCapturer *, const ZetLocalSource *, ZetEncoderPlugIn *) {}
void ZetAppCapturerOnShareEncoderReleased_(ZetAppCapturer *, const ZetLocalSource *) {}
void ZetAppCapturerAudioTeardown_(ZetAppCapturer *) {}
