// The UI library module ("ZetUi"): counted start-up of what the drawing side
// needs (version, base library, video library, the log category, fonts, the
// window layer and the renderer's device factory) and the value types drawn over
// video (ZetUiText.h, ZetUiLabel.h, ZetUiFont.h).
#pragma once

#include "Os/ZetTypes.h"

ZetBool ZetUiInitialize(void);
void ZetUiUninitialize(void);
