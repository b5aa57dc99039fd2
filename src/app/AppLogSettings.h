// Where the engine's log records end up: the console printer (standard error,
// since standard output belongs to the driver, with an optional forwarder), the
// console consumer, the file consumer with rolling time-named files, the
// log-settings record holding both, and the crash-report filter.
#pragma once

#include <cstdio>

#include "Os/ZetLog.h"
#include "appframework/ZetLogDialog.h"

// Console printer: off until enabled. Each print is one write of at most 2047 characters.
typedef void (*AppConsoleForwarder)(const char *text);
void AppConsolePrinterEnable(ZetBool on);
void AppConsolePrinterSetForwarder(AppConsoleForwarder forwarder);
void AppConsolePrint(const char *format, ...) ZET_PRINTF_FORMAT(1, 2);

// One record as the consumers write it; fileNames selects the file's level
// names and its bracket. Returns the length that the whole line needs.
int AppLogRecordFormatLine(const ZetLogRecord *record, ZetBool decorated, ZetBool fileNames, char *buffer,
                           ZetSizeT size);

ZetLogConsumer *AppConsoleLogListenerConstruct(ZetLogConsumer *consumer, ZetAllocator *allocator);

#define APP_LOG_FILES_KEPT 5
#define APP_LOG_PATH_SIZE 2563

typedef struct AppFileLogListener {
    ZetLogConsumer consumer;
    FILE *file;           // null: records are dropped
    int32_t maximumSize;  // bytes; negative: never rolls over
    int32_t maximumSizeCopy;
    ZetAllocator *allocator;
} AppFileLogListener;

// Opens the first file "<folder><prefix>YYYYMMDD_hhmmss.log"; the prefix is kept, not copied.
AppFileLogListener *AppFileLogListenerConstruct(AppFileLogListener *listener, const char *folder, const char *prefix,
                                                int32_t maximumSize, ZetAllocator *allocator);
// Writes the end mark, closes the file and destroys the consumer.
void AppFileLogListenerDestruct(AppFileLogListener *listener);
// Deletes the oldest files of the prefix so that keep - 1 remain (a new one follows).
ZetBool AppFileLogListenerLogFilesCleanup(ZetSizeT keep);
// Copies of the current file's name and the folder, cut to the buffer.
void AppFileLogListenerGetCurrentLogFileName(char *buffer, ZetSizeT size);
void AppFileLogListenerGetLogFolder(char *buffer, ZetSizeT size);

typedef struct AppLogSettings {
    ZetLogConsumer consoleConsumer;
    ZetBool consoleEnabled;
    AppFileLogListener fileListener;
    ZetLogConsumer *fileConsumer; // null without a file listener
    ZetLogDialog dialog; // the file consumer's log-settings window, built on first show
    ZetBool dialogConstructed;
    ZetAllocator *allocator;
} AppLogSettings;

enum { APP_LOG_CONSUMER_CONSOLE = 0, APP_LOG_CONSUMER_FILE = 1 };

AppLogSettings *AppLogSettingsConstruct(AppLogSettings *settings, ZetBool consoleEnabled, const char *folder,
                                        const char *prefix, int32_t maximumSize, ZetAllocator *allocator);
void AppLogSettingsDestruct(AppLogSettings *settings);
// False only when the text is rejected.
ZetBool AppLogSettingsConfigure(AppLogSettings *settings, uint32_t consumer, const char *text);
// The file consumer's log-settings window ("Logging"), built once and shown
// unless it is open; false for another consumer, without a file consumer, or
// when the window cannot be built.
ZetBool AppLogSettingsShowDialog(AppLogSettings *settings, uint32_t consumer);
