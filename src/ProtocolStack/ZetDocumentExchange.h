// The request side both document protocols share: a received commands document
// is answered by exactly one replies document (or closed unanswered), and every
// document sent or received is traced and logged in the fixed forms.
// A protocol supplies a traits record P (its document calls through
// ZET_DOCUMENT_EXCHANGE_CALLS); routing of a single command stays its own, and
// so does the refusal (RefuseCommand) of a document too long to answer.
#pragma once

#include <cstring>

#include "Os/ZetMutex.h"
#include "Os/ZetVector.h"
#include "ProtocolStack/ZetProtocolStack.h"
#include "ProtocolStack/ZetRemoteEntity.h"
#include "ProtocolStack/ZetStackConnection.h"

// The document types and calls of a protocol whose generated names start with
// `prefix` (ZetCmcp: ZetCmcpCommands, ZetCmcpRepliesWrite, ...), as traits members.
#define ZET_DOCUMENT_EXCHANGE_CALLS(prefix)                                                                      \
    using Commands = prefix##Commands;                                                                           \
    using Command = prefix##Command;                                                                             \
    using Replies = prefix##Replies;                                                                             \
    using Reply = prefix##Reply;                                                                                 \
    static const char *ResultText(uint32_t result) { return prefix##ResultGetText(result); }                    \
    static uint32_t CommandsVersion() { return prefix##GetCommandsVersion(); }                                   \
    static uint32_t RepliesVersion() { return prefix##GetRepliesVersion(); }                                     \
    static Commands *ParseCommands(const char *text, ZetAllocator *a) { return prefix##CommandsParseString(text, a); } \
    static void FreeCommands(Commands *document) { prefix##CommandsFree(document); }                             \
    static bool CheckVersion(const Commands *document) { return prefix##CommandsCheckVersion(document); }       \
    static bool WriteCommands(const Commands *document, ZetString *text) {                                       \
        return prefix##CommandsWrite(document, ZET_FALSE, ZET_TRUE, text);                                       \
    }                                                                                                            \
    static bool ConstructReplies(Replies *out, ZetAllocator *a) { return prefix##RepliesConstructDefault(out, a); } \
    static void DestructReplies(Replies *out) { prefix##RepliesDestruct(out); }                                  \
    static bool SetRepliesFrom(Replies *out, const ZetString *from) { return prefix##RepliesSetFrom(out, from); } \
    static bool SetReplies(Replies *out, const ZetVector<Reply> *replies) {                                      \
        return prefix##RepliesContentSetReply(&out->content, replies) != nullptr;                                \
    }                                                                                                            \
    static bool WriteReplies(const Replies *out, ZetString *text) {                                              \
        return prefix##RepliesWrite(out, ZET_FALSE, ZET_TRUE, text);                                             \
    }                                                                                                            \
    static const ZetProtocolVersionMismatch *VersionMismatch(const Replies *document) {                         \
        return prefix##RepliesContentGetVersionMismatch(&document->content);                                     \
    }                                                                                                            \
    static const ZetVector<Reply> *RepliesOf(const Replies *document) {                                          \
        return prefix##RepliesContentGetReply(&document->content);                                               \
    }

// A reply's share of a response: a dialog id, a result and the content's wrapping,
// with room for a small acknowledgement body.
#define ZET_DOCUMENT_EXCHANGE_REPLY_ALLOWANCE 256u
// Per-command and per-reply log lines of one document beyond these are summed up in one.
#define ZET_DOCUMENT_EXCHANGE_LOGGED_LINES 16u

// Static functions only: the exchange keeps no state of its own and takes what is particular to a
// protocol from P. An incoming request runs through ProcessRequest, which parses it, and Answer,
// which routes its commands and builds the reply. An outgoing one runs through Send, and its
// response goes to the callback given there. The rule to keep is that ZetRemoteEntitySendResponse
// is called once for every received transaction, with a response or with null.
template <class P>
struct ZetDocumentExchange {
    using Stack = typename P::Stack;
    using Commands = typename P::Commands;
    using Command = typename P::Command;
    using Replies = typename P::Replies;
    using Reply = typename P::Reply;

    // The arrow shows the direction of the document, not who opened the transaction: a received
    // request is logged with "<---" and the reply to it with "--->".
    static const char *Arrow(bool outgoing) { return outgoing ? "--->" : "<---"; }

    // Used for texts written here. ProcessRequest traces received text directly, because it holds
    // a plain C string and not a ZetString.
    static void Trace(ZetLogLevel level, const ZetString *text) {
        ZetProtocolStackTrace(level, P::Log(), ZetStringCStr(text), ZetStringLength(text));
    }

    // Logs one line per command up to the limit, then one line with the number left over. The id
    // ties these lines to those LogReplies writes for the same transaction.
    static void LogCommands(const Commands *document, ZetTransactionId id, bool outgoing) {
        // Spares the loop and the name lookups when nothing would be written. LogReplies has no
        // such early exit, since it can also log at error level.
        if (!ZetLogIsEnabled(ZET_LOG_LEVEL_INFO, P::Log()))
            return;
        const ZetSizeT count = static_cast<ZetSizeT>(document->command.end - document->command.begin);
        for (ZetSizeT i = 0; i < count && i < ZET_DOCUMENT_EXCHANGE_LOGGED_LINES; ++i)
            ZET_LOG_INFO(P::Log(), "%s Request %u <%s>", Arrow(outgoing), id,
                         P::KindName(document->command.begin[i].body.kind));
        // With 20 commands, 16 get a line of their own and this one reports "4 more commands".
        // With exactly 16 it is not written.
        if (count > ZET_DOCUMENT_EXCHANGE_LOGGED_LINES)
            ZET_LOG_INFO(P::Log(), "%s Request %u: %u more commands", Arrow(outgoing), id,
                         static_cast<unsigned>(count - ZET_DOCUMENT_EXCHANGE_LOGGED_LINES));
    }

    // How many replies one response to the remote can carry.
    static ZetSizeT RepliesCarried(const ZetRemoteEntity *remote) {
        // The smaller of the remote's packet size and the connection's document limit counts, as a
        // response has to fit both. A limit of 1024 bytes gives 1024 / 256 - 1 = 3 replies, and
        // one of 1500 gives 5 - 1 = 4, the division rounding down.
        const uint32_t packet = remote->config.maxPacketSize;
        const uint32_t bytes = packet < ZET_STACK_CONNECTION_MAX_DOCUMENT_SIZE ? packet
                                                                               : ZET_STACK_CONNECTION_MAX_DOCUMENT_SIZE;
        return bytes / ZET_DOCUMENT_EXCHANGE_REPLY_ALLOWANCE - 1; // one allowance for the packet and document
    }

    // The kind is passed in and used for every line, so all replies of a document are logged under
    // the same name. Answer passes the kind of the first command, even if later commands are of
    // other kinds.
    static void LogReplies(const Replies *document, ZetTransactionId id, uint32_t kind, bool outgoing) {
        // A mismatch is checked first and ends the logging: such a document is reported as one
        // error naming both versions, without any reply lines.
        if (const ZetProtocolVersionMismatch *mismatch = P::VersionMismatch(document)) {
            ZET_LOG_ERROR(P::Log(), "Version mismatch: Local = %u, %s = %u", P::CommandsVersion(),
                          ZetStringCStr(&document->from), static_cast<unsigned>(mismatch->currentVersion));
            return;
        }
        const ZetVector<Reply> *replies = P::RepliesOf(document);
        // The content can hold something other than a reply list, in which case there is nothing
        // to log.
        if (replies == nullptr)
            return;
        const ZetSizeT count = static_cast<ZetSizeT>(replies->end - replies->begin);
        // Counts only failures past the logged lines, as earlier ones already have an error line
        // of their own.
        ZetSizeT failed = 0;
        for (ZetSizeT i = 0; i < count; ++i) {
            const Reply *r = replies->begin + i;
            // Results from 200 to 299 count as success; anything else is logged as an error.
            const bool ok = r->result >= 200 && r->result < 300;
            if (i < ZET_DOCUMENT_EXCHANGE_LOGGED_LINES)
                ZET_LOG(ok ? ZET_LOG_LEVEL_INFO : ZET_LOG_LEVEL_ERROR, P::Log(), "%s Response %u <%s>: %s",
                        Arrow(outgoing), id, P::KindName(kind), P::ResultText(static_cast<uint32_t>(r->result)));
            else if (!ok)
                ++failed;
        }
        // With 20 replies of which the 3rd and the 18th failed, the 3rd has its own error line and
        // this one says "4 more replies, 1 failed". One failure among the remainder is enough to
        // raise the summary to error level.
        if (count > ZET_DOCUMENT_EXCHANGE_LOGGED_LINES)
            ZET_LOG(failed != 0 ? ZET_LOG_LEVEL_ERROR : ZET_LOG_LEVEL_INFO, P::Log(),
                    "%s Response %u: %u more replies, %u failed", Arrow(outgoing), id,
                    static_cast<unsigned>(count - ZET_DOCUMENT_EXCHANGE_LOGGED_LINES), static_cast<unsigned>(failed));
    }

    // Closes a received transaction without a response.
    static void ReleaseUnanswered(ZetRemoteEntity *remote, ZetTransaction *t) {
        // The null response is what closes the transaction. Call this only on paths where no
        // response was sent.
        ZetRemoteEntitySendResponse(remote, t, nullptr);
    }

    // Writes a built commands document and sends it as one request; null when not sent.
    static ZetTransaction *Send(Stack *stack, ZetRemoteEntity *remote, const Commands *document,
                                ZetTransactionResponseCallback response, void *userData) {
        // The text is constructed before anything can fail, so the one destruct at the end serves
        // every path.
        ZetString text;
        ZetStringConstructDefault(&text, stack->allocator);
        ZetTransaction *t = nullptr;
        ZetRequest request;
        // A document that cannot be written whole is not sent.
        if (P::WriteCommands(document, &text) &&
            ZetRequestConstructCStr(&request, ZetStringCStr(&text), 0, stack->allocator) != nullptr) {
            // The request is destructed only inside this branch, because it exists only if its
            // construction succeeded.
            t = ZetRemoteEntitySendRequest(remote, &request, response, userData);
            ZetRequestDestruct(&request);
        }
        // Tracing and logging wait for a transaction: a document that was not sent leaves no
        // trace, and the log lines need the transaction's id.
        if (t != nullptr) {
            Trace(ZET_LOG_LEVEL_SENT, &text);
            LogCommands(document, t->id, true);
        }
        ZetStringDestruct(&text);
        return t;
    }

    // The protocol stack's request handler: parse, route every command, answer.
    static ZetBool ProcessRequest(ZetProtocolStack *, ZetRemoteEntity *remote, ZetTransaction *t,
                                  const ZetRequest *request, void *userData) {
        // The handler must be registered with the protocol's own stack as its user data, since
        // this cast is not checked. The ZetProtocolStack argument is ignored.
        auto *stack = static_cast<Stack *>(userData);
        const char *text = ZetRequestGetContentCStr(request);
        // Missing content and text that does not parse end the same way: an error line, a close
        // without response, and ZET_TRUE.
        Commands *document = text != nullptr ? P::ParseCommands(text, stack->allocator) : nullptr;
        if (document == nullptr) {
            ZET_LOG_ERROR(P::Log(), "Could not parse request %u", t->id);
            ReleaseUnanswered(remote, t);
            return ZET_TRUE;
        }
        ZetProtocolStackTrace(ZET_LOG_LEVEL_RECEIVED, P::Log(), text, strlen(text));
        LogCommands(document, t->id, false);
        // The document is freed only after Answer returns, because Answer works on pointers into
        // it: the commands and the sender's name.
        Answer(document, stack, remote, t);
        P::FreeCommands(document);
        return ZET_TRUE;
    }

private:
    // Each command gets exactly one reply; an atomic document (2 or 3) stops at the first failure.
    static void Answer(const Commands *document, Stack *stack, ZetRemoteEntity *remote, ZetTransaction *t) {
        // A document of an unsuitable version runs no command and gets no replies document, only
        // the close.
        if (!P::CheckVersion(document)) {
            ZET_LOG_ERROR(P::Log(), "Invalid %s version used by %s", P::kName, ZetStringCStr(&remote->remoteUri));
            ReleaseUnanswered(remote, t);
            return;
        }
        // Bit 0 of attributePresence tells whether the atomic attribute was given. Without it the
        // field is not read and 0 is used, which lets every command run.
        const uint32_t atomic = (document->attributePresence & 0x1u) != 0 ? document->atomic : 0;
        const char *from = ZetStringCStr(&document->from);
        ZetVector<Reply> replies;
        ZetContainers::VectorConstructDefault(&replies, stack->allocator);
        const Command *first = document->command.begin;
        const ZetSizeT count = static_cast<ZetSizeT>(document->command.end - first);
        // The size is checked before the first command runs, so a document is never half executed
        // and then found too long to answer. An empty document has a count of 0, which cannot
        // exceed the limit, so the refusal always has a first command to work on.
        if (count > RepliesCarried(remote)) {
            // No answer could carry a reply each: none is run, and one reply refuses them all.
            ZET_LOG_ERROR(P::Log(), "Refused request %u from %s: %u commands in one document", t->id,
                          ZetStringCStr(&remote->remoteUri), static_cast<unsigned>(count));
            P::RefuseCommand(stack, first, &replies);
        } else {
            // If the second of three commands fails, atomic 2 or 3 leaves the third unrun, while
            // other values run it. Nothing here undoes the first, and the replies gathered so far
            // are still sent.
            for (const Command *c = first; c != document->command.end; ++c)
                if (!P::ProcessCommand(stack, from, remote, c, &replies) && (atomic == 2 || atomic == 3))
                    break;
        }
        // An empty document has no first command to read, so its kind is 0.
        const uint32_t firstKind = first != document->command.end ? first->body.kind : 0;
        Replies out;
        ZetString text;
        ZetStringConstructDefault(&text, stack->allocator);
        // Stays false until every step up to the response has succeeded; the end of the function
        // relies on it to decide whether the transaction must still be closed.
        bool ok = false;
        if (P::ConstructReplies(&out, stack->allocator)) {
            {
                // The local URI is read under the remote's lock. The inner block ends the hold
                // before the document is written and sent.
                ZetMutexGuard hold(&remote->lock);
                ok = P::SetRepliesFrom(&out, &remote->localUri);
            }
            out.version = static_cast<int32_t>(P::RepliesVersion());
            ok = ok && P::SetReplies(&out, &replies) && P::WriteReplies(&out, &text);
            ZetResponse response;
            if (ok && ZetResponseConstructCStr(&response, ZetStringCStr(&text), 0, stack->allocator) != nullptr) {
                // The id is copied first because the transaction is not touched again once the
                // response has been handed over.
                const ZetTransactionId id = t->id;
                ZetRemoteEntitySendResponse(remote, t, &response);
                ZetResponseDestruct(&response);
                Trace(ZET_LOG_LEVEL_SENT, &text);
                // Logging reads the replies document, so it has to come before DestructReplies.
                LogReplies(&out, id, firstKind, true);
            } else {
                ok = false;
            }
            P::DestructReplies(&out);
        }
        // Reached with false when the replies could not be constructed, filled, written or wrapped
        // in a response. After a sent response ok is true, which prevents a second close.
        if (!ok)
            ReleaseUnanswered(remote, t);
        ZetStringDestruct(&text);
        ZetContainers::VectorDestruct(&replies);
    }
};
