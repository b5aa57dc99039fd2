// Crash filter. Everything the handler touches is static and prepared at
// install: the texts, the local time offset, the alternate stack and the
// backtrace library (loaded by a first call, so nothing allocates later).
#include "app/AppCrashFilter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "app/AppLogSettings.h"

namespace {

// Catches fatal signals on x86-64 Linux and writes a crash report, and for some dump kinds a
// second file, into the log folder. Install stores the texts and options, registers the alternate
// stack and then points the listed signals at Handler; Uninstall puts the saved actions and stack
// back. Handler formats the time, memory figures, registers and stack words into the static report
// buffer through the bounded text builder and writes it out with plain file calls. It then
// restores the signal's default action, so the process still ends as a crash.
const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Slot i holds the former action of kSignals[i]; install fills the slots and uninstall reads them
// by the same index.
struct sigaction previousActions[kSignalCount];
stack_t previousStack;
bool installed = false;
std::atomic<bool> running{false};

alignas(16) char alternateStack[64 * 1024];
char productText[128];
char tagText[64];
uint32_t dumpKind = 0;
long localOffset = 0; // seconds east of UTC, taken at install

// Handler's large buffers are static to keep them off the 64 KB alternate stack. They have no
// lock: the running flag lets one report through, and that report owns them.
char folder[260];
char report[32768];
char scratch[4096];

// A bounded text builder over a static buffer.
struct AppCrashFilterText {
    char *buffer;
    size_t size;
    size_t length = 0;
    void Add(const char *text) {
        // Stops one short of size to leave room for the terminator, so long text is cut rather
        // than overrun. With size 4, "abcdef" becomes "abc".
        while (*text != '\0' && length + 1 < size)
            buffer[length++] = *text++;
        buffer[length] = '\0';
    }
    void Hex(uint64_t value, int digits) {
        char digitsText[17];
        // Fills from the right, low nibble first, giving a fixed width with leading zeros. Higher
        // bits are dropped when digits is too small, and digits must not exceed 16.
        for (int i = digits - 1; i >= 0; --i, value >>= 4)
            digitsText[i] = "0123456789ABCDEF"[value & 15];
        digitsText[digits] = '\0';
        Add(digitsText);
    }
    void Decimal(uint64_t value, int width) {
        char text[24];
        int n = 0;
        // Digits come out lowest first and are reversed below. The loop body runs once even for 0,
        // which prints "0". A 64-bit value has at most 20 digits, so 24 bytes are enough. Width
        // pads with spaces and never cuts.
        do
            text[n++] = char('0' + value % 10);
        while ((value /= 10) != 0);
        for (int i = n; i < width; ++i)
            Add(" ");
        char reversed[24];
        for (int i = 0; i < n; ++i)
            reversed[i] = text[n - 1 - i];
        reversed[n] = '\0';
        Add(reversed);
    }
};

void AppCrashFilterCopyCut(char *out, size_t size, const char *text) {
    AppCrashFilterText t{out, size};
    t.Add(text != nullptr ? text : "");
}

// Civil date of a day count since 1970 (proleptic Gregorian).
void CivilFromDays(long days, int *year, int *month, int *day) {
    // Shifts day 0 to 1 March of year 0, so the leap day falls at the end of a counted year. Day 0
    // becomes 719468: era 4, day of era 135080, year of era 369, day of year 306, month index 10.
    // That gives day 1, month 1 and, with one added for January and February, 1970.
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long doe = days - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    *day = int(doy - (153 * mp + 2) / 5 + 1);
    *month = int(mp < 10 ? mp + 3 : mp - 9);
    *year = int(yoe + era * 400 + (*month <= 2));
}

// /proc/meminfo value in kilobytes, 0 when missing.
uint64_t MemInfo(const char *meminfo, const char *key) {
    const char *p = strstr(meminfo, key);
    if (p == nullptr)
        return 0;
    // Skips the key, colon and padding, then reads digits up to the first other character:
    // "MemTotal:   16384 kB" gives 16384.
    p += strlen(key);
    while (*p == ' ' || *p == ':')
        ++p;
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + uint64_t(*p++ - '0');
    return value;
}

void WriteAll(int fd, const char *data, size_t length) {
    // write may take only part of the data, so the rest is offered again. An error or a zero count
    // drops what remains without a report.
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n <= 0)
            return;
        data += n;
        length -= size_t(n);
    }
}

void CopyFileTo(const char *path, int out) {
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    ssize_t n;
    // Reads in chunks until end or error, so no file size is needed beforehand. Uses the shared
    // scratch buffer.
    while ((n = read(in, scratch, sizeof scratch)) > 0)
        WriteAll(out, scratch, size_t(n));
    close(in);
}

// The stack dump reads the faulting thread's raw stack words, redzones included.
__attribute__((no_sanitize("address"))) void Handler(int signal, siginfo_t *info, void *context) {
    // The exchange sets the flag and returns its old value in one step, so only the first entry
    // goes on to report.
    if (running.exchange(true)) {
        // A second fault while reporting: the default action ends the process.
        ::signal(signal, SIG_DFL);
        return;
    }
    const ucontext_t *uc = static_cast<const ucontext_t *>(context);
    const greg_t *r = uc->uc_mcontext.gregs;
    AppFileLogListenerGetLogFolder(folder, sizeof folder);
    char logFile[260];
    AppFileLogListenerGetCurrentLogFileName(logFile, sizeof logFile);

    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long local = long(now.tv_sec) + localOffset;
    int year, month, day;
    // Rounds down for times before 1970, where plain division would round towards zero. Local time
    // -1 gives day -1, and the line below gives second 86399 of that day.
    CivilFromDays(local >= 0 ? local / 86400 : (local - 86399) / 86400, &year, &month, &day);
    const long second = ((local % 86400) + 86400) % 86400;
    const int hour = int(second / 3600), minute = int(second / 60 % 60), sec = int(second % 60);

    char meminfo[4096] = "";
    int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, meminfo, sizeof meminfo - 1);
        // Terminates after the bytes actually read. A failed read leaves an empty text, for which
        // MemInfo returns 0.
        meminfo[n > 0 ? n : 0] = '\0';
        close(fd);
    }
    const uint64_t total = MemInfo(meminfo, "MemTotal"), available = MemInfo(meminfo, "MemAvailable");
    const uint64_t swapTotal = MemInfo(meminfo, "SwapTotal"), swapFree = MemInfo(meminfo, "SwapFree");

    // The address of a local marks where the handler's own stack is.
    const uint64_t ownStack = uint64_t(reinterpret_cast<uintptr_t>(&uc));
    const uint64_t rsp = uint64_t(r[REG_RSP]);
    const uint64_t faultAddress = uint64_t(reinterpret_cast<uintptr_t>(info->si_addr));
    // A fault just below the stack pointer is the stack running out: its words are not worth reading.
    const bool overflow = signal == SIGSEGV && faultAddress + 65536 >= rsp && faultAddress <= rsp + 4096;

    AppCrashFilterText t{report, sizeof report};
    t.Add(productText), t.Add(" (Tag: "), t.Add(tagText), t.Add(") crashed on ");
    {
        char stamp[32];
        AppCrashFilterText s{stamp, sizeof stamp};
        auto two = [&](int v) { s.Add(v < 10 ? "0" : ""), s.Decimal(uint64_t(v), 0); };
        s.Decimal(uint64_t(year), 4), s.Add("-"), two(month), s.Add("-"), two(day), s.Add(" "), two(hour), s.Add(":"), two(minute), s.Add(":"), two(sec);
        // Pads the milliseconds to three digits: 7000000 ns adds "0" twice and then "7", giving
        // ".007".
        s.Add("."), s.Add(now.tv_nsec < 100000000 ? "0" : ""), s.Add(now.tv_nsec < 10000000 ? "0" : "");
        s.Decimal(uint64_t(now.tv_nsec / 1000000), 0);
        t.Add(stamp);
    }
    t.Add("\r\n");
    // With 16000 total and 4000 available this prints 75. The test for zero avoids a division when
    // meminfo could not be read.
    t.Decimal(total > 0 ? 100 - available * 100 / total : 0, 7), t.Add(" percent of memory in use.\r\n");
    const struct {
        uint64_t value;
        const char *text;
    } amounts[] = {{total, " total Kbytes of physical memory.\r\n"},
                   {available, " free Kbytes of physical memory.\r\n"},
                   {swapTotal, " total Kbytes of paging file.\r\n"},
                   {swapFree, " free Kbytes of paging file.\r\n"},
                   {total + swapTotal, " total Kbytes of virtual memory.\r\n"},
                   {available + swapFree, " free Kbytes of virtual memory.\r\n"}};
    for (const auto &a : amounts)
        t.Decimal(a.value, 7), t.Add(a.text);
    // The exception number is the signal in hex, so SIGSEGV (11) appears as 0000000B.
    t.Add("Exception "), t.Hex(uint64_t(signal), 8), t.Add(" at address "), t.Hex(uint64_t(r[REG_RIP]), 16);
    t.Add("\r\nRegisters: \r\n");
    const struct {
        const char *name;
        int index;
        const char *after;
    } registers[] = {{"RAX=", REG_RAX, " "},  {"RBX=", REG_RBX, " "},  {"RCX=", REG_RCX, " "},
                     {"RDX=", REG_RDX, "\r\n"}, {"RSI=", REG_RSI, " "},  {"RDI=", REG_RDI, " "},
                     {"RBP=", REG_RBP, " "},  {"RSP=", REG_RSP, "\r\n"}, {"R8=", REG_R8, " "},
                     {"R9=", REG_R9, " "},    {"R10=", REG_R10, " "},  {"R11=", REG_R11, "\r\n"},
                     {"R12=", REG_R12, " "},  {"R13=", REG_R13, " "},  {"R14=", REG_R14, " "},
                     {"R15=", REG_R15, "\r\n"}, {"RIP=", REG_RIP, "\r\n"}};
    for (const auto &g : registers)
        t.Add(g.name), t.Hex(uint64_t(r[g.index]), 16), t.Add(g.after);
    if (uc->uc_mcontext.fpregs != nullptr) {
        for (int i = 0; i < 16; ++i) {
            const uint32_t *x = uc->uc_mcontext.fpregs->_xmm[i].element;
            t.Add("XMM"), t.Decimal(uint64_t(i), 0), t.Add("=");
            // Highest word first, so the four parts read as one 128-bit number.
            for (int w = 3; w >= 0; --w)
                t.Hex(x[w], 8);
            t.Add("\r\n");
        }
    }
    t.Add("current RSP="), t.Hex(ownStack, 16), t.Add("\r\nStack dump:\r\n");
    if (!overflow && rsp > ownStack) {
        const uint64_t *words = reinterpret_cast<const uint64_t *>(uintptr_t(rsp));
        for (int i = 0; i < 32; ++i)
            t.Hex(rsp + 8 * uint64_t(i), 16), t.Add(": "), t.Hex(words[i], 16), t.Add("\r\n");
    }

    char name[400];
    AppCrashFilterText n{name, sizeof name};
    // The folder text is joined as it is, with no separator added.
    n.Add(folder), n.Add("Exception_"), n.Decimal(uint64_t(year), 4);
    for (int v : {month, day, hour, minute, sec})
        n.Add(v < 10 ? "0" : ""), n.Decimal(uint64_t(v), 0);
    // Remembers the length before the extension, so both files share the same time-stamped name.
    const size_t stem = n.length;
    n.Add(".log");
    // O_EXCL makes the open fail if the name exists, so an earlier report is never overwritten;
    // the new one is then skipped.
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        WriteAll(fd, report, t.length);
        close(fd);
    }
    // Kinds 1 and 2 write only the log; any other value, 0 included, adds the dump file.
    if (dumpKind != 1 && dumpKind != 2) {
        name[stem] = '\0';
        n.length = stem;
        n.Add(".dmp");
        fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The memory map comes first so that the backtrace addresses below it can be matched
            // to loaded modules.
            CopyFileTo("/proc/self/maps", fd);
            void *frames[64];
            backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
            close(fd);
        }
    }
    // The default action ends the process (with a core where allowed) once the handler returns.
    ::signal(signal, SIG_DFL);
    // Returning from a hardware fault runs the failing instruction again, but an abort signal has
    // no such instruction, so it is raised again. It is blocked while its handler runs and is
    // delivered on return.
    if (signal == SIGABRT)
        raise(signal);
}

} // namespace

// A repeat call returns true and ignores its arguments, keeping the first texts and dump kind. If
// the alternate stack is refused, it returns false before any signal handler is changed.
ZetBool AppCrashFilterInstall(const char *productName, const char *buildTag, uint32_t dumpType) {
    if (installed)
        return ZET_TRUE;
    AppCrashFilterCopyCut(productText, sizeof productText, productName);
    AppCrashFilterCopyCut(tagText, sizeof tagText, buildTag);
    dumpKind = dumpType;
    time_t now = time(nullptr);
    tm local;
    // Falls back to UTC when the conversion fails. The offset is not refreshed, so a later clock
    // change does not show in reports.
    localOffset = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
    void *frames[4];
    backtrace(frames, 4);
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    if (sigaltstack(&stack, &previousStack) != 0)
        return ZET_FALSE;
    struct sigaction action {};
    action.sa_sigaction = Handler;
    // SA_SIGINFO supplies the fault address and registers that Handler reads. SA_ONSTACK moves it
    // to the alternate stack, without which an exhausted stack would leave it no room to run.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &action, &previousActions[i]);
    running = false;
    installed = true;
    return ZET_TRUE;
}

void AppCrashFilterUninstall(void) {
    if (!installed)
        return;
    // Handlers go back before the stack, so Handler is no longer registered when its alternate
    // stack is withdrawn.
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &previousActions[i], nullptr);
    sigaltstack(&previousStack, nullptr);
    installed = false;
}
