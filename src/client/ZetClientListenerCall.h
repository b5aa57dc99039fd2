// One listener call of a media session: holds the session's callbackGuard
// shared for its scope (refused once destruction has begun) and marks the
// calling thread as inside that session's listener, so that the session can
// refuse to be destroyed under its own caller.
#pragma once

#include "client/ZetClientMediaSession.h"

class ZetClientListenerCall {
  public:
    explicit ZetClientListenerCall(ZetClientMediaSession *session);
    ~ZetClientListenerCall();
    ZetClientListenerCall(const ZetClientListenerCall &) = delete;
    ZetClientListenerCall &operator=(const ZetClientListenerCall &) = delete;

    // False when the guard refused: make no call.
    bool Entered() const { return entered_; }
    const ZetClientMediaSessionCallbacks &Callbacks() const { return session_->callbacks; }

    // True while the calling thread is inside a listener call of the session.
    static bool ThreadIsInside(const ZetClientMediaSession *session);

  private:
    ZetClientMediaSession *session_;
    const ZetClientListenerCall *outer_; // the thread's enclosing call, of any session
    bool entered_;
};
