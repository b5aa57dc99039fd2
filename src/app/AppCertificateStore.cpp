// Certificate bundle export: base bundle, then the valid certificates of the
// system CA bundle (OpenSSL's default file, or SSL_CERT_FILE), written to a
// fresh temporary file that is renamed over the bundle.
#include "app/AppCertificateStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Os/ZetBase64.h"
#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "app/AppFiles.h"
#include "app/AppLogCategory.h"

namespace {

char bundlePath[PATH_MAX];

// The user's own cache folder for the product, made 0700.
bool UserCacheFolder(char *folder, size_t size) {
    const char *cache = getenv("XDG_CACHE_HOME");
    const char *home = getenv("HOME");
    int n = cache != nullptr && cache[0] == '/' ? snprintf(folder, size, "%s/Norvu/Data/", cache)
            : home != nullptr && home[0] == '/' ? snprintf(folder, size, "%s/.cache/Norvu/Data/", home)
                                                : -1;
    if (n < 0 || size_t(n) >= size) {
        ZET_LOG_ERROR(AppLogCategory(), "GetLocalAppDataPath() returned error!!");
        return false;
    }
    if (!AppFileMakeFolders(folder)) {
        ZET_LOG_ERROR(AppLogCategory(), "Create directory %s for certificate file failed with error = %d!", folder,
                      errno);
        return false;
    }
    ZET_LOG_DEBUG(AppLogCategory(), "Created directory for certificate file.");
    return true;
}

// The folder that receives the bundle, or false to fall back on the log folder.
bool CreateCertificateFileDir(char *folder, size_t size, const char *certificateFolder) {
    if (certificateFolder == nullptr)
        return UserCacheFolder(folder, size);
    if (snprintf(folder, size, "%s", certificateFolder) >= int(size) ||
        (mkdir(folder, 0700) != 0 && errno != EEXIST)) {
        ZET_LOG_ERROR(AppLogCategory(), "Creation of directory %s for certificate file failed with error = %d!",
                      certificateFolder, errno);
        return false;
    }
    // A folder others may write (a shared temporary folder) would let them
    // swap the file that decides whom the engine trusts.
    struct stat status;
    if (stat(folder, &status) == 0 && (status.st_mode & S_IWOTH) != 0) {
        ZET_LOG_WARNING(AppLogCategory(), "Folder %s is writable by others, using the user's cache folder",
                        certificateFolder);
        return UserCacheFolder(folder, size);
    }
    return true;
}

bool ExecutableFolder(char *folder, size_t size) {
    ssize_t n = readlink("/proc/self/exe", folder, size - 1);
    if (n <= 0)
        return false;
    folder[n] = '\0';
    char *slash = strrchr(folder, '/');
    if (slash == nullptr)
        return false;
    slash[1] = '\0';
    return true;
}

// The valid certificates of the system bundle, in its order.
void EnumerateCertificates(ZetString *out) {
    const char *file = AppCertificateStoreGetSystemBundlePath();
    BIO *bio = BIO_new_file(file, "r");
    if (bio == nullptr) {
        ZET_LOG_WARNING(AppLogCategory(), "unable to open system store \"%s\": %u (%s)", file, unsigned(errno),
                        strerror(errno));
        ERR_clear_error();
        return;
    }
    while (X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
            X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0) {
            unsigned char *der = nullptr;
            int length = i2d_X509(certificate, &der);
            if (length > 0)
                AppCertificateStoreAppendPem(out, der, ZetSizeT(length));
            OPENSSL_free(der);
        }
        X509_free(certificate);
    }
    // The end of the file shows as "no start line"; anything else is worth a word.
    unsigned long error = ERR_peek_last_error();
    if (error != 0 && ERR_GET_REASON(error) != PEM_R_NO_START_LINE)
        ZET_LOG_WARNING(AppLogCategory(), "error enumerating certificates: %s", ERR_reason_error_string(error));
    ERR_clear_error();
    BIO_free(bio);
}

} // namespace

ZetBool AppCertificateStoreAppendPem(ZetString *out, const unsigned char *der, ZetSizeT length) {
    if (ZetStringAppendCStr(out, "-----BEGIN CERTIFICATE-----\n") == nullptr)
        return ZET_FALSE;
    // 48 bytes make one line of 64 characters.
    for (ZetSizeT done = 0; done < length; done += 48) {
        char line[ZetBase64EncodedSize(48)];
        ZetBase64Encode(der + done, length - done < 48 ? length - done : 48, line);
        if (ZetStringAppendCStr(out, line) == nullptr || ZetStringAppendChar(out, '\n') == nullptr)
            return ZET_FALSE;
    }
    return ZetStringAppendCStr(out, "-----END CERTIFICATE-----\n") != nullptr;
}

ZetBool AppCertificateStoreInitialize(const char *logDirectory, const char *certificateBundleFolder,
                                      const char *baseCertificateFolder) {
    char folder[PATH_MAX];
    if (!CreateCertificateFileDir(folder, sizeof folder, certificateBundleFolder))
        snprintf(folder, sizeof folder, "%s", logDirectory != nullptr ? logDirectory : "");
    if (snprintf(bundlePath, sizeof bundlePath, "%s%s", folder, APP_CERTIFICATE_BUNDLE_NAME) >= int(sizeof bundlePath))
        return ZET_FALSE;
    ZET_LOG_INFO(AppLogCategory(), "trusted certificate store file path is %s", bundlePath);

    char base[PATH_MAX] = "";
    if (baseCertificateFolder != nullptr)
        snprintf(base, sizeof base, "%s", baseCertificateFolder);
    else if (!ExecutableFolder(base, sizeof base))
        ZET_LOG_ERROR(AppLogCategory(), "GetUserInstallFilesPath() returned error!");
    strncat(base, APP_CERTIFICATE_BASE_NAME, sizeof base - strlen(base) - 1);
    ZET_LOG_INFO(AppLogCategory(), "trusted certificate store base file path is %s", base);

    ZetAllocator heap;
    ZetMemoryAllocatorConstruct(&heap);
    ZetString bundle;
    ZetStringConstructDefault(&bundle, &heap);
    int error = 0;
    switch (AppFileReadAll(base, ZetSizeT(64) << 20, &bundle, &error)) {
    case AppFileRead::kRead:
        if (ZetStringLength(&bundle) > 0 && ZetStringCStr(&bundle)[ZetStringLength(&bundle) - 1] != '\n')
            ZetStringAppendChar(&bundle, '\n');
        break;
    case AppFileRead::kMissing:
    case AppFileRead::kFailed:
        ZET_LOG_WARNING(AppLogCategory(), "Copy of %s failed: %s", base, strerror(error));
        ZetStringAssignCStr(&bundle, "");
        break;
    }
    EnumerateCertificates(&bundle);

    // The name is the folder's last part; a fresh file is renamed over it, so
    // whatever sits at the name (a planted link) is replaced, never followed.
    char *slash = strrchr(bundlePath, '/');
    char directory[PATH_MAX];
    if (slash != nullptr)
        snprintf(directory, sizeof directory, "%.*s", int(slash - bundlePath), bundlePath);
    else
        snprintf(directory, sizeof directory, ".");
    error = AppFileWriteAtomically(-1, directory[0] != '\0' ? directory : "/", APP_CERTIFICATE_BUNDLE_NAME,
                                   ZetStringCStr(&bundle), ZetStringLength(&bundle));
    ZetStringDestruct(&bundle);
    ZetMemoryAllocatorDestruct(&heap);
    if (error != 0) {
        ZET_LOG_ERROR(AppLogCategory(), "fopen() returned error: %s! for path %s.", strerror(error), bundlePath);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

const char *AppCertificateStoreGetBundlePath(void) { return bundlePath; }

const char *AppCertificateStoreGetSystemBundlePath(void) {
    const char *file = getenv(X509_get_default_cert_file_env());
    return file != nullptr ? file : X509_get_default_cert_file();
}
