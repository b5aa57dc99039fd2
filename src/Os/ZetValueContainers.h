// Containers of the base library's value records that the upper layers share:
// vectors of media formats and data buffers, and lists of data buffers (message
// queues). Moving a data buffer inside a vector keeps its bit position
// (elements move bitwise); copies share the block.
#pragma once

#include "Os/ZetDataBuffer.h"
#include "Os/ZetList.h"
#include "Os/ZetMediaFormat.h"
#include "Os/ZetVector.h"

ZET_ELEMENT_RECORD(ZetMediaFormat);
ZET_DECLARE_VECTOR(ZetMediaFormat);
ZET_DECLARE_VECTOR_SEARCH(ZetMediaFormat);

ZET_ELEMENT_RECORD(ZetDataBuffer);
ZET_DECLARE_VECTOR(ZetDataBuffer);
ZET_DECLARE_LIST(ZetDataBuffer);
