// The requests the logic answers by default: sign-in's, the volumes, the
// configuration, the private-request envelope and, inside it, the audio debug
// window of the application objects.
// Every other request is unknown.
#include <cstring>

#include "Os/ZetNamedLogCategory.h"
#include "app/AppAudioControl.h"
#include "app/AppConfigurationRequests.h"
#include "app/AppDeviceSelect.h"
#include "app/AppFecc.h"
#include "app/AppLogic.h"
#include "app/AppShare.h"
#include "app/AppSignIn.h"
#include "app/NorvuClient.h"
#include "appframework/ZetAudioDebugDialog.h"

namespace {

// The client library registers it.
ZetNamedLogCategory gEventsCategory("AppEvents");

} // namespace

void AppLogicSetAudioDebugDialog(AppLogic *logic, ZetAudioDebugDialog *dialog) {
    ZetMutexGuard guard(&logic->lock);
    logic->audioDebugDialog = dialog;
}

ZetBool AppLogicShowAudioDebugWindow(AppLogic *logic) {
    // Shown under the lock, so that the dialog cannot be taken away meanwhile;
    // the dialog's thread never takes it.
    ZetMutexGuard guard(&logic->lock);
    if (logic->audioDebugDialog == nullptr)
        return ZET_FALSE;
    ZetAudioDebugDialogShow(logic->audioDebugDialog);
    return ZET_TRUE;
}

void AppLogicGetPid(AppLogic *logic, char *out, uint32_t size) {
    if (size == 0)
        return;
    ZetMutexGuard guard(&logic->lock);
    size_t n = strnlen(logic->pid, sizeof logic->pid - 1);
    if (n > size - 1)
        n = size - 1;
    memcpy(out, logic->pid, n);
    out[n] = '\0';
}

void AppLogicSetPid(AppLogic *logic, const char *pid) {
    ZetMutexGuard guard(&logic->lock);
    const size_t n = strnlen(pid, sizeof logic->pid - 1);
    memcpy(logic->pid, pid, n);
    logic->pid[n] = '\0';
}

int32_t AppLogicOnDefaultRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size) {
    int32_t result = NORVU_CLIENT_REQUEST_RESULT_UNKNOWN;
    if (AppSignInOnRequest(logic, request, record, size, &result) ||
        AppAudioControlOnRequest(logic, request, record, size, &result) ||
        AppConfigurationRequestsOnRequest(logic, request, record, size, &result) ||
        AppShareOnRequest(logic, request, record, size, &result))
        return result;
    if (request == NORVU_CLIENT_REQUEST_GET_FECC_LIST)
        return AppFeccOnGuiGetFeccListRequest(logic, record, size);
    if (request == NORVU_CLIENT_REQUEST_GET_CONFERENCE_INFO)
        return AppFeccOnGuiGetGeneralConferenceInfoRequest(logic, record, size);
    if (request != NORVU_CLIENT_REQUEST_PRIVATE) {
        ZET_LOG_WARNING(gEventsCategory.Get(), "Got an unhandled NorvuClientRequest!");
        return NORVU_CLIENT_REQUEST_RESULT_UNKNOWN;
    }
    if (record == nullptr || size != sizeof(NorvuClientPrivateRequest))
        return NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE;
    NorvuClientPrivateRequest envelope;
    memcpy(&envelope, record, sizeof envelope);
    if (AppConfigurationRequestsOnPrivateRequest(logic, &envelope))
        return NORVU_CLIENT_REQUEST_RESULT_DONE;
    switch (envelope.requestType) {
    case NORVU_CLIENT_PRIVATE_REQUEST_SHOW_AUDIO_DEBUG_WINDOW:
        AppLogicShowAudioDebugWindow(logic); // without the application objects nothing happens
        break;
    case NORVU_CLIENT_PRIVATE_REQUEST_SET_PID: {
        // The page's text is taken only from a record of its size, and never beyond it.
        const auto *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(envelope.data));
        if (text != nullptr && envelope.dataSize == sizeof logic->pid) {
            char pid[sizeof logic->pid];
            memcpy(pid, text, sizeof pid - 1);
            pid[sizeof pid - 1] = '\0';
            AppLogicSetPid(logic, pid);
        }
        break;
    }
    case NORVU_CLIENT_PRIVATE_REQUEST_SET_ENABLE_CLIENT_LINK:
        if (envelope.data != 0 && envelope.dataSize >= 1)
            logic->clientLinkEnabled = *reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(envelope.data));
        break;
    case NORVU_CLIENT_PRIVATE_REQUEST_SET_GUI_WINDOW: {
        // A 64-bit record from the plug-ins, 32-bit from older callers.
        const void *data = reinterpret_cast<const void *>(static_cast<uintptr_t>(envelope.data));
        if (data == nullptr || envelope.dataSize < 4)
            break;
        uint64_t window = 0;
        if (envelope.dataSize >= 8) {
            memcpy(&window, data, 8);
        } else {
            uint32_t narrow;
            memcpy(&narrow, data, 4);
            window = narrow;
        }
        SetGuiWindow(logic, window);
        break;
    }
    case NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES:
    case NORVU_CLIENT_PRIVATE_REQUEST_SET_DEVICES: {
        // The page's record is used only when it has the record's size.
        auto *devices = reinterpret_cast<AppDevicesWithState *>(static_cast<uintptr_t>(envelope.data));
        if (devices == nullptr || envelope.dataSize != sizeof(AppDevicesWithState))
            break;
        if (envelope.requestType == NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES)
            OnGuiGetDevicesWithState(logic, devices);
        else
            OnGuiSetDevicesWithState(logic, devices);
        break;
    }
    default:
        ZET_LOG_WARNING(gEventsCategory.Get(),
                        "Received NORVU_CLIENT_REQUEST_PRIVATE that is unknown!(requestType = %d)",
                        (int)envelope.requestType);
        break;
    }
    // The envelope's answer: the private request ran, whatever it found.
    return NORVU_CLIENT_REQUEST_RESULT_DONE;
}
