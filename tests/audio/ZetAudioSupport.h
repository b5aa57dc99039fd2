// Audio test support: the Audio module brought up with the processor seam
// reporting SSE2 or not, the outside tools the audio oracles run (through the
// shared test-peer helper), and a scratch folder for their files.
#pragma once

#include <cpuid.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Os/ZetCpu.h"
#include "audio/ZetAudio.h"
#include "support/ZetTestPeer.h"

inline const ZetTestPeerProgram kZetTestSox{"sox", {}, "sox (package sox)"};
inline const ZetTestPeerProgram kZetTestMultimon{"multimon-ng", {}, "multimon-ng (package multimon-ng)"};
inline const ZetTestPeerProgram kZetTestNumpy{
    "python3", {"-c", "import numpy"}, "python3 that imports numpy (package python3-numpy)"};

namespace ZetAudioTest {

inline bool gReportSse2 = true;

// The real processor, except for the SSE2 bit of leaf 1.
inline ZetBool Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]) {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d))
        a = b = c = d = 0;
    if (leaf == 1)
        d = gReportSse2 ? d | 1u << 26 : d & ~(1u << 26);
    registers[0] = a;
    registers[1] = b;
    registers[2] = c;
    registers[3] = d;
    return ZET_TRUE;
}

// Holds the module up for a scope, set up as a processor with or without SSE2.
class Module {
  public:
    explicit Module(bool sse2) {
        gReportSse2 = sse2;
        ZetProcessorSetCpuidFunction(Cpuid);
        ok_ = ZetAudioInitialize() != ZET_FALSE;
    }
    ~Module() {
        if (ok_)
            ZetAudioUninitialize();
        ZetProcessorSetCpuidFunction(nullptr);
    }
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

// Runs a program to its end; its output (standard output and error together),
// with *status its exit status or -1.
inline std::string RunTool(const std::string &path, const std::vector<std::string> &arguments, int *status) {
    ZetTestPeerProcess process;
    if (!process.Start(path, arguments)) {
        *status = -1;
        return std::string();
    }
    // A line that never comes: this returns once the output has ended, so all of it has been read.
    process.WaitForLine("\x01");
    *status = process.Wait();
    return process.Output();
}

// A folder of its own under the test temporary folder, removed at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = ::testing::TempDir() + "zet-audio-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace ZetAudioTest
