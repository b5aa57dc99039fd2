// Glix documents over the generated GLIX20 binding.
#include "conference-server/GlixMessage.h"

#include "Os/ZetNamedLogCategory.h"

namespace {

ZetNamedLogCategory gGlixMessageGlixLog("AppGlix");

// The binder passes over an absent choice (other vocabularies have empty bodies);
// every Glix choice but the response's is required. None of them sits in a list.
bool RequiredChoicesMade(const GLIX20Message *message) {
    const GLIX20MessageSelection *selection = &message->messageSelection;
    if (const GLIX20RequestMessage *request = GLIX20MessageSelectionGetRequest(selection)) {
        const GLIX20RequestSelection *body = &request->requestSelection;
        const GLIX20EventNotifyRequest *notify = GLIX20RequestSelectionGetEventNotify(body);
        const GLIX20PublishRequest *publish = GLIX20RequestSelectionGetPublishCapabilities(body);
        return body->kind != 0 && (notify == nullptr || notify->notificationSelection.kind != 0) &&
               (publish == nullptr || publish->capabilitySelection.kind != 0);
    }
    if (const GLIX20IndicationMessage *indication = GLIX20MessageSelectionGetIndication(selection))
        return indication->indicationSelection.kind != 0;
    return selection->kind != 0;
}

} // namespace

GLIX20Message *GlixMessageParse(const char *text, ZetAllocator *allocator) {
    if (text == nullptr || allocator == nullptr)
        return nullptr;
    GLIX20Message *message = GLIX20ParseCStr(text, allocator);
    if (message != nullptr && !RequiredChoicesMade(message)) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, gGlixMessageGlixLog.Get(), "Glix document without a required selection");
        GLIX20Destroy(message);
        return nullptr;
    }
    return message;
}

ZetBool GlixMessageSerialize(const GLIX20Message *message, ZetBool withNamespace, ZetBool compact, ZetString *text) {
    if (message == nullptr || text == nullptr)
        return ZET_FALSE;
    const ZetSizeT length = ZetStringLength(text);
    if (GLIX20Serialize(message, withNamespace, compact, text))
        return ZET_TRUE;
    // A document is never handed on half-written.
    ZetStringResize(text, length, '\0');
    return ZET_FALSE;
}

void GlixMessageDestroy(GLIX20Message *message) { GLIX20Destroy(message); }
