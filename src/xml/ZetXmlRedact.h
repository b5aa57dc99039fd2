// Redaction of secrets in XML text before it reaches a trace. Every SENT,
// RECEIVED or debug trace of packet or document text goes through here: the
// values of SRTP keys and salts, ICE passwords and authentication info become "***".
#pragma once

#include "Os/ZetString.h"

// Elements and attributes whose local name is key, k, salt, password, pw,
// authinfo, auth, or one of the portal's PIN, pin, roomPIN, moderatorPIN,
// webCastPIN, authToken, pak and BrowserAccessKey, or the application protocol's
// Challenge and ChallengeResponse keep their names; their values (an element's whole content)
// are replaced by "***". Text cut short inside a secret ends with "***". Any
// other text is copied unchanged. ZET_FALSE when the output cannot grow.
ZetBool ZetXmlRedactSecrets(const char *text, ZetSizeT length, ZetString *output);
