/*
 * Guards the generated XML reader, answering null without an allocator, and forwards tree release.
 */
#include "app/AppWsoapResponseBody.h"

WsoapResponseBody *WsoapResponseBodyCreateFromXml(const char *text, ZetAllocator *allocator) {
    return allocator != nullptr ? AppWsoapResponseParseCStr(text, allocator) : nullptr;
}

void WsoapResponseBodyDelete(WsoapResponseBody *body) { AppWsoapResponseDestroy(body); }
