// Operations under which the application logic runs without a network or
// devices: the manager clients are only addresses and every call succeeds.
#pragma once

#include "app/AppLogic.h"

// Builds one table of stub operations and returns its address, so that the application logic can
// be driven with nothing behind it. The two operations that create a client return the address of
// a static buffer, which is non-null, and the other stubs take that pointer without reading
// through it. No stub keeps or calls a callback it is given.
inline const AppLogicOperations *AppLogicNoClientOperations() {
    // Static storage lets the lambdas below use the buffer without capturing it; a lambda with a
    // capture would not convert to a plain function pointer.
    alignas(8) static char client[8];
    // The entries are positional, so their order must follow the members of AppLogicOperations.
    // Two entries that take only an AppEmcpClient answer ZET_FALSE, and one answers 0.
    static const AppLogicOperations operations = {
        [](const char *, AppEmcpEventCallback, AppEmcpMessageCallback, void *, ZetAllocator *) {
            return reinterpret_cast<AppEmcpClient *>(client);
        },
        [](AppEmcpClient *) -> ZetBool { return ZET_TRUE; },
        [](AppEmcpClient *) {},
        [](AppEmcpClient *, uint32_t, void *) {},
        [](AppEmcpClient *, const uint8_t *, ZetSizeT) -> ZetBool { return ZET_TRUE; },
        [](const char *, AppGlixEventCallback, AppGlixSendCallback, void *, ZetAllocator *) {
            // The same buffer serves as both kinds of client, which works because no stub looks
            // inside it.
            return reinterpret_cast<AppGlixClient *>(client);
        },
        [](AppGlixClient *) -> ZetBool { return ZET_TRUE; },
        [](AppGlixClient *) -> ZetBool { return ZET_TRUE; },
        [](AppGlixClient *) {},
        [](AppGlixClient *, const char *, ZetSizeT) -> ZetBool { return ZET_TRUE; },
        [](AppGlixTransaction *) {},
        [](AppLogic *, const void *, uint32_t) {},
        [](AppLogic *) {},
        [](AppLogic *) {},
        [](AppLogic *) {},
        [](ZetVideoCapturerManager *, ZetVideoCapturerManagerEventCallback, void *) -> ZetBool { return ZET_TRUE; },
        [](ZetVideoCapturerManager *) {},
        [](ZetAudioCapturerManager *, ZetAudioCapturerManagerCallback, void *) -> ZetBool { return ZET_TRUE; },
        [](ZetAudioCapturerManager *) {},
        [](ZetAudioPlaybackManager *, ZetAudioPlaybackManagerCallback, void *) -> ZetBool { return ZET_TRUE; },
        [](ZetAudioPlaybackManager *) {},
        [](AppEmcpClient *, const AppEmcpClientStartInfo *) -> ZetBool { return ZET_TRUE; },
        [](AppEmcpClient *) -> ZetBool { return ZET_FALSE; },
        [](AppEmcpClient *) -> ZetBool { return ZET_FALSE; },
        [](AppEmcpClient *, char *out, uint32_t size) {
            // With size 0 there is no room even for the terminator; otherwise the caller reads an
            // empty string.
            if (size > 0)
                out[0] = '\0';
        },
        [](AppEmcpClient *) -> uint32_t { return 0; },
        [](AppLogic *, const void *, uint32_t, const char *, const char *, const char *,
           void (*)(AppLogic *, uint32_t, const void *, uint32_t)) {},
        [](AppLogic *, uint32_t, uint32_t) {},
        [](AppEmcpClient *, uint32_t) -> ZetBool { return ZET_TRUE; },
        [](AppEmcpClient *) -> ZetBool { return ZET_TRUE; },
        [](AppEmcpClient *) -> ZetBool { return ZET_TRUE; },
        [](AppEmcpClient *, const char *, const char *) -> ZetBool { return ZET_TRUE; },
    };
    return &operations;
}
