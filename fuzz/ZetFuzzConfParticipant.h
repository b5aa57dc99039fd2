// The local participant of a conference client in the fuzz targets: a URI,
// one conference member "bob" (any host) and sends that take only documents.
#pragma once

#include <cstring>

#include "conference-server/ZetCsConfClient.h"

struct ZetFuzzConfParticipant {
    ZetUri uri;
};

inline ZetFuzzConfParticipant gZetFuzzConfParticipant;
inline int gZetFuzzConfRemoteTag;

inline ZetLocalParticipant *ZetFuzzConfParticipantHandle() {
    return reinterpret_cast<ZetLocalParticipant *>(&gZetFuzzConfParticipant);
}

inline const ZetCsConfClientParticipantOps kZetFuzzConfParticipantOps = {
    [](ZetLocalParticipant *) -> const ZetUri * { return &gZetFuzzConfParticipant.uri; },
    [](ZetLocalParticipant *, ZetRemoteParticipant *out, const ZetUri *uri) -> ZetRemoteParticipant * {
        if (ZetStringLength(&uri->user) != 3 || memcmp(ZetStringCStr(&uri->user), "bob", 3) != 0)
            return nullptr;
        out->impl = reinterpret_cast<ZetRemoteParticipantImpl *>(&gZetFuzzConfRemoteTag);
        return out;
    },
    [](ZetRemoteParticipant *) {},
    [](ZetLocalParticipant *, ZetRemoteParticipant *, const char *, const char *text) -> uint32_t {
        return text[0] == '<' ? 0 : 3;
    },
};
