/*
 * Builds and tears down the property list and the response record that pass between a caller and a
 * session. Properties go into a string map made with the list's allocator, and a lookup hands back
 * a pointer into that map, so a value found must not be used once its list is destructed. A new
 * response already reads as unanswered.
 */
#include "app/ZetHttpStack.h"

#include <string.h>

ZetHttpProperties *ZetHttpPropertiesConstruct(ZetHttpProperties *properties, ZetAllocator *allocator) {
    properties->progress = nullptr;
    properties->progressUserData = nullptr;
    properties->file = nullptr;
    if (ZetUnordered_ZetString__ZetStringConstruct(&properties->values, ZetStringHash, 0, allocator, allocator) ==
        nullptr)
        return nullptr;
    return properties;
}

void ZetHttpPropertiesDestruct(ZetHttpProperties *properties) {
    ZetUnordered_ZetString__ZetStringDestruct(&properties->values);
}

ZetBool ZetHttpPropertiesSet(ZetHttpProperties *properties, const char *name, const char *value) {
    ZetAllocator *allocator = properties->values.nodes.allocator;
    ZetPair_ZetString__ZetString pair;
    if (ZetPair_ZetString__ZetStringConstructCStr(&pair, name, value, allocator) == nullptr)
        return ZET_FALSE;
    ZetUnorderedInsertResult_ZetString__ZetString inserted =
        ZetUnordered_ZetString__ZetStringInsert(&properties->values, &pair);
    // The local pair is destructed whether or not the insert worked. A key that is already present
    // still yields a node, so setting it again returns true with the first value kept.
    ZetPair_ZetString__ZetStringDestruct(&pair);
    return inserted.node != nullptr;
}

const ZetString *ZetHttpPropertiesGet(const ZetHttpProperties *properties, const char *name) {
    ZetString key;
    // The key borrows the caller's characters for this lookup and has no allocator, so it must not
    // be destructed.
    ZetStringConstructDefault(&key, nullptr);
    key.chars = const_cast<char *>(name);
    key.length = strlen(name);
    ZetUnorderedNode_ZetString__ZetString *node = ZetUnordered_ZetString__ZetStringFind(&properties->values, &key);
    return node != ZetUnordered_ZetString__ZetStringEnd(&properties->values) ? &node->value.second : nullptr;
}

ZetHttpResponse *ZetHttpResponseConstruct(ZetHttpResponse *response, ZetAllocator *allocator) {
    ZetStringConstructDefault(&response->body, allocator);
    ZetStringConstructDefault(&response->location, allocator);
    ZetStringConstructDefault(&response->peerKeyPin, allocator);
    response->status = ZET_HTTP_STATUS_NO_ANSWER;
    response->pluginResult = ZET_HTTP_RESULT_NO_HANDLE;
    return response;
}

void ZetHttpResponseDestruct(ZetHttpResponse *response) {
    ZetStringDestruct(&response->body);
    ZetStringDestruct(&response->location);
    ZetStringDestruct(&response->peerKeyPin);
}
