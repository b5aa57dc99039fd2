// The per-thread chain of listener calls in progress.
#include "client/ZetClientListenerCall.h"

namespace {

// Calls nest as a stack linked through outer_, so one thread can be inside several sessions at
// once.
thread_local const ZetClientListenerCall *tInnermost = nullptr;

} // namespace

ZetClientListenerCall::ZetClientListenerCall(ZetClientMediaSession *session)
    : session_(session), outer_(tInnermost), entered_(ZetSharedLockAcquireShared(&session->callbackGuard) != 0) {
    // A refused call stays off the chain, so its destructor has nothing to undo.
    if (entered_)
        tInnermost = this;
}

ZetClientListenerCall::~ZetClientListenerCall() {
    if (!entered_)
        return;
    tInnermost = outer_;
    // session_ is not touched after this release, which lets a waiting destruction proceed.
    ZetSharedLockReleaseShared(&session_->callbackGuard);
}

bool ZetClientListenerCall::ThreadIsInside(const ZetClientMediaSession *session) {
    for (const ZetClientListenerCall *call = tInnermost; call != nullptr; call = call->outer_)
        if (call->session_ == session)
            return true;
    return false;
}
