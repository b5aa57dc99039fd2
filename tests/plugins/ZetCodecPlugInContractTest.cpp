// The contract every codec table of this folder keeps with its host, as one
// table of codecs: filled slots, the optional ones null or working, codec
// class, scalability and input formats, exact-name lookups in the media
// session, and an instance replaced on another thread while it encodes.
// A new codec joins by adding its row to Codecs().
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "ZetAudioPlugInTestSupport.h"
#include "client/ZetClient.h"
#include "client/ZetClientMediaSession.h"
#include "plugins/ZetPcmuPlugIn.h"
#include "plugins/ZetRedPlugIn.h"
#include "plugins/ZetSpeexPlugIn.h"
#include "support/ZetTestClock.h"

using namespace zet_audio_plugin_test;

namespace {

// One row of the table. The tests loop over the rows and put the name into their failure messages,
// so a row needs values that hold for both its encoder and its decoder.
struct Codec {
    const char *name; // the encoding name it is registered under
    const ZetEncoderPlugInType *(*encoder)(void);
    const ZetDecoderPlugInType *(*decoder)(void);
    uint32_t payloadType;
    uint32_t clockRate;
    uint32_t samplesPerFrame; // a frame its encoder takes
    uint32_t codecClass;
    bool scalable;
    // GetInputFormats must return exactly this list, in this order; GetSupportedInputFormats must
    // contain it but may offer more.
    std::vector<uint32_t> inputFormats;
    uint32_t nackWindow;
    std::vector<uint32_t> bindings; // of a codec that wraps others, found through the host
    // Frames the encoder accepts before one leads to a send. The replacement test feeds this many
    // first, so that its next frame reaches the send hook.
    uint32_t framesBeforeFirstPayload;
};

// The list is built on the first call and shared by the tests. Each frame lasts 20 ms: 160 samples
// at 8000 Hz, 320 at 16000 Hz. The RED row binds payload type 100 twice, which is the SPEEX row's
// type and the one SetUp gives to the hosts.
const std::vector<Codec> &Codecs() {
    static const std::vector<Codec> codecs = {
        {"PCMU", ZetPcmuEncoderPlugInGetType, ZetPcmuDecoderPlugInGetType, 0, 8000, 160, 1, false,
         {kZetMediaFormatPcm}, 0, {}, 0},
        {"SPEEX", ZetSpeexEncoderPlugInGetType, ZetSpeexDecoderPlugInGetType, 100, 16000, 320, 1, false,
         {kZetMediaFormatPcm}, 0, {}, 0},
        {"RED", ZetRedEncoderPlugInGetType, ZetRedDecoderPlugInGetType, 97, 16000, 320, 1, false,
         {kZetMediaFormatPcm}, 0, {100, 100}, 1},
    };
    return codecs;
}

std::string Named(const Codec &c) { return std::string("codec ") + c.name; }

class CodecContract : public AudioPlugInTest {
  protected:
    // The client comes up before the plug-ins, and TearDownTestSuite takes them down in reverse
    // order.
    static void SetUpTestSuite() {
        ASSERT_TRUE(ZetClientInitialize());
        ASSERT_TRUE(ZetSpeexPlugInInitialize());
        ASSERT_TRUE(ZetRedPlugInInitialize());
    }
    static void TearDownTestSuite() {
        ZetRedPlugInUninitialize();
        ZetSpeexPlugInUninitialize();
        ZetClientUninitialize();
    }
    // The session's other codecs, which wrapping codecs find by payload type.
    void SetUp() override {
        // Payload type and clock rate must match the SPEEX row, because the RED row's bindings
        // name 100. Sender and receiver both get the entry: encoders are constructed on the
        // sender's host and decoders on the receiver's.
        const ZetRecordingCodec speex{100, "SPEEX", 16000, 1, ZetSpeexEncoderPlugInGetType(),
                                      ZetSpeexDecoderPlugInGetType(), 0};
        sender_.codecs = {speex};
        receiver_.codecs = {speex};
    }
};

TEST_F(CodecContract, EveryTableFillsItsSlotsAndLeavesOnlyTheOptionalOnesNull) {
    for (const Codec &c : Codecs()) {
        const ZetEncoderPlugInType *e = c.encoder();
        // Stop (slot 17) is optional; every other slot is filled, called or not.
        const void *const encoderSlots[] = {
            (void *)e->Construct,        (void *)e->Destruct,          (void *)e->SendFrame,
            (void *)e->GetInputFormats,  (void *)e->GetSupportedInputFormats, (void *)e->SetFrameSize,
            (void *)e->SetFrameRate,     (void *)e->SetBitRate,        (void *)e->GetFrameRate,
            (void *)e->GetMinBitRate,    (void *)e->GetMaxBitRate,     (void *)e->GetBitRateRange,
            (void *)e->GetPacketCacheSize, (void *)e->IsNackNecessary, (void *)e->ProcessFir,
            (void *)e->ProcessReceiverReport, (void *)e->ResetStream,  (void *)e->SetPaused,
            (void *)e->GetCodecClass,    (void *)e->Reserved20,        (void *)e->SuspendForBitRate,
            (void *)e->ResumeForBitRate, (void *)e->IsScalable,        (void *)e->SetServerLimits,
            (void *)e->GetQuality,
        };
        // With Stop left out of the array, an index from 17 on is one below the slot in the table:
        // Reserved20 is reported as encoder slot 19.
        for (size_t slot = 0; slot < std::size(encoderSlots); ++slot)
            EXPECT_NE(encoderSlots[slot], nullptr) << Named(c) << ", encoder slot " << slot;

        const ZetDecoderPlugInType *d = c.decoder();
        EXPECT_NE(d->Construct, nullptr) << Named(c);
        EXPECT_NE(d->Destruct, nullptr) << Named(c);
        EXPECT_NE(d->ReceivePacket, nullptr) << Named(c);
        // This reserved slot must stay null while Reserved5 must be filled. GetNackWindowSize may
        // be either, so it is not checked here; the next test accepts both.
        EXPECT_EQ(d->Reserved3, nullptr) << Named(c);
        EXPECT_NE(d->GetCodecClass, nullptr) << Named(c);
        EXPECT_NE(d->Reserved5, nullptr) << Named(c);
    }
}

TEST_F(CodecContract, InstancesAnswerTheHostsQuestionsAndGoWithTheirLastReference) {
    for (const Codec &c : Codecs()) {
        Format format(allocator_, c.payloadType, c.name, c.clockRate, 1, c.bindings);
        ZetEncoderPlugIn *e = makeEncoder(c.encoder(), format);
        ZetDecoderPlugIn *d = makeDecoder(c.decoder(), format);
        ASSERT_NE(e, nullptr) << Named(c);
        ASSERT_NE(d, nullptr) << Named(c);

        // Construction hands the caller a single reference, which the releases at the end of the
        // loop rely on.
        EXPECT_EQ(e->refCount, 1u) << Named(c);
        EXPECT_EQ(e->type, c.encoder()) << Named(c);
        EXPECT_EQ(e->host, sender_.host()) << Named(c);
        EXPECT_EQ(e->sendEncodedFrameOverride, nullptr) << Named(c);
        EXPECT_EQ(e->getSendBitRateOverride, nullptr) << Named(c);
        EXPECT_TRUE(ZetStringEqualCStr(&e->format.name, c.name)) << Named(c);
        EXPECT_EQ(d->refCount, 1u) << Named(c);
        EXPECT_EQ(d->type, c.decoder()) << Named(c);
        EXPECT_EQ(d->host, receiver_.host()) << Named(c);
        EXPECT_EQ(d->format.clockRate, c.clockRate) << Named(c);

        EXPECT_EQ(e->type->GetCodecClass(e), c.codecClass) << Named(c);
        EXPECT_EQ(d->type->GetCodecClass(d), c.codecClass) << Named(c);
        // The question is put to the type with a format, not to an instance.
        EXPECT_EQ(e->type->IsScalable(&format.media) == ZET_TRUE, c.scalable) << Named(c);
        // A null slot 6 stands for a window of 0.
        const uint32_t window = d->type->GetNackWindowSize != nullptr ? d->type->GetNackWindowSize(d) : 0;
        EXPECT_EQ(window, c.nackWindow) << Named(c);

        ZetVector_ZetUint32 formats;
        ZetVector_ZetUint32ConstructDefault(&formats, allocator_);
        EXPECT_TRUE(e->type->GetInputFormats(e, 0, &formats)) << Named(c);
        EXPECT_EQ(std::vector<uint32_t>(formats.begin, formats.end), c.inputFormats) << Named(c);
        // Emptied so that the second answer is not mixed with the first.
        ZetVector_ZetUint32Clear(&formats);
        EXPECT_TRUE(e->type->GetSupportedInputFormats(e, 0, &formats)) << Named(c);
        for (uint32_t f : c.inputFormats)
            EXPECT_NE(std::find(formats.begin, formats.end, f), formats.end) << Named(c);
        ZetVector_ZetUint32Destruct(&formats);

        // Held by a second user, the instance outlives its creator's release.
        const size_t live = allocator_.liveBlocks();
        {
            // The count is raised under the instance's lock, and the inner block gives the lock up
            // before the release below.
            ZetMutexGuard guard(&e->lock);
            ++e->refCount;
        }
        // Takes the count from 2 to 1, so no block may be freed. The next release takes it to 0.
        ZetCodecRelease(e);
        EXPECT_EQ(allocator_.liveBlocks(), live) << Named(c);
        ZetCodecRelease(e);
        ZetCodecRelease(d);
        // Checked after both instances are released, so it shows that memory was given back but
        // not by which of the two.
        EXPECT_LT(allocator_.liveBlocks(), live) << Named(c);
    }
}

TEST_F(CodecContract, TheMediaSessionFindsATableOnlyByItsExactName) {
    ZetTestTimerManager timers(allocator_);
    ZetClientMediaSession session;
    ASSERT_NE(ZetClientMediaSessionConstruct(&session, "me@example.org", "Me", ZET_FALSE, nullptr, timers,
                                             nullptr, allocator_, nullptr),
              nullptr);
    // The codecs are all registered before the first lookup, so a lookup has to pick the right
    // table among several.
    for (const Codec &c : Codecs()) {
        ASSERT_TRUE(ZetClientMediaSessionSetEncoderPlugIn(&session, c.name, c.encoder(), 0)) << Named(c);
        ASSERT_TRUE(ZetClientMediaSessionSetDecoderPlugIn(&session, c.name, c.decoder(), 0)) << Named(c);
    }
    for (const Codec &c : Codecs()) {
        // Starts at 1 so that reading 0 afterwards proves the lookup wrote the value given at
        // registration.
        uintptr_t arg = 1;
        EXPECT_EQ(ZetClientMediaSessionGetEncoderPlugInByMimeType(&session, c.name, &arg), c.encoder()) << Named(c);
        EXPECT_EQ(arg, 0u);
        std::string lower = c.name;
        // The cast keeps a negative char out of std::tolower, for which it would be undefined.
        // "PCMU" becomes "pcmu", which must not match.
        for (char &ch : lower)
            ch = (char)std::tolower((unsigned char)ch);
        EXPECT_EQ(ZetClientMediaSessionGetEncoderPlugInByMimeType(&session, lower.c_str(), &arg), nullptr)
            << Named(c);
        // Each lowercase name is looked up once, so its message must appear exactly once in the
        // log.
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "No encoder plug-in registered for codec " + lower), 1u);
    }
    ZetClientMediaSessionDestruct(&session);
}

// One thread encodes while another replaces the encoder: the old instance
// stays until the encoding call returns.
TEST_F(CodecContract, AnEncoderReplacedWhileItEncodesGoesOnlyAfterTheCallReturns) {
    for (const Codec &c : Codecs()) {
        Format format(allocator_, c.payloadType, c.name, c.clockRate, 1, c.bindings);
        ZetEncoderPlugIn *first = makeEncoder(c.encoder(), format);
        ASSERT_NE(first, nullptr) << Named(c);
        // The test never releases first or second itself; replacing them through install is what
        // lets them go.
        sender_.install(first);
        PcmMediaFrame frame(allocator_, Voiced(c.samplesPerFrame, c.clockRate), c.clockRate);
        // Done before the hook is set, so these frames cannot block. RED needs one such frame, the
        // other two rows none.
        for (uint32_t k = 0; k < c.framesBeforeFirstPayload; ++k)
            EXPECT_TRUE(sender_.sendFrame(frame.get())) << Named(c);

        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false, mayReturn = false;
        // Runs on the encoding thread, inside the encoder's call, and holds it there until the
        // main thread allows it to return.
        sender_.onSend = [&](const ZetRecordingSender::Sent &) {
            std::unique_lock<std::mutex> lock(mutex);
            // The flag is not reset, so a further send from the same encoder call passes straight
            // through instead of waiting again.
            if (inside)
                return;
            inside = true;
            changed.notify_all();
            // Waiting gives up the mutex, which lets the main thread see inside and later set
            // mayReturn.
            changed.wait(lock, [&] { return mayReturn; });
        };
        std::thread encoding([&] { EXPECT_TRUE(sender_.sendFrame(frame.get())) << Named(c); });
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate also covers a hook that ran before this wait began, when its
            // notification would have found nobody waiting.
            changed.wait(lock, [&] { return inside; });
        }
        ZetEncoderPlugIn *second = makeEncoder(c.encoder(), format);
        ASSERT_NE(second, nullptr) << Named(c);
        // Counted after second exists, so its blocks are in the figure and a later drop can come
        // only from the replaced instance.
        const size_t live = allocator_.liveBlocks();
        // The encoding thread is still held in the hook, so install must return without waiting
        // for that call; mayReturn is set only further down.
        sender_.install(second);
        EXPECT_EQ(allocator_.liveBlocks(), live) << Named(c) << ": the encoding instance went during its call";
        {
            std::lock_guard<std::mutex> lock(mutex);
            mayReturn = true;
        }
        changed.notify_all();
        // The old instance may be freed on the encoding thread as its call ends, so the blocks are
        // counted after the join.
        encoding.join();
        EXPECT_LT(allocator_.liveBlocks(), live) << Named(c) << ": the replaced instance stayed";
        // The hook refers to locals of this loop pass and must be gone before they are.
        sender_.onSend = nullptr;
        // Lets the second encoder go and leaves the sender empty for the next codec.
        sender_.install(nullptr);
    }
}

} // namespace
