// The portal operations' tests share this: job records as the job thread hands
// them over, and a table of exchanges that each run once against the stand-in
// portal (xmllint checks the request against its service's schema in the
// namespace it binds, Python reads its elements back) and once over the
// recording HTTP stack (the SOAP action handed over).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AppHttpStub.h"
#include "AppWsoapFakeHttp.h"
#include "support/ZetToolRun.h"

namespace {

// As the job thread hands a record over: zeroed, status 200, result 1001.
template <class Job> void Fresh(Job *job) {
    memset(static_cast<void *>(job), 0, sizeof *job);
    job->head.httpStatus = 200;
    if constexpr (requires { job->resultCode; })
        job->resultCode = 1001;
}

inline std::string PortalHex(const std::string &s) {
    std::string h;
    for (unsigned char ch : s) {
        char b[3];
        snprintf(b, sizeof b, "%02x", ch);
        h += b;
    }
    return h;
}

const std::string kPortalUser = "http://norvu.example/portal/user";
const std::string kPortalGuest = "http://norvu.example/portal/guest";
const std::string kPortalDesktop = "http://norvu.example/portal/desktop";

// One request function's exchange over a fresh set of job records `Jobs`.
template <class Jobs> struct PortalExchange {
    const char *what;
    std::function<uint32_t(AppWsoapClientParams *, Jobs &)> run;
    const char *version; // the WSDL version text
    const char *schema;  // the service's schema file in src/app
    std::string ns;      // the namespace the request binds
    const char *element;
    std::vector<std::pair<std::string, std::string>> children; // in order, with their texts
    const char *action;
    std::string answer; // a 200 answer
    uint32_t returned = 0;
};

// The service's schema in the namespace the request binds, with the envelope's beside it.
inline std::string PortalSchemaFor(const std::string &schema, const std::string &ns) {
    FILE *f = fopen((std::string(ZET_SOURCE_DIR) + "/src/app/" + schema).c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t n;
    while (f != nullptr && (n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    if (f != nullptr)
        fclose(f);
    const std::string base = "\"" + (schema == "AppWsoapGuest.xsd"  ? kPortalGuest
                                     : schema == "AppWsoapUser.xsd" ? kPortalUser
                                                                    : kPortalDesktop) +
                             "\"";
    const std::string bound = "\"" + ns + "\"";
    for (size_t at = 0; (at = text.find(base, at)) != std::string::npos; at += bound.size())
        text.replace(at, base.size(), bound);
    const size_t open = text.find('>', text.find("<xs:schema"));
    text.insert(open + 1, "\n<xs:import namespace=\"http://schemas.xmlsoap.org/soap/envelope/\" schemaLocation=\"" +
                              std::string(ZET_SOURCE_DIR) + "/tests/app/AppSoapEnvelope.xsd\"/>");
    return text;
}

// Runs every exchange through the stand-in portal and then through `fake`; leaves `fake` installed.
template <class Jobs>
void RunPortalExchanges(AppWsoapClientParams *params, FakeHttp *fake, const std::vector<PortalExchange<Jobs>> &table,
                        const char *password) {
    ZET_TEST_PEER_FIND(python, kPython);
    Stub stub;
    ASSERT_TRUE(stub.Start(python, {})) << stub.process.Output();
    const std::string portal = stub.Url("http", "127.0.0.1", "/scripted/services");
    for (const PortalExchange<Jobs> &e : table) {
        SCOPED_TRACE(e.what);
        ASSERT_TRUE(AppWsoapClientParamsSetWsdlVersion(params, e.version));
        AppWsoapClientUseHttpStack(nullptr);
        ASSERT_TRUE(AppWsoapClientParamsSetConnection(params, portal.c_str(), "NorvuPortalUserService", "walker",
                                                      password));
        ASSERT_TRUE(stub.Script(200, e.answer));
        Jobs jobs;
        EXPECT_EQ(e.run(params, jobs), e.returned);
        std::vector<Seen> seen = stub.Requests();
        ASSERT_EQ(seen.size(), 1u);
        std::string expected = e.ns + " " + e.element;
        for (const auto &[name, text] : e.children)
            expected += " " + name + "=" + PortalHex(text);
        EXPECT_EQ(seen[0].soap, expected);
        auto [valid, out] = ZetRunToolOnDocuments({PortalSchemaFor(e.schema, e.ns), seen[0].body},
                                                  "xmllint --noout --schema");
        EXPECT_EQ(valid, 0) << out << seen[0].body;
        AppWsoapClientUseHttpStack(fake->stack());
        fake->requests.clear();
        fake->answer = {200, 0, e.answer, ""};
        Jobs again;
        EXPECT_EQ(e.run(params, again), e.returned);
        ASSERT_EQ(fake->requests.size(), 1u);
        EXPECT_EQ(fake->Property(0, "SoapAction"), e.action);
    }
}

} // namespace
