// The local participant's address check; the record's call behaviour builds on it.
#include "client/ZetLocalParticipant.h"

ZetBool ZetLocalParticipantIsLocalAddress(const ZetLocalParticipant *participant, const ZetUri *uri) {
    for (const ZetUri *a = participant->localAddresses.begin; a != participant->localAddresses.end; ++a)
        if (ZetUriEqual(a, uri))
            return ZET_TRUE;
    return ZET_FALSE;
}
