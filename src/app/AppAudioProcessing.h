// Echo cancellation and gain control of the current microphone: the
// operating system's where the microphone offers them, the engine's own (the
// call's echo suppressor, the capturer's gain control) in their place or
// beside them, as the "AEC AGC Method" setting says. Each choice is data: a
// table of rows walked by one function, so that what happens in every case
// and what is logged can be read (and tested) row by row.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "Os/ZetLog.h"
#include "Os/ZetTypes.h"
#include "devices/ZetAudioCapturer.h"

struct ZetAudioAES;
struct ZetAudioNS;
struct ZetAudioOldAgc;

// The operating system's side of one feature of a microphone.
typedef struct AppAudioOsFeature {
    ZetBool (*supported)(ZetAudioCapturer *microphone, ZetBool *supported);
    ZetBool (*changeable)(ZetAudioCapturer *microphone, ZetBool *changeable);
    ZetBool (*get)(ZetAudioCapturer *microphone, ZetBool *on);
    ZetBool (*set)(ZetAudioCapturer *microphone, ZetBool on);
} AppAudioOsFeature;

typedef struct AppAudioOsOperations {
    AppAudioOsFeature echoCancellation; // voice processing
    AppAudioOsFeature gainControl;
    ZetBool (*running)(ZetAudioCapturer *microphone);
} AppAudioOsOperations;

// Null restores the audio capturer's own queries. Set before any device use.
void AppAudioSetOsOperations(const AppAudioOsOperations *operations);
const AppAudioOsOperations *AppAudioGetOsOperations(void);
// 0 not supported, 1 supported but fixed, 2 changeable (the caller has a microphone).
uint32_t AppAudioOsCapability(const AppAudioOsFeature *feature, ZetAudioCapturer *microphone);

enum : uint8_t {
    APP_AUDIO_OS_OFF = 0,
    APP_AUDIO_OS_ON = 1,
    APP_AUDIO_OS_READ_FAILS = 2,
    APP_AUDIO_ANY = 0xFF, // in rows: matches every value
};

// What a row does to the engine's own feature.
enum : uint8_t {
    APP_AUDIO_INTERNAL_KEEP = 0,
    APP_AUDIO_INTERNAL_ON = 1,          // on, then the outcome's internalText
    APP_AUDIO_INTERNAL_ON_REPORTED = 2, // on, with the header's "is"/"remain" texts
    APP_AUDIO_INTERNAL_OFF_REPORTED = 3,
};

enum : uint8_t {
    APP_AUDIO_SWITCH_NONE = 0,
    APP_AUDIO_SWITCH_ON = 1,
    APP_AUDIO_SWITCH_OFF = 2,
};

typedef struct AppAudioOutcome {
    ZetLogLevel level;
    const char *text; // null: nothing logged
    uint8_t internal;
    const char *internalText; // info, after APP_AUDIO_INTERNAL_ON
} AppAudioOutcome;

typedef struct AppAudioMethodRow {
    uint8_t decision;       // 0 off, 1 on
    uint8_t method;         // 0, 1, 2 (also every value above 3), 3; APP_AUDIO_ANY when off
    uint8_t capabilities;   // bit per capability 0, 1, 2
    uint8_t osState;        // APP_AUDIO_OS_* or APP_AUDIO_ANY
    uint8_t running;        // 0, 1 or APP_AUDIO_ANY
    uint8_t osSwitch;       // APP_AUDIO_SWITCH_*
    AppAudioOutcome done;   // no switch, or the switch worked
    AppAudioOutcome failed; // the switch failed
    const char *voiceText;  // in place of done.text when OS voice processing reads on too
} AppAudioMethodRow;

// Per method (0..3, and [4] for decision off): what comes before the rows.
typedef struct AppAudioMethodHeader {
    const char *text; // info
    uint8_t before;         // APP_AUDIO_BEFORE_*
    const char *beforeText; // debug, when the quiet switch-off found it on
    const char *onText, *remainOnText;   // APP_AUDIO_INTERNAL_ON_REPORTED
    const char *offText, *remainOffText; // APP_AUDIO_INTERNAL_OFF_REPORTED
} AppAudioMethodHeader;

enum : uint8_t {
    APP_AUDIO_BEFORE_NONE = 0,
    APP_AUDIO_BEFORE_QUIET_OFF = 1,
    APP_AUDIO_BEFORE_OFF_REPORTED = 2,
};

typedef struct AppAudioMethodTable {
    const AppAudioMethodHeader *headers; // 5
    const AppAudioMethodRow *rows;
    size_t rowCount;
    ZetBool echoCancellation; // the feature the OS step reads
} AppAudioMethodTable;

extern const AppAudioMethodTable kAppEchoCancellationTable;
extern const AppAudioMethodTable kAppGainControlTable;

// The row for the case, or null.
const AppAudioMethodRow *AppAudioMethodFind(const AppAudioMethodTable *table, ZetBool decision, uint32_t method,
                                            uint32_t capability, uint8_t osState, ZetBool running);
// 0..3 for a method value (2 for every value above 3), 4 for decision off.
uint32_t AppAudioMethodKey(ZetBool decision, uint32_t method);

// The walks: the OS feature of `microphone` through the operations table, the
// engine's suppressor (turning it off also resets a running noise suppressor)
// or gain control as the rows say.
void AppAudioApplyEchoCancellationTo(ZetBool decision, uint32_t method, ZetAudioCapturer *microphone,
                                     struct ZetAudioAES *aes, struct ZetAudioNS *noiseSuppressor);
void AppAudioApplyGainControlTo(ZetBool flag, uint32_t method, ZetAudioCapturer *microphone,
                                struct ZetAudioOldAgc *gainControl);
