// The binder: tokenizer callbacks walk the schema's descriptors on a fixed
// array of contexts. A context's value is made when its element is matched
// (a particle only tried during a search costs no allocation) and is stored
// into the parent when the context goes, unless the binder is failing or
// resetting: then every value is destroyed unstored. A value whose contents
// went into its parent is emptied and kept for the next element of its type,
// so a binder stops allocating value blocks once it has seen each type.
#include "xml/ZetXsdParser.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Os/ZetCString.h"
#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"

struct ZetXsdParserCtxt {
    const ZetXsdElementDescriptor *particle;
    char matchedName[ZET_XML_MAX_NAME_LENGTH + 1];
    int32_t position;    // particle of the group being tried; -1 before the first
    int32_t occurrences; // how often the particle has been entered
    ZetString text;      // character data, or the rebuilt markup of kept content
    ZetVector_ZetUint32 missing; // indices of the required attributes not yet seen
    void *parentTarget;
    void *value;
    void *item;
    void *target;
    ZetBool closed;
    ZetBool firstChildPending;
    ZetBool pending; // something was stored into the target since the last commit
    ZetBool stored;  // the value goes into the parent when the context goes
    ZetBool inChoice;
    ZetBool inside;   // an element whose start tag was read and whose end tag was not yet
    ZetBool extended; // the derived part of an extension was entered
};

namespace {

ZetLogCategory gXsdCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gXmlCategory = ZET_LOG_CATEGORY_INVALID;
int32_t gXsdInitCount = 0;
int32_t gXmlInitCount = 0;
// Only number the info and debug lines.
std::atomic<int32_t> gStartCount{0}, gEndCount{0}, gAttributeCount{0};

// Status of a search: a match may still come, the group cannot start with the
// name, or the document is wrong.
enum SearchStatus { SEARCH_GOING = 1, SEARCH_CANNOT_START = -2, SEARCH_FAILED = -1 };

// A larger text buffer is given back when its context goes, so one big
// element does not pin memory for the binder's life.
constexpr ZetSizeT kKeptTextCapacity = 4096;

#define XSD_LOG(level, ...) ZET_LOG((level), gXsdCategory, __VA_ARGS__)
// A trace line of every element, attribute or text: its numbering (a shared
// counter) and its arguments cost nothing unless the binder's category traced
// when the parse call began.
#define XSD_TRACE(binder, level, ...)                                                                                  \
    do {                                                                                                               \
        if ((binder)->traced)                                                                                          \
            XSD_LOG((level), __VA_ARGS__);                                                                             \
    } while (0)

ZetXsdParser *Binder(ZetXmlParser *p) { return static_cast<ZetXsdParser *>(p->userData); }

ZetXsdParserCtxt *Top(ZetXsdParser *b) { return b->contextCount ? &b->contexts[b->contextCount - 1] : nullptr; }

// A failure the caller sees: logged, set as the tokenizer's error text, state 1.
void XsdParserFail(ZetXsdParser *b, const char *format, ...) ZET_PRINTF_FORMAT(2, 3);
void XsdParserFail(ZetXsdParser *b, const char *format, ...) {
    char message[256];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    XSD_LOG(ZET_LOG_LEVEL_ERROR, "%s", message);
    ZetXmlParserSetErrorCStr(&b->tokenizer, message);
    b->state = ZET_XSD_STATE_FAILED;
}

// A failure that is only logged; the tokenizer reports "Semantic error".
void FailQuietly(ZetXsdParser *b, const char *message) {
    XSD_LOG(ZET_LOG_LEVEL_ERROR, "%s", message);
    b->state = ZET_XSD_STATE_FAILED;
}

// Names are a few bytes long: a loop in place costs less than the library call.
const char *LocalName(const ZetString *name) {
    const char *text = ZetStringCStr(name);
    for (const char *p = text; *p != '\0'; ++p)
        if (*p == ':')
            return p + 1;
    return text;
}

bool SameName(const char *a, const char *b) {
    while (*a != '\0' && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// The first bytes decide almost every comparison, so they are tried before the call.
inline bool Matches(const ZetXsdElementDescriptor *p, const char *name) {
    return (p->name[0] == name[0] && SameName(p->name, name)) ||
           (p->compactNames != nullptr && p->compactNames[0] != nullptr && p->compactNames[0][0] == name[0] &&
            SameName(p->compactNames[0], name));
}

bool Repeated(const ZetXsdElementDescriptor *p) { return p->maxOccurs > 1; }

// ZetStringClear in place: a context's text is emptied at every push, close and pop.
inline void XsdEmpty(ZetString *s) {
    s->length = 0;
    if (s->chars != nullptr)
        s->chars[0] = '\0';
}

// Appends to a context's text: a string from the document, escaped when it
// is part of kept markup, or a literal piece of that markup.
bool XsdParserAppendText(ZetXsdParser *b, ZetXsdParserCtxt *c, const ZetString *text, const char *literal,
                         bool escaped) {
    bool ok = text == nullptr ? ZetStringAppendCStr(&c->text, literal) != nullptr
              : escaped       ? ZetXsdAppendEscaped(text, &c->text) != ZET_FALSE
                              : ZetStringAppend(&c->text, text) != nullptr;
    if (!ok) {
        FailQuietly(b, "Error in data conversion to string.");
        return false;
    }
    // Peer input must not grow one element's text without bound.
    if (ZetStringLength(&c->text) > b->textCap) {
        XsdParserFail(b, "Text of element %s exceeds %zu bytes", c->particle->catchAll ? "unparsed" : c->particle->name,
             b->textCap);
        return false;
    }
    return true;
}

bool AppendTextCStr(ZetXsdParser *b, ZetXsdParserCtxt *c, const char *literal) {
    return XsdParserAppendText(b, c, nullptr, literal, false);
}

// A value of the type `destroy` belongs to: a kept one when there is one,
// else a new one from create.
void *MakeValue(ZetXsdParser *b, ZetXsdCreateFunction create, ZetXsdDestroyFunction destroy) {
    for (uint32_t i = b->spareCount; i-- > 0;) {
        if (b->spares[i].destroy == destroy) {
            void *value = b->spares[i].value;
            b->spares[i] = b->spares[--b->spareCount];
            return value;
        }
    }
    return create(b->allocator);
}

// A value the binder is done with: emptied and kept for the next element of
// its type while there is room and the type can be emptied, else destroyed.
void DropValue(ZetXsdParser *b, void *value, ZetXsdResetFunction reset, ZetXsdDestroyFunction destroy) {
    if (reset != nullptr && b->spareCount < ZET_XSD_SPARE_VALUES) {
        reset(value, b->allocator);
        b->spares[b->spareCount++] = ZetXsdSpareValue{destroy, value};
        return;
    }
    destroy(value, b->allocator);
}

void DropItem(ZetXsdParser *b, ZetXsdParserCtxt *c) {
    DropValue(b, c->item, c->particle->resetItem, c->particle->destroyItem);
    c->item = nullptr;
}

// A fresh vector element of a repeated particle becomes the target.
bool NewItem(ZetXsdParser *b, ZetXsdParserCtxt *c) {
    c->item = MakeValue(b, c->particle->createItem, c->particle->destroyItem);
    if (c->item == nullptr) {
        FailQuietly(b, "Error in mem alloc.");
        return false;
    }
    c->target = c->item;
    return true;
}

// Makes the value (and the first item) of a context whose particle owns one.
bool Materialize(ZetXsdParser *b, ZetXsdParserCtxt *c) {
    const ZetXsdElementDescriptor *p = c->particle;
    if (p->create == nullptr || c->value != nullptr)
        return true;
    c->value = MakeValue(b, p->create, p->destroy);
    if (c->value == nullptr) {
        FailQuietly(b, "Error in mem alloc.");
        return false;
    }
    c->target = c->value;
    return p->createItem == nullptr || NewItem(b, c);
}

bool Push(ZetXsdParser *b, const ZetXsdElementDescriptor *particle) {
    if (b->contextCount >= ZET_XSD_MAX_CONTEXTS) {
        XsdParserFail(b, "Maximum context depth exceeded");
        return false;
    }
    ZetXsdParserCtxt *parent = Top(b);
    ZetXsdParserCtxt *c = &b->contexts[b->contextCount];
    // Slots are made ready the first time a document reaches their depth.
    if (b->contextCount == b->contextsReady) {
        *c = ZetXsdParserCtxt{};
        ZetStringConstructDefault(&c->text, b->allocator); // swaps its storage with string values
        ZetVector_ZetUint32ConstructDefault(&c->missing, b->scratch);
        ++b->contextsReady;
    }
    c->particle = particle;
    c->matchedName[0] = '\0';
    c->position = -1;
    c->occurrences = 0;
    XsdEmpty(&c->text);
    ZetVector_ZetUint32Clear(&c->missing);
    c->parentTarget = c->value = c->item = c->target = nullptr;
    if (particle->create != nullptr) {
        if (parent == nullptr) {
            c->parentTarget = b->result;
        } else {
            c->parentTarget = parent->target;
            if (c->parentTarget == nullptr)
                XSD_LOG(ZET_LOG_LEVEL_ERROR, "Error in parent ptr calc");
        }
    } else if (parent != nullptr) {
        c->value = particle->kind == ZET_XSD_SEQUENCE && Repeated(parent->particle) ? parent->item : parent->value;
        c->target = parent->target;
        c->parentTarget = parent->parentTarget;
    }
    // The particles of a choice may be absent; the content of an element chosen there may not.
    c->inChoice = particle->kind == ZET_XSD_CHOICE                                  ? ZET_TRUE
                  : parent != nullptr && parent->particle->kind != ZET_XSD_ELEMENT ? parent->inChoice
                                                                                    : ZET_FALSE;
    c->closed = c->pending = c->stored = c->inside = c->extended = ZET_FALSE;
    c->firstChildPending = ZET_TRUE;
    ++b->contextCount;
    // Elements are made when matched; groups and base content hold what their children fill.
    return particle->kind == ZET_XSD_ELEMENT || Materialize(b, c);
}

bool Commit(ZetXsdParser *b, ZetXsdParserCtxt *c, bool newItem) {
    if (b->state != ZET_XSD_STATE_READY)
        return true;
    const ZetXsdElementDescriptor *p = c->particle;
    bool appended = false;
    if (c->pending) {
        if (Repeated(p) && p->append != nullptr && c->item != nullptr) {
            if (!p->append(c->value, c->item)) {
                XsdParserFail(b, "Could not store element %s", c->matchedName);
                return false;
            }
            appended = true;
        }
        c->pending = ZET_FALSE;
        c->stored = ZET_TRUE;
    }
    if (c->item != nullptr) {
        // An appended item is left as create made it: kept as it is, without a reset.
        if (appended && p->resetItem != nullptr && b->spareCount < ZET_XSD_SPARE_VALUES) {
            b->spares[b->spareCount++] = ZetXsdSpareValue{p->destroyItem, c->item};
            c->item = nullptr;
        } else {
            DropItem(b, c);
        }
        c->target = nullptr;
    }
    return !newItem || p->createItem == nullptr || c->value == nullptr || NewItem(b, c);
}

bool Close(ZetXsdParser *b, ZetXsdParserCtxt *c) {
    if (c->closed)
        return true;
    bool ok = Commit(b, c, false);
    XsdEmpty(&c->text);
    if (c->item != nullptr)
        DropItem(b, c);
    c->closed = ZET_TRUE;
    return ok;
}

bool Reopen(ZetXsdParser *b, ZetXsdParserCtxt *c) {
    if (c->item == nullptr && c->particle->createItem != nullptr && c->value != nullptr && !NewItem(b, c))
        return false;
    c->closed = c->pending = c->extended = ZET_FALSE;
    // A new occurrence of an element starts without children.
    c->firstChildPending = ZET_TRUE;
    return true;
}

bool NextOccurrence(ZetXsdParser *b, ZetXsdParserCtxt *c) {
    if (c->occurrences > 0 && !c->closed && (!Close(b, c) || !Reopen(b, c)))
        return false;
    ++c->occurrences;
    return true;
}

// Takes the top context off: it is closed, stored into its parent when it
// holds something, and its value and item are destroyed.
bool Pop(ZetXsdParser *b) {
    ZetXsdParserCtxt *c = &b->contexts[--b->contextCount];
    const ZetXsdElementDescriptor *p = c->particle;
    bool ok = Close(b, c);
    if (ok && b->state == ZET_XSD_STATE_READY && c->stored) {
        ZetXsdParserCtxt *parent = Top(b);
        if (parent != nullptr)
            parent->pending = ZET_TRUE;
        if (p->store != nullptr && c->value != nullptr &&
            (c->parentTarget == nullptr || !p->store(c->parentTarget, c->value))) {
            XsdParserFail(b, "Could not store element %s", c->matchedName[0] ? c->matchedName : p->name);
            ok = false;
        }
    }
    if (p->create != nullptr && c->value != nullptr)
        DropValue(b, c->value, p->reset, p->destroy);
    if (c->item != nullptr)
        DropItem(b, c);
    c->value = c->item = c->target = nullptr;
    // A large buffer goes back, but the slot's string stays usable for the next element there.
    if (c->text.capacity > kKeptTextCapacity) {
        ZetStringDestruct(&c->text);
        ZetStringConstructDefault(&c->text, b->allocator);
    }
    XsdEmpty(&c->text);
    ZetVector_ZetUint32Clear(&c->missing);
    return ok;
}

const ZetXsdElementDescriptor *Find(ZetXsdParser *b, const char *name, int *status);

// Whether a particle entered `occurrences` times leaves the search failing;
// then the status says so and the error text says why.
bool TooFew(ZetXsdParser *b, const ZetXsdElementDescriptor *p, int32_t occurrences, bool inChoice, int *status) {
    if (uint32_t(occurrences) >= p->minOccurs || (inChoice && occurrences == 0))
        return false;
    *status = SEARCH_FAILED;
    // Only the error text for now: an optional group that cannot start is passed
    // over, and the search logs the text once it really fails.
    char message[128];
    snprintf(message, sizeof message, "Occurrences of %s < %d", p->name, int(p->minOccurs));
    ZetXmlParserSetErrorCStr(&b->tokenizer, message);
    return true;
}

// Offers the name to the particles of the top group from its next position on.
const ZetXsdElementDescriptor *GroupSearch(ZetXsdParser *b, const char *name, int32_t n, int *status) {
    if (*status != SEARCH_GOING)
        return nullptr;
    ZetXsdParserCtxt *g = Top(b);
    for (++g->position; g->position < n; ++g->position) {
        const ZetXsdElementDescriptor *particle = g->particle->particles[g->position];
        // An element of another name is passed over, or ends the search, without
        // a context of its own: what pushing, searching and popping it would do.
        if (particle->kind == ZET_XSD_ELEMENT && !particle->catchAll && !Matches(particle, name) &&
            b->contextCount < ZET_XSD_MAX_CONTEXTS) {
            if (TooFew(b, particle, 0, g->inChoice, status))
                return nullptr;
            continue;
        }
        if (!Push(b, particle)) {
            *status = SEARCH_FAILED;
            return nullptr;
        }
        const ZetXsdElementDescriptor *found = Find(b, name, status);
        if (found != nullptr)
            return found;
        if (!Pop(b) || b->state != ZET_XSD_STATE_READY) {
            *status = SEARCH_FAILED;
            return nullptr;
        }
        // An alternative or an optional particle that cannot start is passed over.
        if (*status == SEARCH_CANNOT_START)
            *status = g->particle->kind == ZET_XSD_CHOICE || particle->minOccurs == 0 ? SEARCH_GOING : SEARCH_FAILED;
        if (*status != SEARCH_GOING)
            return nullptr;
    }
    return nullptr;
}

const ZetXsdElementDescriptor *OccurrenceCheck(ZetXsdParser *b, ZetXsdParserCtxt *c, int *status) {
    TooFew(b, c->particle, c->occurrences, c->inChoice != ZET_FALSE, status);
    return nullptr;
}

const ZetXsdElementDescriptor *Find(ZetXsdParser *b, const char *name, int *status) {
    if (*status != SEARCH_GOING)
        return nullptr;
    ZetXsdParserCtxt *c = Top(b);
    const ZetXsdElementDescriptor *p = c->particle;
    switch (p->kind) {
    case ZET_XSD_ELEMENT:
        if (!NextOccurrence(b, c)) {
            *status = SEARCH_FAILED;
            return nullptr;
        }
        if ((p->catchAll || Matches(p, name)) && uint32_t(c->occurrences) <= p->maxOccurs) {
            ZetStrLCpy(c->matchedName, name, sizeof c->matchedName);
            if (!Materialize(b, c)) {
                *status = SEARCH_FAILED;
                return nullptr;
            }
            return p;
        }
        --c->occurrences;
        return OccurrenceCheck(b, c, status);
    case ZET_XSD_SEQUENCE:
    case ZET_XSD_RECORD_GROUP: {
        const bool hadStarted = c->position != -1;
        bool startedHere = false;
        if (!hadStarted) {
            if (!NextOccurrence(b, c)) {
                *status = SEARCH_FAILED;
                return nullptr;
            }
            startedHere = true;
        }
        const ZetXsdElementDescriptor *found = GroupSearch(b, name, int32_t(p->particleCount), status);
        if (found == nullptr && hadStarted && *status == SEARCH_GOING && uint32_t(c->occurrences) < p->maxOccurs) {
            c->position = -1;
            if (!NextOccurrence(b, c)) {
                *status = SEARCH_FAILED;
                return nullptr;
            }
            startedHere = true;
            found = GroupSearch(b, name, int32_t(p->particleCount), status);
        }
        if (found != nullptr)
            return found;
        if (b->state != ZET_XSD_STATE_READY)
            return nullptr;
        if (startedHere)
            --c->occurrences;
        if (c->position == 0) {
            if (*status == SEARCH_GOING || *status == SEARCH_FAILED)
                *status = SEARCH_CANNOT_START;
            return nullptr;
        }
        return OccurrenceCheck(b, c, status);
    }
    case ZET_XSD_CHOICE: {
        c->position = -1;
        if (!NextOccurrence(b, c)) {
            *status = SEARCH_FAILED;
            return nullptr;
        }
        const ZetXsdElementDescriptor *found = nullptr;
        if (uint32_t(c->occurrences) <= p->maxOccurs)
            found = GroupSearch(b, name, int32_t(p->particleCount), status);
        if (found != nullptr || b->state != ZET_XSD_STATE_READY)
            return found;
        --c->occurrences;
        return OccurrenceCheck(b, c, status);
    }
    default:
        return nullptr;
    }
}

const ZetXsdElementDescriptor *ContentOf(const ZetXsdTypeDescriptor *t) {
    return t->choiceContent != nullptr ? t->choiceContent : t->sequenceContent;
}

const ZetXsdElementDescriptor *FirstRequired(const ZetXsdElementDescriptor *group, uint32_t from);

// The first element that a document must hold for particle `p`, or null. An absent
// choice is allowed: it is an empty body, which writers produce.
const ZetXsdElementDescriptor *Required(const ZetXsdElementDescriptor *p) {
    if (p->minOccurs == 0)
        return nullptr;
    switch (p->kind) {
    case ZET_XSD_ELEMENT:
        return p;
    case ZET_XSD_SEQUENCE:
    case ZET_XSD_RECORD_GROUP:
        return FirstRequired(p, 0);
    default:
        return nullptr;
    }
}

const ZetXsdElementDescriptor *FirstRequired(const ZetXsdElementDescriptor *group, uint32_t from) {
    for (uint32_t i = from; i < group->particleCount; ++i)
        if (const ZetXsdElementDescriptor *r = Required(group->particles[i]))
            return r;
    return nullptr;
}

ZetBool NotFound(ZetXsdParser *b, const char *name) {
    XsdParserFail(b, "Could not find element %s in schema", name);
    return ZET_FALSE;
}

// A search that failed: the text it left is logged and the document fails.
ZetBool SearchFailed(ZetXsdParser *b) {
    XSD_LOG(ZET_LOG_LEVEL_ERROR, "%s", ZetStringCStr(ZetXmlParserGetErrorString(&b->tokenizer)));
    b->state = ZET_XSD_STATE_FAILED;
    return ZET_FALSE;
}

// Pops a context the name was not for, and the base content under it.
bool PopPassedOver(ZetXsdParser *b) {
    if (!Pop(b))
        return false;
    for (ZetXsdParserCtxt *top; (top = Top(b)) != nullptr && top->particle->kind == ZET_XSD_BASE_CONTENT;)
        if (!Pop(b))
            return false;
    return true;
}

ZetBool StartElement(ZetXmlParser *parser, const ZetString *tag) {
    ZetXsdParser *b = Binder(parser);
    XSD_TRACE(b, ZET_LOG_LEVEL_INFO, "%d. Processing B<%s>", ++gStartCount, ZetStringCStr(tag));
    if (b->state != ZET_XSD_STATE_READY) {
        XSD_LOG(ZET_LOG_LEVEL_ERROR, "Start<%s>:Parser already in error.", ZetStringCStr(tag));
        return ZET_FALSE;
    }
    const char *name = LocalName(tag);
    XSD_TRACE(b, ZET_LOG_LEVEL_INFO, "Converted name = <%s>", name);
    ZetXsdParserCtxt *top = Top(b);
    if (top == nullptr) {
        XSD_LOG(ZET_LOG_LEVEL_ERROR, "%s: NULL context.", name);
        return NotFound(b, name);
    }
    if (b->rawMode) {
        // Inside kept content every element is markup of the kept text.
        ++b->rawDepth;
        return AppendTextCStr(b, top, "<") && AppendTextCStr(b, top, ZetStringCStr(tag));
    }
    const ZetXsdElementDescriptor *sibling = top->particle;
    if (top->closed && b->contextCount > 1 && !top->inside && sibling->kind == ZET_XSD_ELEMENT &&
        !sibling->catchAll && !Matches(sibling, name)) {
        // The element before, of another name, is done with: what reopening it, offering
        // it the name and popping it would do, without making an item it would not keep.
        int status = SEARCH_GOING;
        if (TooFew(b, sibling, top->occurrences, top->inChoice != ZET_FALSE, &status))
            return SearchFailed(b);
        if (!PopPassedOver(b))
            return ZET_FALSE;
        if ((top = Top(b)) == nullptr)
            return NotFound(b, name);
    } else if (top->closed) {
        if (!Reopen(b, top))
            return ZET_FALSE;
    } else if (top->firstChildPending) {
        const ZetXsdTypeDescriptor *type = top->particle->type;
        if (type == nullptr) {
            XSD_LOG(ZET_LOG_LEVEL_ERROR, "Null Type from Context.");
            return NotFound(b, name);
        }
        top->firstChildPending = ZET_FALSE;
        while (type->baseContent != nullptr) {
            if (!Push(b, type->baseContent))
                return ZET_FALSE;
            type = type->baseContent->type;
            if (type == nullptr)
                break;
        }
        if (type != nullptr && ContentOf(type) != nullptr && !Push(b, ContentOf(type)))
            return ZET_FALSE;
    }
    const ZetXsdElementDescriptor *found = nullptr;
    for (top = Top(b);;) {
        if (top->inside) {
            // The tag is a child of this element, whose content did not take it: only the
            // derived part of an extension is left to try.
            const ZetXsdTypeDescriptor *type = top->particle->type;
            if (top->extended || type == nullptr || type->baseContent == nullptr || ContentOf(type) == nullptr)
                return NotFound(b, name);
            top->extended = ZET_TRUE;
            if (!Push(b, ContentOf(type)))
                return ZET_FALSE;
        }
        int status = SEARCH_GOING;
        if ((found = Find(b, name, &status)) != nullptr)
            break;
        if (b->state != ZET_XSD_STATE_READY)
            return ZET_FALSE; // the failure's own text stands
        if (status == SEARCH_FAILED)
            return SearchFailed(b);
        if (!PopPassedOver(b))
            return ZET_FALSE;
        if ((top = Top(b)) == nullptr)
            return NotFound(b, name);
    }
    top = Top(b);
    top->inside = ZET_TRUE;
    if (!b->rawMode && found->type == &ZetXsdTypeAnyType) {
        b->rawMode = ZET_TRUE;
        b->rawDepth = 0;
    }
    if (found->catchAll)
        return AppendTextCStr(b, top, "<") && AppendTextCStr(b, top, ZetStringCStr(tag));
    ZetVector_ZetUint32Clear(&top->missing);
    const ZetXsdTypeDescriptor *type = found->type;
    for (uint32_t i = 0; type != nullptr && i < type->attributeCount; ++i) {
        if (type->attributes[i]->kind == ZET_XSD_ATTRIBUTE_REQUIRED && !ZetVector_ZetUint32PushBack(&top->missing, &i)) {
            FailQuietly(b, "Error in mem alloc.");
            return ZET_FALSE;
        }
    }
    return ZET_TRUE;
}

ZetBool Attribute(ZetXmlParser *parser, const ZetString *name, const ZetString *value) {
    ZetXsdParser *b = Binder(parser);
    // Attribute values, like element text, may be secrets: only their size is traced.
    XSD_TRACE(b, ZET_LOG_LEVEL_DEBUG, "%d. Processing A<%s>=<%zu bytes>", ++gAttributeCount, ZetStringCStr(name),
            (size_t)ZetStringLength(value));
    if (b->state != ZET_XSD_STATE_READY)
        return ZET_FALSE;
    const char *attributeName = ZetStringCStr(name);
    if ((attributeName[0] | 0x20) == 'x' && strncasecmp(attributeName, "xmlns", 5) == 0) {
        XSD_LOG(ZET_LOG_LEVEL_DEBUG, "Ignoring the namespcae attr %s=%s", ZetStringCStr(name), ZetStringCStr(value));
        return ZET_TRUE;
    }
    ZetXsdParserCtxt *top = Top(b);
    if (top == nullptr)
        return ZET_FALSE;
    if (top->particle->catchAll || b->rawDepth > 0) {
        return AppendTextCStr(b, top, " ") && AppendTextCStr(b, top, ZetStringCStr(name)) &&
               AppendTextCStr(b, top, "=\"") && XsdParserAppendText(b, top, value, nullptr, true) &&
               AppendTextCStr(b, top, "\"");
    }
    const ZetXsdTypeDescriptor *type = top->particle->type;
    const ZetXsdAttributeDescriptor *found = nullptr, *catchAll = nullptr;
    uint32_t index = 0;
    for (uint32_t i = 0; type != nullptr && i < type->attributeCount && found == nullptr; ++i) {
        const ZetXsdAttributeDescriptor *a = type->attributes[i];
        if (a->name[0] == attributeName[0] && SameName(a->name, attributeName))
            found = a, index = i;
        else if (catchAll == nullptr && a->name[0] == 'u' && SameName(a->name, "unparsedAttr"))
            catchAll = a;
    }
    if (found == nullptr)
        found = catchAll;
    if (found == nullptr) {
        XsdParserFail(b, "Attribute \"%s\" NOT FOUND.", ZetStringCStr(name));
        return ZET_FALSE;
    }
    void *record = Repeated(top->particle) ? top->item : top->value;
    if (record == nullptr || !found->set(record, value, b->allocator)) {
        FailQuietly(b, "Error in setting XML value");
        return ZET_FALSE;
    }
    top->pending = ZET_TRUE;
    for (uint32_t *m = top->missing.begin; found->kind == ZET_XSD_ATTRIBUTE_REQUIRED && m != top->missing.end; ++m)
        if (*m == index) {
            ZetVector_ZetUint32Erase(&top->missing, m);
            break;
        }
    return ZET_TRUE;
}

ZetBool EndOfStartTag(ZetXmlParser *parser, const ZetString *tag) {
    ZetXsdParser *b = Binder(parser);
    ZetXsdParserCtxt *top = Top(b);
    if (b->state != ZET_XSD_STATE_READY || top == nullptr)
        return ZET_FALSE;
    if (b->rawMode) {
        if (top->particle->catchAll || b->rawDepth > 0)
            return AppendTextCStr(b, top, ">");
        return ZET_TRUE;
    }
    if (ZetVector_ZetUint32Empty(&top->missing))
        return ZET_TRUE;
    XSD_LOG(ZET_LOG_LEVEL_ERROR, "Missing attributes for element <%s>:", ZetStringCStr(tag));
    for (const uint32_t *m = top->missing.begin; m != top->missing.end; ++m)
        XSD_LOG(ZET_LOG_LEVEL_ERROR, "  \"%s\"", top->particle->type->attributes[*m]->name);
    // Failed, so that the next document on a stream starts from a reset binder.
    b->state = ZET_XSD_STATE_FAILED;
    return ZET_FALSE;
}

ZetBool CharacterData(ZetXmlParser *parser, const ZetString *text) {
    ZetXsdParser *b = Binder(parser);
    if (b->state != ZET_XSD_STATE_READY)
        return ZET_FALSE;
    // The tokenizer reports the empty text before every tag.
    if (text->length == 0)
        return ZET_TRUE;
    ZetXsdParserCtxt *top = Top(b);
    if (top == nullptr || top->particle->kind != ZET_XSD_ELEMENT || top->closed || !top->firstChildPending)
        return ZET_TRUE;
    // Only the size: element text carries keys and passwords, which never reach a log.
    XSD_TRACE(b, ZET_LOG_LEVEL_DEBUG, "Appended [%zu bytes]\n", (size_t)ZetStringLength(text));
    return XsdParserAppendText(b, top, text, nullptr, top->particle->catchAll || b->rawDepth > 0);
}

const ZetXsdSimpleTypeOps *ConversionOps(const ZetXsdTypeDescriptor *t) {
    if (t == nullptr)
        return nullptr;
    if (t->operations != nullptr)
        return t->operations;
    if (t->baseType != nullptr && t->baseType->operations != nullptr)
        return t->baseType->operations;
    if (t->baseContent != nullptr)
        return ConversionOps(t->baseContent->type);
    return nullptr;
}

// A string value takes the gathered text's storage instead of a copy of it; the
// context's text keeps the value's former storage and is cleared when the context closes.
bool XsdParserConvert(const ZetXsdSimpleTypeOps *ops, void *value, ZetString *text) {
    ZetString *s = static_cast<ZetString *>(value);
    if (ops->convert != ZetStringConvXml2C || s->allocator != text->allocator)
        return ops->convert(value, text) != ZET_FALSE;
    const ZetString held = *s;
    *s = *text;
    *text = held;
    return true;
}

bool Valid(const ZetXsdTypeDescriptor *t, const void *value) {
    for (int hops = 0; t != nullptr && hops < 16; t = t->baseType == t ? nullptr : t->baseType, ++hops)
        if (t->operations != nullptr)
            return t->operations->validate == nullptr || t->operations->validate(t->facets, value);
    return true;
}

void DestroyResult(ZetXsdParser *b) {
    if (b->result != nullptr && b->schema->roots != b->schema->rootsEnd) {
        const ZetXsdElementDescriptor *root = *b->schema->roots;
        root->destroy(b->result, b->allocator);
    }
    b->result = nullptr;
}

bool PushRoot(ZetXsdParser *b) {
    if (b->schema == nullptr || b->schema->roots == b->schema->rootsEnd || *b->schema->roots == nullptr ||
        !Push(b, *b->schema->roots)) {
        XsdParserFail(b, "No root element found in schema.");
        return false;
    }
    b->contexts[0].closed = ZET_TRUE;
    return true;
}

void Reset(ZetXsdParser *b) {
    b->state = ZET_XSD_STATE_RESETTING;
    b->rawMode = ZET_FALSE;
    b->rawDepth = 0;
    while (b->contextCount > 0)
        Pop(b);
    DestroyResult(b);
    if (PushRoot(b))
        b->state = ZET_XSD_STATE_READY;
}

// What the element of context `e` lacks when its end tag comes: a required particle
// after those its open groups have read, or in a part of its type never entered.
const ZetXsdElementDescriptor *MissingAtEnd(const ZetXsdParser *b, uint32_t e) {
    for (uint32_t i = e + 1; i < b->contextCount; ++i) {
        const ZetXsdParserCtxt *c = &b->contexts[i];
        const ZetXsdElementDescriptor *p = c->particle, *m = nullptr;
        if (p->kind == ZET_XSD_ELEMENT && uint32_t(c->occurrences) < p->minOccurs)
            return p;
        if (p->kind == ZET_XSD_SEQUENCE || p->kind == ZET_XSD_RECORD_GROUP)
            m = c->occurrences == 0 ? Required(p) : FirstRequired(p, uint32_t(c->position + 1));
        if (m != nullptr)
            return m;
    }
    const ZetXsdParserCtxt *r = &b->contexts[e];
    const ZetXsdTypeDescriptor *type = r->particle->type;
    if (type == nullptr)
        return nullptr;
    if (!r->firstChildPending) {
        // Children were read: the derived part of an extension may not have been entered.
        return !r->extended && type->baseContent != nullptr && ContentOf(type) != nullptr ? Required(ContentOf(type))
                                                                                          : nullptr;
    }
    // No child at all: the content of the type and of each base it extends.
    for (int hops = 0; type != nullptr && hops < 16; ++hops) {
        if (ContentOf(type) != nullptr)
            if (const ZetXsdElementDescriptor *m = Required(ContentOf(type)))
                return m;
        type = type->baseContent != nullptr ? type->baseContent->type : nullptr;
    }
    return nullptr;
}

ZetBool EndElement(ZetXmlParser *parser, const ZetString *tag) {
    ZetXsdParser *b = Binder(parser);
    if (b->state != ZET_XSD_STATE_READY) {
        XSD_LOG(ZET_LOG_LEVEL_ERROR, "End<%s>:Parser is in error.", ZetStringCStr(tag));
        return ZET_FALSE;
    }
    XSD_TRACE(b, ZET_LOG_LEVEL_INFO, "%d. Processing E<%s>", ++gEndCount, ZetStringCStr(tag));
    if (!b->rawMode && b->contextCount > 0) {
        // One check for every generated type: what the schema requires must be there by the end tag.
        uint32_t e = b->contextCount - 1;
        while (e > 0 && (b->contexts[e].closed || b->contexts[e].particle->kind != ZET_XSD_ELEMENT))
            --e;
        const ZetXsdParserCtxt *ending = &b->contexts[e];
        const ZetXsdElementDescriptor *missing = ending->inside ? MissingAtEnd(b, e) : nullptr;
        if (missing != nullptr) {
            XsdParserFail(b, "Required element %s missing at the end of %s", missing->name, ending->matchedName);
            return ZET_FALSE;
        }
    }
    ZetXsdParserCtxt *r;
    // The root context stays: an end tag that reaches it closed does not follow the contexts.
    while ((r = Top(b)) != nullptr && b->contextCount > 1 && (r->closed || r->particle->kind != ZET_XSD_ELEMENT))
        if (!Pop(b))
            return ZET_FALSE;
    if (r == nullptr || r->closed || r->particle->kind != ZET_XSD_ELEMENT) {
        FailQuietly(b, "End tag does not follow the open elements");
        return ZET_FALSE;
    }
    if (b->rawMode) {
        if (b->rawDepth > 0) {
            --b->rawDepth;
            return AppendTextCStr(b, r, "</") && AppendTextCStr(b, r, ZetStringCStr(tag)) &&
                   AppendTextCStr(b, r, ">");
        }
        b->rawMode = ZET_FALSE;
    }
    if (r->particle->catchAll &&
        !(AppendTextCStr(b, r, "</") && AppendTextCStr(b, r, ZetStringCStr(tag)) && AppendTextCStr(b, r, ">")))
        return ZET_FALSE;
    const ZetXsdTypeDescriptor *type = r->particle->type;
    const ZetXsdSimpleTypeOps *ops = ConversionOps(type);
    if (ops != nullptr && ops->convert != nullptr) {
        void *value = Repeated(r->particle) ? r->item : r->value;
        if (value == nullptr || !XsdParserConvert(ops, value, &r->text)) {
            XsdParserFail(b, "Could not store value of %s", r->matchedName);
            return ZET_FALSE;
        }
        if (!Valid(type, value)) {
            XsdParserFail(b, "Validation failure for value of %s", r->matchedName);
            return ZET_FALSE;
        }
        r->pending = ZET_TRUE;
    } else {
        // An empty complex element is an occurrence too: it is appended like any other.
        r->stored = ZET_TRUE;
        r->pending = ZET_TRUE;
    }
    r->inside = ZET_FALSE;
    if (!Close(b, r))
        return ZET_FALSE;
    // An alternative ends its choice, unless it repeats: then the next occurrence reopens it.
    if (b->contextCount >= 2 && b->contexts[b->contextCount - 2].particle->kind == ZET_XSD_CHOICE &&
        r->particle->maxOccurs == 1) {
        if (!Pop(b) || !Close(b, Top(b)))
            return ZET_FALSE;
        return ZET_TRUE;
    }
    if (b->contextCount != 1)
        return ZET_TRUE;
    if (b->documentCallback != nullptr) {
        if (!b->documentCallback(b, r->value, b->documentUserData)) {
            b->state = ZET_XSD_STATE_FAILED;
            XSD_LOG(ZET_LOG_LEVEL_ERROR, "In packet callback.");
        }
        Reset(b);
        return b->state == ZET_XSD_STATE_READY ? ZET_TRUE : ZET_FALSE;
    }
    b->result = r->value;
    r->value = r->target = nullptr;
    return ZET_TRUE;
}

ZetBool RegisterXmlCategory(void) {
    gXmlCategory = ZetLogRegisterCategory("ZetXmlParser", "XML Parser");
    return gXmlCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}

ZetBool RegisterXsdCategory(void) {
    gXsdCategory = ZetLogRegisterCategory("ZetXsdParser", "XSD Parser");
    return gXsdCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}

constexpr ZetInitTableEntry kXsdInitTable[] = {{RegisterXsdCategory, nullptr}};

constexpr ZetInitTableEntry kXmlInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {RegisterXmlCategory, nullptr},
    {ZetXsdParserInitialize, ZetXsdParserUninitialize},
};

} // namespace

ZetBool ZetXsdParserInitialize(void) {
    return ZetInitTableInitializeCounted(kXsdInitTable, ZET_COUNTOF(kXsdInitTable), &gXsdInitCount);
}

void ZetXsdParserUninitialize(void) {
    ZetInitTableUninitializeCounted(kXsdInitTable, ZET_COUNTOF(kXsdInitTable), &gXsdInitCount);
}

ZetBool ZetXmlInitialize(void) {
    return ZetInitTableInitializeCounted(kXmlInitTable, ZET_COUNTOF(kXmlInitTable), &gXmlInitCount);
}

void ZetXmlUninitialize(void) {
    ZetInitTableUninitializeCounted(kXmlInitTable, ZET_COUNTOF(kXmlInitTable), &gXmlInitCount);
}

namespace {

// A binder's contexts and the tokenizer's buffers come from `scratch`; values and the
// texts that trade storage with them from `allocator`.
ZetXsdParser *XsdParserConstruct(ZetXsdParser *binder, const ZetXsdSchema *schema, ZetAllocator *allocator,
                                 ZetAllocator *scratch) {
    *binder = ZetXsdParser{};
    binder->allocator = allocator;
    binder->scratch = scratch;
    binder->schema = schema;
    binder->textCap = ZET_XSD_DEFAULT_TEXT_CAP;
    binder->contexts = static_cast<ZetXsdParserCtxt *>(
        ZetAllocatorAllocate(scratch, sizeof(ZetXsdParserCtxt) * ZET_XSD_MAX_CONTEXTS));
    if (binder->contexts == nullptr)
        return nullptr;
    if (ZetXmlParserConstruct(&binder->tokenizer, 4, binder, scratch) == nullptr) {
        ZetAllocatorDeallocate(scratch, binder->contexts, sizeof(ZetXsdParserCtxt) * ZET_XSD_MAX_CONTEXTS);
        binder->contexts = nullptr;
        return nullptr;
    }
    ZetXmlParserSetStartElementCallback(&binder->tokenizer, StartElement);
    ZetXmlParserSetEndElementCallback(&binder->tokenizer, EndElement);
    ZetXmlParserSetAttributeCallback(&binder->tokenizer, Attribute);
    ZetXmlParserSetCharacterDataCallback(&binder->tokenizer, CharacterData);
    ZetXmlParserSetEndOfStartTagCallback(&binder->tokenizer, EndOfStartTag);
    if (!PushRoot(binder)) {
        ZetXsdParserDestruct(binder);
        return nullptr;
    }
    return binder;
}

// Pops every context and destroys what the document built and the kept values:
// afterwards the binder holds nothing of its value allocator.
void XsdParserRelease(ZetXsdParser *b) {
    b->state = ZET_XSD_STATE_RESETTING;
    while (b->contextCount > 0)
        Pop(b);
    DestroyResult(b);
    for (uint32_t i = 0; i < b->spareCount; ++i)
        b->spares[i].destroy(b->spares[i].value, b->allocator);
    b->spareCount = 0;
}

void *XsdScratchAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void XsdScratchDeallocate(ZetAllocator *, void *block, ZetSizeT) { free(block); }
ZetAllocator gXsdScratch = {XsdScratchAllocate, XsdScratchDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr};

// Each thread keeps one binder for whole documents, so reading one after another
// does not make and free its contexts and buffers every time. They come from the
// scratch heap; what a document builds comes from the caller's allocator, and none
// of that outlives the call, so a caller may destroy its allocator afterwards.
struct XsdKeptBinder {
    ZetXsdParser binder{};
    bool made = false;
    bool busy = false; // a document being read; a nested call makes a binder of its own
    ~XsdKeptBinder() {
        if (made)
            ZetXsdParserDestruct(&binder);
    }
};
thread_local XsdKeptBinder tXsdKept;

void XsdGiveBackKeptBinder(ZetXsdParser *b) {
    XsdParserRelease(b);
    // The contexts' texts trade storage with string values, so they hold the caller's memory too.
    for (uint32_t i = 0; i < b->contextsReady; ++i) {
        ZetStringDestruct(&b->contexts[i].text);
        ZetStringConstructDefault(&b->contexts[i].text, &gXsdScratch);
    }
    b->allocator = &gXsdScratch;
    tXsdKept.busy = false;
}

// The thread's kept binder, ready at the root of `schema` with values from `allocator`, or null.
ZetXsdParser *XsdTakeKeptBinder(const ZetXsdSchema *schema, ZetAllocator *allocator) {
    XsdKeptBinder &kept = tXsdKept;
    ZetXsdParser *b = &kept.binder;
    if (!kept.made) {
        if (XsdParserConstruct(b, schema, allocator, &gXsdScratch) == nullptr)
            return nullptr;
        kept.made = true;
        kept.busy = true;
        return b;
    }
    kept.busy = true;
    b->schema = schema;
    b->allocator = allocator;
    b->textCap = ZET_XSD_DEFAULT_TEXT_CAP;
    b->rawMode = ZET_FALSE;
    b->rawDepth = 0;
    b->state = ZET_XSD_STATE_READY;
    for (uint32_t i = 0; i < b->contextsReady; ++i)
        ZetStringConstructDefault(&b->contexts[i].text, allocator);
    if (!PushRoot(b)) {
        XsdGiveBackKeptBinder(b);
        return nullptr;
    }
    return b;
}

} // namespace

ZetXsdParser *ZetXsdParserConstruct(ZetXsdParser *binder, const ZetXsdSchema *schema, ZetAllocator *allocator) {
    return XsdParserConstruct(binder, schema, allocator, allocator);
}

void ZetXsdParserDestruct(ZetXsdParser *binder) {
    if (binder->contexts == nullptr)
        return;
    XsdParserRelease(binder);
    ZetXmlParserDestruct(&binder->tokenizer);
    for (uint32_t i = 0; i < binder->contextsReady; ++i) {
        ZetStringDestruct(&binder->contexts[i].text);
        ZetVector_ZetUint32Destruct(&binder->contexts[i].missing);
    }
    ZetAllocatorDeallocate(binder->scratch, binder->contexts, sizeof(ZetXsdParserCtxt) * ZET_XSD_MAX_CONTEXTS);
    binder->contexts = nullptr;
}

void ZetXsdParserSetDocumentCallback(ZetXsdParser *binder, ZetXsdDocumentCallback callback, void *userData) {
    binder->documentCallback = callback;
    binder->documentUserData = userData;
}

void ZetXsdParserSetTextCap(ZetXsdParser *binder, ZetSizeT bytes) { binder->textCap = bytes; }

ZetBool ZetXsdParserParse(ZetXsdParser *binder, ZetXmlCharSource *source) {
    if (binder->state != ZET_XSD_STATE_READY)
        Reset(binder);
    if (binder->state != ZET_XSD_STATE_READY)
        return ZET_FALSE;
    binder->traced =
        ZetLogIsEnabled(ZET_LOG_LEVEL_INFO, gXsdCategory) || ZetLogIsEnabled(ZET_LOG_LEVEL_DEBUG, gXsdCategory);
    if (!ZetXmlParserParse(&binder->tokenizer, source)) {
        binder->state = ZET_XSD_STATE_FAILED;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void *ZetXsdParserParseBuffer(const void *data, ZetSizeT length, const ZetXsdSchema *schema, ZetAllocator *allocator) {
    if ((data == nullptr && length > 0) || schema == nullptr || allocator == nullptr)
        return nullptr;
    ZetXsdParser own;
    ZetXsdParser *binder = &own;
    if (!tXsdKept.busy)
        binder = XsdTakeKeptBinder(schema, allocator);
    else if (ZetXsdParserConstruct(&own, schema, allocator) == nullptr)
        return nullptr;
    if (binder == nullptr)
        return nullptr;
    ZetXmlCharSource source;
    ZetXmlCharSourceConstructBuffer(&source, data, length, ZET_XML_READ_END);
    void *root = nullptr;
    if (ZetXsdParserParse(binder, &source)) {
        root = binder->result;
        binder->result = nullptr;
    }
    if (binder == &own)
        ZetXsdParserDestruct(&own);
    else
        XsdGiveBackKeptBinder(binder);
    return root;
}

void *ZetXsdParserParseCStr(const char *text, const ZetXsdSchema *schema, ZetAllocator *allocator) {
    if (text == nullptr)
        return nullptr;
    return ZetXsdParserParseBuffer(text, strlen(text), schema, allocator);
}

const ZetString *ZetXsdParserGetErrorString(const ZetXsdParser *binder) {
    return ZetXmlParserGetErrorString(&binder->tokenizer);
}

#undef XSD_LOG
#undef XSD_TRACE
