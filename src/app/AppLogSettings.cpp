// Console and file log consumers and the log-settings record.
#include "app/AppLogSettings.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "Os/ZetTime.h"
#include "app/AppLogCategory.h"

namespace {

// Both are atomic because AppConsolePrint reads them on whichever thread prints while a setter may
// run on another. No lock is held, so a print that has passed the test of consoleOn still goes out
// after the printer is switched off.
std::atomic<bool> consoleOn{false};
std::atomic<AppConsoleForwarder> consoleForwarder{nullptr};

// Process-wide file listener state; the crash filter reads it.
char logFolder[APP_LOG_PATH_SIZE];
// The path of the last file OpenLogFile created; empty before the first one and after
// AppFileLogListenerDestruct. These variables exist once per process, so a second file listener
// would replace the folder, prefix and name of the first.
char currentLogFile[APP_LOG_PATH_SIZE];
const char *filePrefix = "";

// Indexed by the record's level, so the order has to follow the level values. The file's table
// differs only in the shorter WARN and RCVD.
const char *const kConsoleLevelNames[] = {"FATAL", "ERROR", "WARNING", "INFO",  "DEBUG",
                                          "SENT",  "RECEIVED", "ENTER", "LEAVE"};
const char *const kFileLevelNames[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "SENT", "RCVD", "ENTER", "LEAVE"};

const char *AppLogSettingsText(const char *text, const char *fallback) { return text != nullptr ? text : fallback; }

void ConsoleRecord(ZetLogConsumer *consumer, const ZetLogRecord *record) {
    if (!consumer->decorated && (record->message == nullptr || record->message[0] == '\0'))
        return;
    char line[2048];
    AppLogRecordFormatLine(record, consumer->decorated, ZET_FALSE, line, sizeof line);
    AppConsolePrint("%s", line);
}

// Opens a new file named after the local time; a name taken already (two
// rollovers in one second) gets "_1", "_2", ... so no file is replaced.
FILE *OpenLogFile() {
    // Cleanup runs before the new file exists: with 5 to keep it aims to leave 4, and the new file
    // makes 5. Its result is ignored, since a folder without old files also gives false and must
    // not prevent logging.
    AppFileLogListenerLogFilesCleanup(APP_LOG_FILES_KEPT);
    ZetGregorianTime now;
    if (ZetGregorianTimeConstruct(&now, ZetTimeGetCurrentWallTime()) == nullptr) {
        AppConsolePrint("CreateFileName(): ZetGregorianTimeConstruct() returned error!\n");
        return nullptr;
    }
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute,
             now.second);
    for (int serial = 0; serial < 100; ++serial) {
        char suffix[8] = "";
        if (serial > 0)
            snprintf(suffix, sizeof suffix, "_%d", serial);
        char name[APP_LOG_PATH_SIZE + 8];
        int length = snprintf(name, sizeof name, "%s%s%s%s.log", logFolder, filePrefix, stamp, suffix);
        // The array has 8 spare bytes, yet a length of APP_LOG_PATH_SIZE - 1 or more is refused,
        // so an accepted name fits currentLogFile with its terminator.
        if (length < 0 || length >= APP_LOG_PATH_SIZE - 1) {
            AppConsolePrint("CreateFileName(): ZetSNPrintf() filename too long!\n");
            return nullptr;
        }
        // O_EXCL makes the test for an existing name and the creation one step, so no other
        // process can take the name in between. Only EEXIST moves on to the next suffix; another
        // error ends the search.
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return nullptr;
        memcpy(currentLogFile, name, size_t(length) + 1);
        FILE *file = fdopen(fd, "w");
        if (file == nullptr)
            close(fd);
        return file;
    }
    return nullptr;
}

void FileRecord(ZetLogConsumer *consumer, const ZetLogRecord *record) {
    auto *listener = static_cast<AppFileLogListener *>(consumer->context);
    if (listener->file == nullptr)
        return;
    char line[4096];
    int length = AppLogRecordFormatLine(record, consumer->decorated, ZET_TRUE, line, sizeof line);
    if (length < 0)
        return;
    // The length is what the whole line needs, not what was stored. A record that needs 5000 bytes
    // is written as the 4095 that fit, without its line break.
    fwrite(line, 1, std::min(size_t(length), sizeof line - 1), listener->file);
    fflush(listener->file);
    // The size is tested after the write, so a file can pass its maximum by one record and the
    // mark. With a maximum of 1000, a 100-byte record written at 950 ends at 1050 and starts a new
    // file; one that ends at exactly 1000 does not.
    if (listener->maximumSize < 0 || ftell(listener->file) <= listener->maximumSize)
        return;
    fputs("### MOVED TO NEW LOG ###", listener->file);
    fclose(listener->file);
    // When no new file can be opened this becomes null, and the test at the top drops the records
    // that follow.
    listener->file = OpenLogFile();
}

} // namespace

void AppConsolePrinterEnable(ZetBool on) { consoleOn = on != ZET_FALSE; }

void AppConsolePrinterSetForwarder(AppConsoleForwarder forwarder) { consoleForwarder = forwarder; }

void AppConsolePrint(const char *format, ...) {
    if (!consoleOn)
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0)
        return;
    ssize_t written = write(STDERR_FILENO, text, std::min(size_t(length), sizeof text - 1));
    (void)written;
    // The pointer is loaded once into a local, so a reset to null on another thread between test
    // and call does no harm. The forwarder gets the same cut text as standard error, and nothing
    // while the printer is off.
    if (AppConsoleForwarder forwarder = consoleForwarder)
        forwarder(text);
}

int AppLogRecordFormatLine(const ZetLogRecord *record, ZetBool decorated, ZetBool fileNames, char *buffer,
                           ZetSizeT size) {
    const char *message = AppLogSettingsText(record->message, "");
    if (!decorated)
        return snprintf(buffer, size, "%s\n", message);
    char time[40] = "";
    ZetGregorianTime local;
    if (ZetTimeToLocalSystemTime(&local, record->time) != nullptr)
        snprintf(time, sizeof time, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.year, local.month, local.day,
                 local.hour, local.minute, local.second, local.milliseconds);
    // Skips "YYYY-", so the line starts with the month. If the time cannot be converted the string
    // is empty, and the length test keeps the pointer inside the array.
    const char *shortTime = strlen(time) > 5 ? time + 5 : "";
    const char *const *names = fileNames ? kFileLevelNames : kConsoleLevelNames;
    const char *level = record->level < ZET_LOG_LEVEL_COUNT ? names[record->level] : "";
    const char *category = AppLogSettingsText(ZetLogGetCategoryName(record->category), "");
    const char *thread = AppLogSettingsText(record->threadName, "");
    const char *function = record->function != nullptr && record->function[0] != '\0' ? record->function
                                                                                      : "<unknown func>";
    const char *file = AppLogSettingsText(record->file, "<unknown file>");
    // These levels put the message last, after thread, function and place. The others pad the
    // message to 56 columns and let the place follow; a longer message is not cut but pushes the
    // bracket to the right.
    if (record->level >= ZET_LOG_LEVEL_SENT && record->level <= ZET_LOG_LEVEL_LEAVE)
        return fileNames ? snprintf(buffer, size, "%s %-5s %-13s [ %s, %s, %s:%d ] %s\n", shortTime, level, category,
                                    thread, function, file, record->line, message)
                         : snprintf(buffer, size, "%s %-5s %-13s [ %s, %s, %s:%d] %s\n", shortTime, level, category,
                                    thread, function, file, record->line, message);
    return snprintf(buffer, size, "%s %-5s %-13s %-56s [ %s, %s, %s:%d ]\n", shortTime, level, category, message,
                    thread, function, file, record->line);
}

ZetLogConsumer *AppConsoleLogListenerConstruct(ZetLogConsumer *consumer, ZetAllocator *allocator) {
    return ZetLogConsumerConstruct(consumer, ConsoleRecord, nullptr, allocator);
}

AppFileLogListener *AppFileLogListenerConstruct(AppFileLogListener *listener, const char *folder, const char *prefix,
                                                int32_t maximumSize, ZetAllocator *allocator) {
    // The two extra bytes are for a separator and the terminator, so the longest folder accepted
    // has 2561 characters.
    if (listener == nullptr || folder == nullptr || strlen(folder) + 2 > sizeof logFolder)
        return nullptr;
    if (ZetLogConsumerConstruct(&listener->consumer, FileRecord, listener, allocator) == nullptr)
        return nullptr;
    listener->maximumSize = maximumSize;
    listener->maximumSizeCopy = maximumSize;
    listener->allocator = allocator;
    // OpenLogFile and its cleanup read the prefix and the folder from these variables, so both
    // must be set before the first file is opened.
    filePrefix = prefix != nullptr ? prefix : "";
    // The names are appended to the folder, so it ends with its separator.
    size_t length = strlen(folder);
    memcpy(logFolder, folder, length + 1);
    if (length > 0 && folder[length - 1] != '/')
        memcpy(logFolder + length, "/", 2);
    listener->file = OpenLogFile();
    if (listener->file == nullptr) {
        ZetLogConsumerDestruct(&listener->consumer);
        return nullptr;
    }
    return listener;
}

void AppFileLogListenerDestruct(AppFileLogListener *listener) {
    if (listener->file != nullptr) {
        fputs("### END ###", listener->file);
        fclose(listener->file);
        listener->file = nullptr;
    }
    // A crash report after this goes to the current directory, not a stale folder.
    logFolder[0] = '\0';
    currentLogFile[0] = '\0';
    ZetLogConsumerDestruct(&listener->consumer);
}

ZetBool AppFileLogListenerLogFilesCleanup(ZetSizeT keep) {
    std::vector<std::string> paths;
    if (logFolder[0] != '\0') {
        if (DIR *directory = opendir(logFolder)) {
            size_t prefixLength = strlen(filePrefix);
            while (const dirent *entry = readdir(directory)) {
                const char *name = entry->d_name;
                size_t length = strlen(name);
                // A digit must follow the prefix. With the prefix "app", a name such as
                // "app_old.log" is left alone, so files of a longer prefix that continues with a
                // letter or underscore are not deleted.
                if (length > prefixLength + 4 && strncmp(name, filePrefix, prefixLength) == 0 &&
                    name[prefixLength] >= '0' && name[prefixLength] <= '9' && strcmp(name + length - 4, ".log") == 0)
                    paths.push_back(std::string(logFolder) + name);
            }
            closedir(directory);
        }
    }
    if (paths.empty()) {
        AppConsolePrint("Error in AppFileLogListenerLogFilesCleanup(): getFileList() returned ZET_FALSE");
        return ZET_FALSE;
    }
    // The time stamp has a fixed width, so text order is age order and the oldest files come
    // first. For one second the plain name precedes "_1", because '.' sorts before '_'.
    std::sort(paths.begin(), paths.end());
    size_t kept = keep > 0 ? keep - 1 : 0;
    ZetBool result = ZET_TRUE;
    // With keep 5, kept is 4; of seven paths the indexes 0, 1 and 2 pass the test and are removed.
    // A keep of 0 or 1 removes all matching files.
    for (size_t i = 0; i + kept < paths.size(); ++i) {
        if (remove(paths[i].c_str()) != 0) {
            AppConsolePrint("Error in AppFileLogListenerLogFilesCleanup(): _wremove() returned %d", errno);
            result = ZET_FALSE;
        }
    }
    return result;
}

namespace {

// A plain bounded copy: the crash filter calls the getters from a signal handler.
void AppLogSettingsCopyCut(char *buffer, ZetSizeT size, const char *text) {
    if (size == 0)
        return;
    ZetSizeT i = 0;
    for (; i + 1 < size && text[i] != '\0'; ++i)
        buffer[i] = text[i];
    buffer[i] = '\0';
}

} // namespace

void AppFileLogListenerGetCurrentLogFileName(char *buffer, ZetSizeT size) {
    AppLogSettingsCopyCut(buffer, size, currentLogFile);
}

void AppFileLogListenerGetLogFolder(char *buffer, ZetSizeT size) { AppLogSettingsCopyCut(buffer, size, logFolder); }

AppLogSettings *AppLogSettingsConstruct(AppLogSettings *settings, ZetBool consoleEnabled, const char *folder,
                                        const char *prefix, int32_t maximumSize, ZetAllocator *allocator) {
    if (settings == nullptr)
        return nullptr;
    *settings = AppLogSettings{};
    settings->consoleEnabled = consoleEnabled;
    if (consoleEnabled && AppConsoleLogListenerConstruct(&settings->consoleConsumer, allocator) == nullptr) {
        AppConsolePrint("AppLogSettingsConstruct(): AppConsoleLogListenerConstruct() returned error!\n");
        return nullptr;
    }
    if (folder != nullptr) {
        if (AppFileLogListenerConstruct(&settings->fileListener, folder, prefix, maximumSize, allocator) == nullptr) {
            AppConsolePrint("AppLogSettingsConstruct(): AppFileLogListenerConstruct() returned error!\n");
            if (consoleEnabled)
                ZetLogConsumerDestruct(&settings->consoleConsumer);
            return nullptr;
        }
        // This points into the settings record itself, as does the listener's context, so the
        // record must stay at its address until AppLogSettingsDestruct.
        settings->fileConsumer = &settings->fileListener.consumer;
    }
    // The consumers join the log only after both are built, so a failed construction has nothing
    // to take out of the log again.
    if (consoleEnabled)
        ZetLogAddConsumer(&settings->consoleConsumer);
    if (settings->fileConsumer != nullptr)
        ZetLogAddConsumer(settings->fileConsumer);
    settings->allocator = allocator;
    return settings;
}

void AppLogSettingsDestruct(AppLogSettings *settings) {
    if (settings->fileConsumer != nullptr) {
        // The window was built on the file consumer, so it goes first. The consumer then leaves
        // the log before its file is closed, so that no record is sent to a destroyed listener.
        if (settings->dialogConstructed)
            ZetLogDialogDestruct(&settings->dialog);
        settings->dialogConstructed = ZET_FALSE;
        ZetLogRemoveConsumer(settings->fileConsumer);
        AppFileLogListenerDestruct(&settings->fileListener);
        settings->fileConsumer = nullptr;
    }
    if (settings->consoleEnabled) {
        ZetLogRemoveConsumer(&settings->consoleConsumer);
        ZetLogConsumerDestruct(&settings->consoleConsumer);
        settings->consoleEnabled = ZET_FALSE;
    }
}

ZetBool AppLogSettingsConfigure(AppLogSettings *settings, uint32_t consumer, const char *text) {
    ZetLogConsumer *target = nullptr;
    if (consumer == APP_LOG_CONSUMER_CONSOLE && settings->consoleEnabled)
        target = &settings->consoleConsumer;
    else if (consumer == APP_LOG_CONSUMER_FILE)
        target = settings->fileConsumer;
    // A consumer that was not set up is no error: its text is ignored and the call succeeds.
    if (target == nullptr)
        return ZET_TRUE;
    return ZetLogConsumerConfigure(target, text, ZET_FALSE);
}

ZetBool AppLogSettingsShowDialog(AppLogSettings *settings, uint32_t consumer) {
    if (consumer != APP_LOG_CONSUMER_FILE || settings->fileConsumer == nullptr)
        return ZET_FALSE;
    // The flag is set only after a successful build, so a window that could not be built is tried
    // again on the next call.
    if (!settings->dialogConstructed) {
        if (ZetLogDialogConstruct(&settings->dialog, "Logging", settings->fileConsumer, settings->allocator) ==
            nullptr) {
            ZET_LOG_ERROR(AppLogCategory(), "ZetLogDialogConstruct() returned error!");
            return ZET_FALSE;
        }
        settings->dialogConstructed = ZET_TRUE;
    }
    ZetLogDialogShow(&settings->dialog);
    return ZET_TRUE;
}
