// The PEM file of trusted certificates that the engine's TLS users verify
// servers against: rebuilt at every start from the product's base bundle and
// the currently valid certificates of the system CA bundle.
#pragma once

#include "Os/ZetString.h"

#define APP_CERTIFICATE_BUNDLE_NAME "ca-certificates.crt"
#define APP_CERTIFICATE_BASE_NAME "ca-certificates-base.crt"

// Folders end with '/'; null certificateBundleFolder: the user's cache folder;
// null baseCertificateFolder: the executable's folder. True when the bundle was written.
ZetBool AppCertificateStoreInitialize(const char *logDirectory, const char *certificateBundleFolder,
                                      const char *baseCertificateFolder);
// The bundle's path, empty before the first initialisation.
const char *AppCertificateStoreGetBundlePath(void);
// The system CA bundle the engine's bundle is built from (SSL_CERT_FILE, else OpenSSL's default file).
const char *AppCertificateStoreGetSystemBundlePath(void);
// Appends one certificate in PEM form: base64 of the DER bytes in lines of 64.
ZetBool AppCertificateStoreAppendPem(ZetString *out, const unsigned char *der, ZetSizeT length);
