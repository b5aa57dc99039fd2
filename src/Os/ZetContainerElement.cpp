// Out-of-line helpers shared by the container families.
#include "Os/ZetContainerElement.h"

#include <cstring>

void ZetContainers::MoveBytes(void *dst, const void *src, ZetSizeT bytes) { memmove(dst, src, bytes); }
