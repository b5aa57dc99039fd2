// The STUN stream framer: STUN messages over a stream connection, cut by their
// own header's length; sending adds nothing. Its only user is the STUN endpoint;
// it logs under "ZetStun" and, for a broken stream, under the transport's category.
#pragma once

#include "transport/ZetStreamFramer.h"

typedef struct ZetStunStreamFramer {
    ZetStreamFramer baseFramer;
    ZetString receiveBuffer;
    uint32_t pending; // total length of the message at the front; 0 while unknown
    ZetBool *destructed;
} ZetStunStreamFramer;

ZetStunStreamFramer *ZetStunStreamFramerConstruct(ZetStunStreamFramer *framer, ZetAllocator *allocator);
void ZetStunStreamFramerDestruct(ZetStunStreamFramer *framer);
ZetBool ZetStunStreamFramerDataReceived(ZetStreamFramer *framer, void *userData, const uint8_t *data,
                                        ZetSizeT length, uint32_t reserved, ZetStreamFramerPacketCallback callback,
                                        void *callbackData);
ZetBool ZetStunStreamFramerSendData(ZetStreamFramer *framer, void *userData, const ZetSocketBuffer *buffers,
                                    ZetSizeT count, ZetBool lastPiece, ZetStreamFramerSendFunction send,
                                    void *sendData);
