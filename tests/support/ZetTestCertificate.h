// A self-signed certificate for "server.test" in a fresh temporary folder
// (cert.pem, key.pem), made with openssl, that TLS tests present and trust.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "support/ZetToolRun.h"

struct ZetTestCertificate {
    std::string dir;
    bool made = false;
    ZetTestCertificate() {
        char path[] = "/tmp/zet_stack_tls_XXXXXX";
        if (mkdtemp(path) == nullptr)
            return;
        dir = path;
        auto [status, out] = ZetRunToolOnDocuments(
            {}, "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=server.test "
                "-addext subjectAltName=DNS:server.test -keyout " + dir + "/key.pem -out " + dir + "/cert.pem");
        made = status == 0;
        EXPECT_TRUE(made) << out;
    }
    ~ZetTestCertificate() {
        if (!dir.empty())
            ZetRunToolOnDocuments({}, "rm -rf " + dir);
    }
    ZetTestCertificate(const ZetTestCertificate &) = delete;
    ZetTestCertificate &operator=(const ZetTestCertificate &) = delete;
};
