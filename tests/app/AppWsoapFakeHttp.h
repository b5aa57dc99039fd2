// An HTTP stack for the SOAP client's tests: it records what each request
// handed to the stack (URL, body, properties) and answers as scripted, or
// refuses the session. Installed with AppWsoapClientUseHttpStack.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/AppWsoapClient.h"

namespace {

// Stands in for the network below the SOAP client. The client gets the pointer from stack() and
// asks it for a session; CreateSession finds its way back to the FakeHttp and notes it in the
// session as owner. Send then copies the request into requests and fills the response from script
// or answer. Tests set the answer before a run and read requests or Property after it.
struct FakeHttpRequest {
    std::string url, body;
    std::map<std::string, std::string> properties;
    bool download = false;
};

struct FakeHttpAnswer {
    uint32_t status = 200;
    int32_t pluginResult = 0;
    std::string body, location;
};

struct FakeHttp {
    // base has to stay the first member: CreateSession receives a pointer to base and casts it
    // back to the Holder around it. Session relies on the same layout.
    struct Holder {
        ZetHttpStack base;
        FakeHttp *self;
    } holder{};
    std::vector<FakeHttpRequest> requests;
    FakeHttpAnswer answer;
    std::deque<FakeHttpAnswer> script; // answered first, one per request; then `answer`
    bool refuseSession = false;
    std::string peerKeyPin; // every answer's key of a server whose authority was refused

    struct Session {
        ZetHttpSession base;
        FakeHttp *owner;
    };

    FakeHttp() {
        static const ZetHttpStackOps kOps = {CreateSession};
        holder.base.ops = &kOps;
        holder.self = this;
    }
    // holder.self points at this very object, so a copy would hand out sessions that belong to the
    // original.
    FakeHttp(const FakeHttp &) = delete;
    FakeHttp &operator=(const FakeHttp &) = delete;
    ZetHttpStack *stack() { return &holder.base; }

    static ZetHttpSession *CreateSession(ZetHttpStack *stack, const char *url, ZetAllocator *allocator) {
        FakeHttp *self = reinterpret_cast<Holder *>(stack)->self;
        if (self->refuseSession)
            return nullptr;
        static const ZetHttpSessionOps kSessionOps = {Start, Release, Send};
        Session *s = new Session{};
        s->base.ops = &kSessionOps;
        s->base.allocator = allocator;
        ZetStringConstructCStr(&s->base.url, url, allocator);
        s->owner = self;
        return &s->base;
    }
    static ZetBool Start(ZetHttpSession *) { return ZET_TRUE; }
    static void Release(ZetHttpSession *session) {
        // The url was constructed in CreateSession and must be destructed before the memory
        // holding it is deleted.
        ZetStringDestruct(&session->url);
        delete reinterpret_cast<Session *>(session);
    }
    static ZetBool Send(ZetHttpSession *session, const ZetString *body, const ZetHttpProperties *properties,
                        ZetHttpResponse *response) {
        FakeHttp *self = reinterpret_cast<Session *>(session)->owner;
        FakeHttpRequest r;
        r.url = ZetStringCStr(&session->url);
        r.body = ZetStringCStr(body);
        // Just these names are looked up, so a property under another name goes unrecorded until
        // it is added here.
        for (const char *name : {"UserName", "Password", "UserPass", "SoapAction", "User-Agent", "WebProxyAddress",
                                 "WebProxyPort", "WebProxyAuthInfo", "Connection", "VerifyPeer", "Certificate",
                                 "FileDownload", "PinnedKey"})
            if (const ZetString *v = ZetHttpPropertiesGet(properties, name); v != nullptr)
                r.properties[name] = ZetStringCStr(v);
        r.download = properties->file != nullptr;
        self->requests.push_back(r);
        // With two scripted answers and three requests, the third request gets answer.
        FakeHttpAnswer answer = self->answer;
        if (!self->script.empty()) {
            answer = self->script.front();
            self->script.pop_front();
        }
        response->status = answer.status;
        response->pluginResult = answer.pluginResult;
        ZetStringAssignCStr(&response->body, answer.body.c_str());
        ZetStringAssignCStr(&response->location, answer.location.c_str());
        ZetStringAssignCStr(&response->peerKeyPin, self->peerKeyPin.c_str());
        // A status such as 500 returns false even though the body has been filled in, so a fault's
        // text still reaches the caller.
        return response->status == 200 ? ZET_TRUE : ZET_FALSE;
    }
    std::string Property(size_t request, const std::string &name) const {
        auto it = requests.at(request).properties.find(name);
        // The marker tells a property that was not handed over from one handed over empty. A
        // request index out of range throws from at().
        return it != requests.at(request).properties.end() ? it->second : "<absent>";
    }
};

// A SOAP answer in the portal's form: the envelope and body prefixed, the response element in a service namespace.
inline std::string SoapAnswer(const std::string &element, const std::string &inner) {
    // inner is inserted unescaped, and since xmlns:ns binds just the prefix, unprefixed elements
    // in it belong to no namespace.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
           "<ns:" + element + " xmlns:ns=\"http://norvu.example/portal/user\">" + inner + "</ns:" + element +
           "></soapenv:Body></soapenv:Envelope>";
}

inline std::string SoapFault(const std::string &faultString, const std::string &detail) {
    return SoapAnswer("Fault", "<faultcode>soapenv:Server</faultcode><faultstring>" + faultString +
                                   "</faultstring><detail>" + detail + "</detail>");
}

} // namespace
