/* The client API header compiled as C99 (with -Werror): its asserts hold under
 * a C compiler too, and the records this unit fills are read back byte by byte
 * by the C++ tests, so both languages agree on every layout. */
#include "app/NorvuClient.h"

#include <string.h>

void NorvuClientHeaderFillFromC(NorvuClientPrivateRequest *envelope, NorvuClientOutEventMouse_ *mouse,
                                NorvuClientPrivateOutEventWsoapGuestLink *guestLink) {
    memset(envelope, 0, sizeof *envelope);
    envelope->requestType = NORVU_CLIENT_PRIVATE_REQUEST_SET_LAYOUT_RECT;
    envelope->data = UINT64_C(0x1122334455667788);
    envelope->dataSize = sizeof(NorvuRect);
    envelope->index = 7;

    memset(mouse, 0, sizeof *mouse);
    mouse->button = 1;
    mouse->count = 2;
    mouse->xPos = -3;
    mouse->yPos = 4;
    mouse->command = 1;
    mouse->scrollDeltaZ = -5;

    memset(guestLink, 0, sizeof *guestLink);
    guestLink->head.typeRequest = NORVU_CLIENT_WSOAP_REQUEST_GUEST_LINK;
    guestLink->isLocked = 1;
    strcpy(guestLink->un, "guest");
    guestLink->result = NORVU_CLIENT_GUEST_LINK_RESULT_WRONG_PIN;
    guestLink->fault = NORVU_CLIENT_GUEST_LINK_FAULT_ACCESS_RESTRICTED;
}
