// Whether a server certificate names the host the engine meant to reach.
// DNS subject alternative names decide when the certificate has any; the
// common name counts only when it has none. A wildcard is accepted only as
// the whole left-most label ("*.example.com"), and an IP-literal host matches
// only an IP address entry. Pure functions: any thread.
#pragma once

#include <openssl/x509.h>

#include "Os/ZetString.h"

ZetBool ZetCsTlsCertVerifyHostName(X509 *certificate, const ZetString *hostName);
// True when a DNS entry matches; *hasDnsNames tells whether there was any.
ZetBool ZetCsTlsCertVerifySubjectAltNameDns(X509 *certificate, const ZetString *hostName, ZetBool *hasDnsNames);
ZetBool ZetCsTlsCertVerifyCommonName(X509 *certificate, const ZetString *hostName);
// The host is an IPv4 or IPv6 literal rather than a host name.
ZetBool ZetCsTlsCertIsIpLiteral(const ZetString *hostName);
// One certificate name (bytes and length, not terminated) against the host name.
ZetBool ZetCsTlsCertCompareHostName(const ZetString *hostName, const char *name, ZetSizeT nameLength);
