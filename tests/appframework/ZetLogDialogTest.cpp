// The log-settings dialog: the draft of cells read from a consumer, the
// presses on names, cells and headers, Apply, OK and Cancel, and the view on
// the in-memory window system.
#include <gtest/gtest.h>

#include <string>

#include "ZetInMemoryWindowsTest.h"
#include "appframework/ZetLogDialog.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"

namespace {

// Checks that a show copies a consumer's category levels into rows of nine cells, that presses
// change only this draft, and that Apply and OK write it back while Cancel drops it.
// LogDialogModel calls the dialog's functions straight from the test thread. LogDialogView sends
// mouse events to an in-memory window whose dialog thread handles them, so it polls for each
// effect and reads the rows under modelLock. Press column 0 is the name and column n is level n -
// 1. Rows are looked up after a show, since Cancel empties them.
class LogDialogModel : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetLogInitialize());
        alpha_ = ZetLogRegisterCategory("dlgAlpha", "First dialog test category");
        beta_ = ZetLogRegisterCategory("DLGbeta", "Second dialog test category");
        gamma_ = ZetLogRegisterCategory("dlgGamma", "Third dialog test category");
        ASSERT_NE(ZetLogConsumerConstruct(&consumer_, nullptr, nullptr, allocator_), nullptr);
        ASSERT_NE(ZetLogDialogConstruct(&dialog_, "Logging", &consumer_, allocator_), nullptr);
    }
    // The dialog was built over the consumer, so it goes first, and logging goes down last.
    void TearDown() override {
        ZetLogDialogDestruct(&dialog_);
        ZetLogConsumerDestruct(&consumer_);
        ZetLogUninitialize();
    }
    // Needs a shown dialog: with no rows even index 0 is out of range. EXPECT_GE does not stop the
    // test, so the clamp below keeps a negative result from becoming a huge index. The reference
    // points into the rows and must not be kept across a show or a cancel.
    const ZetLogDialogRow &Row(ZetLogCategory category) {
        int32_t row = ZetLogDialogFindRow(&dialog_, category);
        EXPECT_GE(row, 0);
        return dialog_.window->rows[(size_t)std::max(row, 0)];
    }
    // Unlike Row this checks nothing: a result of -1 would wrap to 4294967295.
    uint32_t RowOf(ZetLogCategory category) { return (uint32_t)ZetLogDialogFindRow(&dialog_, category); }
    // The row's nine cells as a string of image numbers.
    std::string Cells(ZetLogCategory category) {
        std::string cells;
        // Enabled gives '1' and disabled '2', and the character's position is the level, so
        // "222122222" means only level 3, info, is on.
        for (uint8_t image : Row(category).cells)
            cells += (char)('0' + image);
        return cells;
    }

    ZetTestAllocator allocator_;
    ZetLogConsumer consumer_{};
    ZetLogDialog dialog_{};
    ZetLogCategory alpha_ = 0, beta_ = 0, gamma_ = 0;
};

// Mask 0xF sets bits 0 to 3, so the first four cells of alpha read '1'. The single level enabled
// for gamma shows up at position 5, and beta, never set, reads all '2'.
TEST_F(LogDialogModel, ConsumerSettingsOpenAsCells) {
    ASSERT_TRUE(ZetLogConsumerSetCategoryLevels(&consumer_, 0xF, alpha_)); // fatal error warning info
    ASSERT_TRUE(ZetLogConsumerSetEnabled(&consumer_, ZET_LOG_LEVEL_SENT, gamma_, ZET_TRUE));
    ZetLogDialogShow(&dialog_);
    ASSERT_TRUE(ZetLogDialogIsOpen(&dialog_));
    EXPECT_EQ(Cells(alpha_), "111122222");
    EXPECT_EQ(Cells(beta_), "222222222");
    EXPECT_EQ(Cells(gamma_), "222221222");
    EXPECT_EQ(dialog_.window->rows.size(), ZetLogGetCategoryCount());
}

TEST_F(LogDialogModel, RowsSortByNameIgnoringCaseAndTipIsTheDescription) {
    ZetLogDialogShow(&dialog_);
    // DLGbeta tells the two orders apart: by character code 'D' comes before 'd' and would put it
    // ahead of dlgAlpha, while ignoring case puts alpha first.
    EXPECT_LT(RowOf(alpha_), RowOf(beta_));
    EXPECT_LT(RowOf(beta_), RowOf(gamma_));
    const auto &rows = dialog_.window->rows;
    for (size_t i = 1; i < rows.size(); i++)
        EXPECT_LE(strcasecmp(ZetLogGetCategoryName(rows[i - 1].id), ZetLogGetCategoryName(rows[i].id)), 0) << i;
    EXPECT_STREQ(ZetLogDialogGetInfoTip(&dialog_, RowOf(beta_)), "Second dialog test category");
    // The index one past the last row gives an empty tip, not an error.
    EXPECT_STREQ(ZetLogDialogGetInfoTip(&dialog_, (uint32_t)rows.size()), "");
}

// The first name press turns all levels on even from a mixed row, here error and debug, and the
// second turns all off. Column 3 then changes cell 2 alone, because the name takes column 0.
TEST_F(LogDialogModel, NamePressSwitchesAllLevelsOnThenOff) {
    ASSERT_TRUE(ZetLogConsumerSetCategoryLevels(&consumer_, 1 << ZET_LOG_LEVEL_ERROR | 1 << ZET_LOG_LEVEL_DEBUG, alpha_));
    ZetLogDialogShow(&dialog_);
    ZetLogDialogPressCell(&dialog_, RowOf(alpha_), 0);
    EXPECT_EQ(Cells(alpha_), "111111111");
    ZetLogDialogPressCell(&dialog_, RowOf(alpha_), 0);
    EXPECT_EQ(Cells(alpha_), "222222222");
    ZetLogDialogPressCell(&dialog_, RowOf(alpha_), 3);
    EXPECT_EQ(Cells(alpha_), "221222222");
    EXPECT_EQ(Cells(beta_), "222222222"); // other rows untouched
}

// One warning cell starts enabled, so the column is mixed. The press gives each row the same new
// state instead of inverting cells one by one; otherwise alpha would end up opposite to the rest.
TEST_F(LogDialogModel, HeaderPressFlipsTheWholeColumn) {
    ASSERT_TRUE(ZetLogConsumerSetEnabled(&consumer_, ZET_LOG_LEVEL_WARNING, alpha_, ZET_TRUE));
    ZetLogDialogShow(&dialog_);
    ZetLogDialogPressHeader(&dialog_, 3);
    EXPECT_EQ(dialog_.window->headers[2], ZET_LOG_DIALOG_ENABLED);
    for (const ZetLogDialogRow &row : dialog_.window->rows)
        EXPECT_EQ(row.cells[2], ZET_LOG_DIALOG_ENABLED);
    ZetLogDialogPressHeader(&dialog_, 3);
    for (const ZetLogDialogRow &row : dialog_.window->rows)
        EXPECT_EQ(row.cells[2], ZET_LOG_DIALOG_DISABLED);
    EXPECT_EQ(Cells(alpha_), "222222222");
}

// Columns 1 and 9 are the first and last levels, fatal and leave. Apply stores both; the later
// presses, fatal off again and all of gamma on, stay in the draft and vanish with Cancel.
TEST_F(LogDialogModel, ApplyThenCancelKeepsTheAppliedSettings) {
    ZetLogDialogShow(&dialog_);
    ZetLogDialogPressCell(&dialog_, RowOf(beta_), 1);
    ZetLogDialogPressCell(&dialog_, RowOf(beta_), 9);
    ZetLogDialogApply(&dialog_);
    EXPECT_TRUE(ZetLogDialogIsOpen(&dialog_)); // Apply leaves the dialog open
    ZetLogDialogPressCell(&dialog_, RowOf(beta_), 1);
    ZetLogDialogPressCell(&dialog_, RowOf(gamma_), 0);
    ZetLogDialogCancel(&dialog_);
    EXPECT_FALSE(ZetLogDialogIsOpen(&dialog_));
    EXPECT_TRUE(dialog_.window->rows.empty());
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, beta_),
              (uint64_t)1 << ZET_LOG_LEVEL_FATAL | (uint64_t)1 << ZET_LOG_LEVEL_LEAVE);
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, gamma_), 0u);
}

TEST_F(LogDialogModel, OkWritesEveryRowAndCloses) {
    ASSERT_TRUE(ZetLogConsumerSetCategoryLevels(&consumer_, ZET_LOG_LEVEL_MASK_ALL, gamma_));
    ZetLogDialogShow(&dialog_);
    ZetLogDialogPressCell(&dialog_, RowOf(gamma_), 0); // toggle 0: all on, as they were
    ZetLogDialogPressCell(&dialog_, RowOf(gamma_), 0); // all off
    // Column 4 is level 3, so the consumer ends with only the info bit for alpha.
    ZetLogDialogPressCell(&dialog_, RowOf(alpha_), 4);
    ZetLogDialogOk(&dialog_);
    EXPECT_FALSE(ZetLogDialogIsOpen(&dialog_));
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, gamma_), 0u);
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, alpha_), (uint64_t)1 << ZET_LOG_LEVEL_INFO);
    // A new show reads the consumer again.
    ZetLogDialogShow(&dialog_);
    EXPECT_EQ(Cells(alpha_), "222122222");
}

// The flag starts false so that the change to true can be seen. It bypasses the draft that holds
// the cells.
TEST_F(LogDialogModel, VerboseBoxReadsAndWritesTheConsumerFlag) {
    ZetLogConsumerSetDecorated(&consumer_, ZET_FALSE);
    ZetLogDialogShow(&dialog_);
    EXPECT_FALSE(dialog_.window->verbose);
    ZetLogDialogSetVerbose(&dialog_, ZET_TRUE);
    EXPECT_TRUE(ZetLogConsumerIsDecorated(&consumer_));
    ZetLogDialogCancel(&dialog_); // the box acts at once, Cancel does not take it back
    EXPECT_TRUE(ZetLogConsumerIsDecorated(&consumer_));
}

TEST_F(LogDialogModel, ShowWithoutAWindowSystemLogsAndStillLoads) {
    // The window layer is shared by the whole process, and with it up the message expected below
    // would not be logged.
    if (ZetWindowIsAvailable())
        GTEST_SKIP() << "the window layer is up in this process";
    ZetLogRegisterCategory("ZetAppFramework", "Application framework");
    ZetLogCapture capture;
    ZetLogDialogShow(&dialog_);
    EXPECT_TRUE(ZetLogDialogIsOpen(&dialog_));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_INFO, "Dialog (Logging                        ): no window system, the "
                                                "window cannot be shown"),
              1u);
}

class LogDialogView : public ZetInMemoryWindowsTest {
  protected:
    // The base comes up first and goes down last, so its zeroed random source covers the dialog's
    // whole life.
    void SetUp() override {
        ZetInMemoryWindowsTest::SetUp();
        ASSERT_TRUE(ZetLogInitialize());
        category_ = ZetLogRegisterCategory("dlgView", "Dialog view category");
        ASSERT_NE(ZetLogConsumerConstruct(&consumer_, nullptr, nullptr, allocator_), nullptr);
        ASSERT_NE(ZetLogDialogConstruct(&dialog_, "Logging", &consumer_, allocator_), nullptr);
    }
    void TearDown() override {
        ZetLogDialogDestruct(&dialog_);
        ZetLogConsumerDestruct(&consumer_);
        ZetLogUninitialize();
        ZetInMemoryWindowsTest::TearDown();
    }
    ZetDialog *View() { return &dialog_.window->dialog; }
    // Presses the cell's centre once drawn; the press lands on the dialog thread.
    void Press(int32_t id) {
        int32_t x = 0, y = 0;
        ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogCellCentre(View(), id, &x, &y) == ZET_TRUE; }));
        time_ += 1000; // never a double click
        // Kind 0 is the button going down and kind 1 its release; Hover sends kind 2 with no
        // button.
        ZetWindowMemoryMouse(&View()->window, 0, 1, x, y, 0, time_);
        ZetWindowMemoryMouse(&View()->window, 1, 1, x, y, 0, time_);
    }
    // Moves the pointer to the cell's centre once drawn.
    void Hover(int32_t id) {
        int32_t x = 0, y = 0;
        ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogCellCentre(View(), id, &x, &y) == ZET_TRUE; }));
        ZetWindowMemoryMouse(&View()->window, 2, 0, x, y, 0, time_);
    }
    // Pages down until the row is shown.
    void PageTo(int32_t row) {
        for (;;) {
            uint32_t first = 0;
            {
                // The guard ends with this block because the wait below locks modelLock again on
                // each poll.
                ZetMutexGuard guard(&View()->modelLock);
                first = dialog_.window->firstRow;
            }
            if ((uint32_t)row < first + 20)
                return;
            Press(ZET_LOG_DIALOG_ID_DOWN);
            // The press takes effect later on the dialog thread. Without this wait the loop could
            // read the old first row and page too far.
            ASSERT_TRUE(ZetTestWaitUntil([&] {
                ZetMutexGuard guard(&View()->modelLock);
                return dialog_.window->firstRow != first;
            }));
        }
    }
    // Whether the window's labels show this text.
    bool Shows(const std::string &text) {
        ZetWindow *window = &View()->window;
        ZetMutexGuard guard(&window->labelLock);
        for (ZetSizeT i = 0; i < ZetVector_ZetUiLabelSize(&window->labels); i++) {
            const ZetUiLabel *label = ZetVector_ZetUiLabelAt(&window->labels, i);
            for (ZetSizeT j = 0; j < ZetVector_ZetUiTextSize(&label->texts); j++)
                if (text == ZetStringCStr(&ZetVector_ZetUiTextAt(&label->texts, j)->text))
                    return true;
        }
        return false;
    }
    int32_t TipRow() {
        ZetMutexGuard guard(&View()->modelLock);
        return dialog_.window->tipRow;
    }
    // Takes the level itself, not the press column. The lookup and the read share one lock, so the
    // row cannot move between them. A missing row gives 0, which is neither enabled nor disabled,
    // so a poll for either state goes on.
    uint8_t Cell(uint32_t level) {
        ZetMutexGuard guard(&View()->modelLock);
        int32_t row = ZetLogDialogFindRow(&dialog_, category_);
        return row < 0 ? 0 : dialog_.window->rows[(size_t)row].cells[level];
    }

    ZetTestAllocator allocator_;
    ZetLogConsumer consumer_{};
    ZetLogDialog dialog_{};
    ZetLogCategory category_ = 0;
    // Event time passed with the mouse calls. Presses advance it and Hover repeats the last value,
    // so it never runs backwards.
    int64_t time_ = 0;
};

TEST_F(LogDialogView, OpensTitledAndPressesReachTheModel) {
    ZetLogDialogShow(&dialog_);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(View()) > 0; }));
    EXPECT_STREQ(ZetWindowGetName(&View()->window), "Logging                        ");
    int32_t row = ZetLogDialogFindRow(&dialog_, category_);
    ASSERT_GE(row, 0);
    // The row may sit on a later page.
    for (int32_t page = 0; page < row / 20; page++) {
        uint32_t first = 0;
        {
            ZetMutexGuard guard(&View()->modelLock);
            first = dialog_.window->firstRow;
        }
        Press(ZET_LOG_DIALOG_ID_DOWN);
        ASSERT_TRUE(ZetTestWaitUntil([&] {
            ZetMutexGuard guard(&View()->modelLock);
            return dialog_.window->firstRow != first;
        }));
    }
    Press(ZET_LOG_DIALOG_ID_CELL(row, 1 + ZET_LOG_LEVEL_ERROR));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return Cell(ZET_LOG_LEVEL_ERROR) == ZET_LOG_DIALOG_ENABLED; }));
    EXPECT_FALSE(ZetLogConsumerIsEnabled(&consumer_, ZET_LOG_LEVEL_ERROR, category_)); // only a draft
    Press(ZET_LOG_DIALOG_ID_OK);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return !ZetDialogIsOpen(View()); }));
    // Read as soon as the dialog reports closed, so OK has to write the consumer before that.
    EXPECT_TRUE(ZetLogConsumerIsEnabled(&consumer_, ZET_LOG_LEVEL_ERROR, category_));
    // OK cleared the window: the next show opens a new one.
    uint32_t draws = ZetDialogGetDrawCount(View());
    ZetLogDialogShow(&dialog_);
    // Only a draw beyond the first window's count ends this wait, so an old draw cannot pass for
    // the new window's.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(View()) > draws; }));
    EXPECT_TRUE(ZetDialogIsOpen(View()));
}

TEST_F(LogDialogView, ClosingTheWindowEndsItsThreadAndWritesNothing) {
    ZetLogDialogShow(&dialog_);
    ZetLogDialogShow(&dialog_); // a second show while open does nothing
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(View()) > 0; }));
    // Turns all levels on in the draft, so the zero mask at the end shows that closing dropped it.
    ZetLogDialogPressCell(&dialog_, (uint32_t)ZetLogDialogFindRow(&dialog_, category_), 0);
    ZetWindowMemoryClose(&View()->window);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return !ZetDialogIsOpen(View()); }));
    EXPECT_FALSE(ZetLogDialogIsOpen(&dialog_));
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, category_), 0u);
}

TEST_F(LogDialogView, PointerOnANameShowsItsInfoTipAndElsewhereNone) {
    ZetLogDialogShow(&dialog_);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(View()) > 0; }));
    int32_t row = ZetLogDialogFindRow(&dialog_, category_);
    ASSERT_GE(row, 0);
    PageTo(row);
    // PageTo may have given up with a fatal failure that ended only the helper; this stops the
    // test too.
    ASSERT_FALSE(HasFatalFailure());
    // The text must be absent beforehand, or finding it later would not prove that the pointer
    // brought it.
    EXPECT_FALSE(Shows("Dialog view category"));
    Hover(ZET_LOG_DIALOG_ID_CELL(row, 0));
    // TipRow releases modelLock before Shows takes labelLock, so the two are never held together
    // here. Row and label may change at different moments, hence the poll for both.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return TipRow() == row && Shows("Dialog view category"); }));
    // A level cell of the same row is no name: the tip goes.
    Hover(ZET_LOG_DIALOG_ID_CELL(row, 1 + ZET_LOG_LEVEL_INFO));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return TipRow() == -1 && !Shows("Dialog view category"); }));
}

} // namespace
