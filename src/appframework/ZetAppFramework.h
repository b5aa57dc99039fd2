// The application framework module: one counted initialiser over nine rows
// (version, base layer, UI library, client library, device manager, SCIP, the
// H.264-SVC plug-in, the framework loop, the log category; the client library's
// row also gives the conference-server client the local participant's
// functions), and the framework
// loop itself: the "Socket/Timer loop" thread with a default TCP and UDP
// transport registered in the global transport manager. Bring it up and down
// from one thread at a time.
#pragma once

#include "Os/ZetLog.h"
#include "Os/ZetTypes.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetTransport.h"

// "ZetAppFramework"; ZET_LOG_CATEGORY_INVALID until the first initialisation.
extern ZetLogCategory gZetAppFrameworkLogCategory;

#define ZET_APP_FRAMEWORK_ROW_COUNT 9u

ZetBool ZetAppFrameworkInitialize(void);
void ZetAppFrameworkUninitialize(void);

// Test seam: called with the row number (1 to 9) before each row's
// initialiser and uninitialiser; ZET_FALSE before an initialiser fails that
// row without running it. Null removes the hook.
typedef ZetBool (*ZetAppFrameworkRowHook)(uint32_t row, ZetBool initialising);
void ZetAppFrameworkSetRowHook(ZetAppFrameworkRowHook hook);

// The framework loop and its transports; null while the loop is down.
ZetSocketTimerLoop *ZetAppGetSocketTimerLoop(void);
ZetTransport *ZetAppGetTcpTransport(void);
ZetTransport *ZetAppGetUdpTransport(void);

// Put the default transport of a kind in or out of the global transport
// manager (a call's own transport of that kind takes its place meanwhile).
ZetBool ZetAppRegisterSignalingTransport(void);
void ZetAppUnregisterSignalingTransport(void);
ZetBool ZetAppRegisterMediaTransport(void);
void ZetAppUnregisterMediaTransport(void);
