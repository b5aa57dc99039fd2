// A Glix document as a peer hands it to the application client: any bytes, read as
// the NUL-ended text of an EMCP application message or a data-channel payload, through
// GlixMessageParse. What parses is written back, bare and qualified, and must read back
// equal; then it is read as the client delivers it to its owner, through every getter
// of the typed transactions, past the end of the peer's lists too. The counting heap
// checks that nothing leaks.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZetFuzzDocuments.h"
#include "ZetFuzzHeap.h"
#include "conference-server/AppGlixClient.h"
#include "conference-server/AppGlixTransaction.h"
#include "conference-server/GlixMessage.h"

namespace {

// Every read an owner can make; the results only need to be safe to take.
void ReadAsOwner(const AppGlixTransaction *t) {
    volatile uintptr_t sink = 0;
    const char *texts[] = {
        AppGlixBindUserTransactionGetUsername(t),           AppGlixBindUserTransactionGetChallenge(t),
        AppGlixBindUserTransactionGetDisplayName(t),        AppGlixBindUserTransactionGetLanguage(t),
        AppGlixRemoteControlTransactionGetSourceUri(t),     AppGlixRemoteControlTransactionGetCameraCommandId(t),
        AppGlixRemoteControlTransactionGetCameraCommandData(t),
    };
    for (const char *text : texts)
        sink = sink + (text != nullptr ? strlen(text) : 0);
    for (uint32_t source = 0; source <= APPGLIX_MEDIA_SOURCE_NOT_PRESENT; ++source)
        for (uint32_t type = 0; type <= APPGLIX_MEDIA_TYPE_NOT_PRESENT; ++type)
            if (const uint32_t *bitrate = AppGlixBindUserTransactionGetBitrateLimit(t, source, type))
                sink = sink + *bitrate;
    uint32_t dscp[5] = {};
    sink = sink + AppGlixBindUserTransactionGetDscpValues(t, dscp) + dscp[4];
    sink = sink + AppGlixEventNotifyTransactionIsFeccEndpointUpdate(t) +
           AppGlixEventNotifyTransactionIsConferenceInfoUpdate(t);
    if (const ZetVector<ZetString> *list = AppGlixEventNotifyTransactionGetFeccEndpointList(t))
        for (const ZetString *uri = list->begin; uri != list->end; ++uri)
            sink = sink + ZetStringLength(uri);
    for (const ZetBool *flag :
         {AppGlixEventNotifyTransactionGetRecording(t), AppGlixEventNotifyTransactionGetWebcasting(t)})
        sink = sink + (flag != nullptr ? *flag : 0);
    sink = sink + AppGlixRemoteControlTransactionGetCameraControl(t) + AppGlixMediaControlTransactionGetCommand(t);
    const uint32_t count = AppGlixMediaControlTransactionGetMediaCount(t);
    for (uint32_t i = 0; i <= count; ++i)
        sink = sink + AppGlixMediaControlTransactionGetMediaType(t, i) +
               AppGlixMediaControlTransactionGetMediaSource(t, i);
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = AppGlixClientInitialize();
    if (!up)
        return 0;
    const int before = gZetFuzzLiveBlocks;
    ZetFuzzDocumentRoundTrip<GLIX20Message>(
        data, size, ZetFuzzCountingHeap(),
        [](const void *bytes, ZetSizeT length, ZetAllocator *allocator) {
            const std::string text(static_cast<const char *>(bytes), length);
            return GlixMessageParse(text.c_str(), allocator);
        },
        GlixMessageSerialize, GLIX20MessageEqual, GlixMessageDestroy);
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (GLIX20Message *message = GlixMessageParse(text.c_str(), ZetFuzzCountingHeap())) {
        AppGlixTransaction transaction{};
        transaction.request = message;
        ReadAsOwner(&transaction);
        GlixMessageDestroy(message);
    }
    if (gZetFuzzLiveBlocks != before)
        abort();
    return 0;
}
