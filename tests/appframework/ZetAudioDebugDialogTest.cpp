// The audio debug dialog: the colour rule of the level bar, rows filled from a
// speaker's streams, the refresh without a speaker, the drawn bar on the
// in-memory window system, and the refresh racing device changes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ZetInMemoryWindowsTest.h"
#include "appframework/ZetAudioDebugDialog.h"
#include "appframework/ZetDirectXRenderer.h"
#include "devices/ZetAudioDeviceTestSupport.h"
#include "support/ZetTestWait.h"

namespace {

// The buffer statistics count in nanoseconds; this is one millisecond, the unit the rows show.
constexpr uint64_t kMs = 1000000;

TEST(AudioDebugColor, RuleAsATable) {
    // All values are in milliseconds. Red is decided first, above max - 5 or below 5, then yellow
    // outside the two marks, and green is what remains. Both marks themselves are still green.
    const struct {
        int64_t buffered, lower, upper, max;
        uint32_t color;
    } cases[] = {
        {96, 20, 80, 100, ZET_AUDIO_DEBUG_RED},    // above max - 5
        {95, 20, 80, 100, ZET_AUDIO_DEBUG_YELLOW}, // at max - 5, above the upper mark
        {81, 20, 80, 100, ZET_AUDIO_DEBUG_YELLOW},
        {80, 20, 80, 100, ZET_AUDIO_DEBUG_GREEN},
        {50, 20, 80, 100, ZET_AUDIO_DEBUG_GREEN},
        {20, 20, 80, 100, ZET_AUDIO_DEBUG_GREEN},
        {19, 20, 80, 100, ZET_AUDIO_DEBUG_YELLOW}, // below the lower mark
        {5, 2, 80, 100, ZET_AUDIO_DEBUG_GREEN},
        {4, 2, 80, 100, ZET_AUDIO_DEBUG_RED}, // below 5 ms, inside the marks
        {3, 1, 80, 100, ZET_AUDIO_DEBUG_RED},
        {3, 1, 2, 4, ZET_AUDIO_DEBUG_RED}, // a maximum under 5 ms
    };
    // For the last case max - 5 is 4 - 5 = -1, which a signed comparison has to handle; 3 lies
    // above it and is red.
    for (const auto &c : cases)
        EXPECT_EQ(ZetAudioDebugLevelColor(c.buffered, c.lower, c.upper, c.max), c.color)
            << c.buffered << " in " << c.lower << ".." << c.upper << " of " << c.max;
}

TEST(AudioDebugRows, FillShowsWholeMillisecondsAndTheBar) {
    ZetTestAllocator allocator;
    ZetAudioBufferStats stats;
    // Paired with the destruct at the end of the test; the struct holds a string that was given
    // the allocator.
    ZetAudioBufferStatsConstruct(&stats, allocator);
    ZetStringAssignCStr(&stats.name, "alice");
    stats.buffered = 3 * kMs + 900000; // 3.9 ms shows as 3
    stats.lowest = 1 * kMs;
    stats.low = 2 * kMs;
    stats.high = 80 * kMs;
    stats.highest = 100 * kMs;
    stats.max = 120 * kMs;
    stats.under = 7 * kMs;
    stats.over = 12 * kMs;
    ZetAudioDebugRow row;
    ZetAudioDebugRowFill(&row, &stats);
    EXPECT_STREQ(row.name, "alice");
    EXPECT_STREQ(row.buffered, "3");
    EXPECT_STREQ(row.overrun, "12");
    EXPECT_STREQ(row.underrun, "7");
    // Comes from low, not from lowest, which is 1; likewise the upper mark is high at 80 and not
    // highest at 100. Distinct values make a mix-up visible.
    EXPECT_STREQ(row.lowerMark, "2");
    EXPECT_STREQ(row.upperMark, "80");
    EXPECT_STREQ(row.maximum, "120");
    // The bar runs from 0 to max in whole milliseconds, so 3 of 120 here.
    EXPECT_EQ(row.rangeMax, 120);
    EXPECT_EQ(row.position, 3);
    EXPECT_EQ(row.color, (uint32_t)ZET_AUDIO_DEBUG_RED); // inside the marks, yet red
    ZetAudioDebugRowClear(&row);
    EXPECT_STREQ(row.name, "");
    EXPECT_STREQ(row.buffered, "");
    // An empty row has the range 1 and not 0, so position over range stays defined and gives an
    // empty bar.
    EXPECT_EQ(row.rangeMax, 1);
    EXPECT_EQ(row.position, 0);
    ZetAudioBufferStatsDestruct(&stats);
}

class AudioDebugModel : public AudioDeviceFixture {
  protected:
    // The dialog comes last because it is handed the speaker, which is already running by then.
    void SetUp() override {
        AudioDeviceFixture::SetUp();
        ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&speaker_, "Speaker One", "spk-1", "Maker", nullptr, ZET_FALSE,
                                                  allocator),
                  nullptr);
        ASSERT_TRUE(ZetAudioPlaybackDeviceStart(&speaker_, 32000, 1, 16, nullptr));
        ASSERT_NE(ZetAudioDebugDialogConstruct(&dialog_, &speaker_, nullptr, allocator), nullptr);
    }
    // Undoes SetUp backwards. The dialog goes first, while the speaker it refers to still exists;
    // the streams the tests added are removed before the speaker is destroyed.
    void TearDown() override {
        ZetAudioDebugDialogDestruct(&dialog_);
        ZetAudioPlaybackDeviceStop(&speaker_);
        ZetAudioPlaybackDeviceRemoveAllStreams(&speaker_);
        ZetAudioPlaybackDeviceDestruct(&speaker_);
        AudioDeviceFixture::TearDown();
    }
    // An active stream with one frame of 20 ms buffered.
    void AddPlayingStream(const char *name) {
        ZetAudioPlaybackStream *stream = ZetAudioPlaybackDeviceAddStream(&speaker_, nullptr);
        // A failed ASSERT leaves this helper alone; the calling test carries on with its next
        // statement.
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(ZetAudioPlaybackStreamSetName(stream, name));
        ZetAudioPlaybackStreamStart(stream);
        // 640 samples at 32000 per second are 20 ms, in the format the speaker was started with.
        TestAudioFrame frame(allocator, std::vector<int16_t>(640, 1), 32000, 1, 0);
        ASSERT_TRUE(ZetAudioPlaybackStreamPlayAudioFrame(stream, frame.get()));
    }

    // Zeroed at the start, since gtest runs TearDown even when an ASSERT in SetUp has failed part
    // of the way.
    ZetAudioPlaybackDevice speaker_{};
    ZetAudioDebugDialog dialog_{};
};

TEST_F(AudioDebugModel, SpeakerWithTwoStreamsFillsTwoRowsAndClearsTheRest) {
    AddPlayingStream("alice");
    AddPlayingStream("bob");
    // The refresh is called directly and the dialog is never shown, so the test reads the model
    // without a dialog thread drawing it.
    ZetAudioDebugDialogRefresh(&dialog_);
    const ZetAudioDebugWindow *w = dialog_.window;
    EXPECT_STREQ(w->playbackClock, "0"); // nothing measured yet
    // No capturer is set, which shows as empty text; "0" stands for a device that has no
    // measurement yet.
    EXPECT_STREQ(w->capturerClock, "");
    EXPECT_STREQ(w->rows[0].name, "alice"); // in the speaker's active order
    EXPECT_STREQ(w->rows[1].name, "bob");
    for (uint32_t r = 0; r < 2; r++) {
        EXPECT_STRNE(w->rows[r].buffered, "") << r;
        // A cleared row has the range 1, so anything above it shows that the row was filled from a
        // stream.
        EXPECT_GT(w->rows[r].rangeMax, 1) << r;
    }
    for (uint32_t r = 2; r < ZET_AUDIO_DEBUG_ROWS; r++) {
        EXPECT_STREQ(w->rows[r].name, "") << r;
        EXPECT_STREQ(w->rows[r].buffered, "") << r;
        EXPECT_EQ(w->rows[r].rangeMax, 1) << r;
        EXPECT_EQ(w->rows[r].position, 0) << r;
    }
}

TEST_F(AudioDebugModel, WithoutASpeakerTheClockEmptiesAndNoRowChanges) {
    AddPlayingStream("alice");
    ZetAudioCapturer microphone{};
    ASSERT_NE(ZetAudioCapturerConstruct(&microphone, "Mic", "mic-1", "Maker", nullptr, ZET_FALSE, ZET_FALSE,
                                        allocator),
              nullptr);
    ZetAudioDebugDialogSetCapturer(&dialog_, &microphone);
    ZetAudioDebugDialogRefresh(&dialog_);
    EXPECT_STREQ(dialog_.window->capturerClock, "0");
    // A copy of the filled row, taken while the speaker is still set, to compare with after it is
    // gone.
    ZetAudioDebugRow before = dialog_.window->rows[0];
    ZetAudioDebugDialogSetPlayback(&dialog_, nullptr);
    ZetAudioDebugDialogSetCapturer(&dialog_, nullptr);
    ZetAudioDebugDialogRefresh(&dialog_);
    EXPECT_STREQ(dialog_.window->playbackClock, "");
    EXPECT_STREQ(dialog_.window->capturerClock, "");
    // Without a speaker the refresh empties the clock but leaves the rows with their last content.
    EXPECT_STREQ(dialog_.window->rows[0].name, before.name);
    EXPECT_STREQ(dialog_.window->rows[0].buffered, before.buffered);
    // The dialog was given a null capturer above, so it no longer refers to the microphone.
    ZetAudioCapturerDestruct(&microphone);
}

TEST_F(AudioDebugModel, ThreadsRefreshRacingDeviceChangesAndStops) {
    AddPlayingStream("alice");
    ZetAudioCapturer microphone{};
    ASSERT_NE(ZetAudioCapturerConstruct(&microphone, "Mic", "mic-1", "Maker", nullptr, ZET_FALSE, ZET_FALSE,
                                        allocator),
              nullptr);
    std::atomic<bool> done{false};
    // Refreshes without a pause, so that the changes in the loop below fall at many different
    // points of a refresh.
    std::thread refresher([&] {
        while (!done.load())
            ZetAudioDebugDialogRefresh(&dialog_);
    });
    // The periods of 2 and 3 run through every pairing of device and null within six rounds: both
    // null at 0, both set at 1, the microphone alone at 2 and the speaker alone at 3.
    for (int i = 0; i < 200; i++) {
        ZetAudioDebugDialogSetPlayback(&dialog_, i % 2 ? &speaker_ : nullptr);
        ZetAudioDebugDialogSetCapturer(&dialog_, i % 3 ? &microphone : nullptr);
        if (i % 10 == 0) {
            // Twenty restarts over the 200 rounds, in the format SetUp used.
            ZetAudioPlaybackDeviceStop(&speaker_);
            ASSERT_TRUE(ZetAudioPlaybackDeviceStart(&speaker_, 32000, 1, 16, nullptr));
        }
    }
    // Must precede the join, which would otherwise wait forever for the refresh loop.
    done.store(true);
    refresher.join();
    ZetAudioDebugDialogSetPlayback(&dialog_, &speaker_);
    ZetAudioDebugDialogRefresh(&dialog_);
    // Checks only that a device is shown again; the test does not depend on the measured value.
    EXPECT_STRNE(dialog_.window->playbackClock, "");
    ZetAudioCapturerDestruct(&microphone);
}

class AudioDebugView : public ZetInMemoryWindowsTest {
  protected:
    ZetTestAllocator allocator_;
};

TEST_F(AudioDebugView, RedLevelIsDrawnRed) {
    ZetAudioDebugDialog dialog{};
    // Built without a speaker on purpose: a refresh then leaves the rows alone, so the row filled
    // by hand below is not overwritten.
    ASSERT_NE(ZetAudioDebugDialogConstruct(&dialog, nullptr, nullptr, allocator_), nullptr);
    ZetDialog *view = &dialog.window->dialog;
    ZetAudioDebugDialogShow(&dialog);
    // Waits for the first drawing, so the window is up before its name and rows are used.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(view) > 0; }));
    EXPECT_STREQ(ZetWindowGetName(&view->window), "Audio Debug");
    {
        ZetAudioBufferStats stats;
        ZetAudioBufferStatsConstruct(&stats, allocator_);
        // 3 ms lies inside the marks of 2 and 8 but under 5 ms, so the level must be red.
        stats.buffered = 3 * kMs;
        stats.low = 2 * kMs;
        stats.high = 8 * kMs;
        stats.max = 10 * kMs; // the bar fills 3/10 of its width
        // The dialog thread draws from these rows, so they are changed under the model lock. It is
        // released at the end of the block, before the next draw is awaited.
        ZetMutexGuard guard(&view->modelLock);
        ZetAudioDebugRowFill(&dialog.window->rows[0], &stats);
        ZetAudioBufferStatsDestruct(&stats);
    }
    // A press on no cell wakes the dialog thread, which draws again.
    uint32_t draws = ZetDialogGetDrawCount(view);
    ZetWindowMemoryMouse(&view->window, 0, 1, 1, 1, 0, 0);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(view) > draws; }));
    ZetRect client = ZetWindowGetClientRect(&view->window);
    // Takes a point of the 470 x 240 design, scales it to the real client size and reads that
    // pixel from the back buffer, under the renderer's lock because the dialog thread draws into
    // it.
    auto pixel = [&](int32_t designX, int32_t designY) {
        int32_t x = designX * (client.right - client.left) / 470;
        int32_t y = designY * (client.bottom - client.top) / 240;
        ZetMutexGuard guard(&view->window.renderer->lock);
        const ZetDirectXRendererDevice *device = &view->window.renderer->device;
        const uint8_t *p = device->backBuffer + ((size_t)y * device->backBufferWidth + (size_t)x) * 4;
        // The buffer stores four bytes per pixel with blue first. They are put together as
        // 0xRRGGBB, and the fourth byte is left out.
        return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
    };
    EXPECT_EQ(pixel(90 + 27, 44), 0xFF0000u);  // inside the level
    EXPECT_EQ(pixel(90 + 150, 44), 0xFFFFFFu); // the trough beyond it
    // The same x as the first check, 40 units lower. This row was never filled, so its bar is
    // empty where the first one is red.
    EXPECT_EQ(pixel(90 + 27, 84), 0xFFFFFFu);  // the empty second row
    ZetAudioDebugDialogDestruct(&dialog); // closes the window and joins its thread
}

} // namespace
