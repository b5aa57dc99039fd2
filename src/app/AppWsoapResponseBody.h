// The portal's SOAP answers parsed into the records generated from
// AppWsoapResponse.xsd: the entry point every operation's parser uses and the
// matching release. The accessors (WsoapResponsesGet<element>,
// Wsoap<record>Get<element>) come with the generated header.
#pragma once

#include "AppWsoapResponse.h"

// A new tree from the answer's text, or null (logged by the binder) when it does not match.
WsoapResponseBody *WsoapResponseBodyCreateFromXml(const char *text, ZetAllocator *allocator);
// Destructs the whole tree and returns it to its allocator; null is ignored.
void WsoapResponseBodyDelete(WsoapResponseBody *body);
