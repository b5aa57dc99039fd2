// The Mac plug-in object on the recording fake engine and the stand-in of the
// macOS interfaces: routing, the input records, the drawing surface in each
// drawing model, the OpenGL layer, the font lookup, the Mac start and the
// Mac rows of the out-event table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "plugin/Mac/MacTestSupport.h"
#include "plugin/Mac/NorvuWebMac.h"
#include "plugin/PluginTestSupport.h"
#include "support/NorvuClientFake.h"

namespace {

using Model = FB::PluginWindowMac::DrawingModel;

NorvuClientOutEventMouse_ MouseRecord(const NorvuFakeCall &call) {
    NorvuClientOutEventMouse_ record = {};
    EXPECT_EQ(call.record.size(), sizeof record);
    std::memcpy(&record, call.record.data(), std::min(call.record.size(), sizeof record));
    return record;
}

// Private requests share one outer number; which one was sent is told by privateNumber, so callers
// compare that field.
std::vector<NorvuFakeCall> PrivateRequests() {
    std::vector<NorvuFakeCall> out;
    for (const NorvuFakeCall &call : NorvuFakeCallsOf("SendRequest"))
        if (call.number == NORVU_CLIENT_REQUEST_PRIVATE)
            out.push_back(call);
    return out;
}

// Matches the outer request number. For the private kinds, which all carry the same outer number,
// use PrivateRequests.
std::vector<NorvuFakeCall> Requests(uint32_t number) {
    std::vector<NorvuFakeCall> out;
    for (const NorvuFakeCall &call : NorvuFakeCallsOf("SendRequest"))
        if (call.number == number)
            out.push_back(call);
    return out;
}

// Compares the whole line, so a logged text that ends in a newline must be given with it.
bool Logged(const std::string &text) {
    for (const NorvuFakeLogLine &line : NorvuFakeLogLines())
        if (line.text == text)
            return true;
    return false;
}

// Fixture for a single plug-in object. A test calls MakePlugin for the object and Window for a
// window of the wanted drawing model; neither is made by SetUp, because the tests differ in both.
class MacShell : public ::testing::Test {
protected:
    void SetUp() override {
        NorvuFakeReset();
        MacStandIn::Reset();
        // Cached out-events would otherwise carry over from one test to the next.
        NorvuWeb::clearOutEventCache();
        // Registers the callback through which events raised by the fake come back to the plug-in.
        ASSERT_TRUE(NorvuClientInitialize(NorvuWeb::norvuClientOutEventCallback, nullptr, nullptr));
    }
    void TearDown() override {
        // Either pointer may be null here: api_ is set only for a scriptable plug-in, and some
        // tests drop plugin_ themselves.
        if (api_ != nullptr)
            api_->stop();
        if (plugin_ != nullptr)
            plugin_->shutdown();
        plugin_.reset();
        NorvuWeb::clearOutEventCache();
        MacStandIn::Reset();
    }
    // The plug-in object; with its scriptable object and the page's callback when asked.
    void MakePlugin(bool scriptable) {
        // Assigning drops a former plug-in object, so the table tests release theirs before they
        // come back here.
        plugin_ = std::make_shared<NorvuWebMac>();
        plugin_->SetHost(std::make_shared<PluginTestHost>());
        // api_ and page_ are left untouched in this case, so the test has no page to receive
        // events.
        if (!scriptable)
            return;
        // An unchecked cast: it relies on the root object of NorvuWebMac being a NorvuWebAPI.
        api_ = std::static_pointer_cast<NorvuWebAPI>(plugin_->getRootJSAPI());
        page_ = std::make_shared<MacPageObject>();
        std::string error;
        // A failed ASSERT in this helper leaves only the helper; the calling test goes on.
        ASSERT_TRUE(api_->SetProperty("outEventCallbackObject", FB::variant(FB::JSObjectPtr(page_)), error));
        ASSERT_TRUE(api_->SetProperty("outEventCallbackMethod", FB::variant("onEvent"), error));
    }
    std::unique_ptr<FB::PluginWindowMac> Window(Model model, uint32_t browserWindow = 7) {
        std::shared_ptr<Mac::CALayer> root;
        if (model == Model::DrawingModelCoreAnimation || model == Model::DrawingModelInvalidatingCoreAnimation)
            root = MacStandIn::BrowserLayer(browserWindow);
        return std::make_unique<FB::PluginWindowMac>(model, root, 640, 360);
    }

    // Tests may reset this early to watch what destruction does; TearDown allows for it.
    std::shared_ptr<NorvuWebMac> plugin_;
    std::shared_ptr<NorvuWebAPI> api_;
    std::shared_ptr<MacPageObject> page_;
};

// ---- Routing and input ----

TEST_F(MacShell, KitEventsReachTheMacHandlersOnlyFromAMacWindow) {
    MakePlugin(true);
    auto mac = Window(Model::DrawingModelCoreGraphics);
    // A window that is not a PluginWindowMac: the seven events must leave no trace when they come
    // with it.
    FB::PluginWindow plain(640, 360);
    FB::KeyDownEvent keyDown(65, 0);
    FB::KeyUpEvent keyUp(65, 0);
    FB::MouseDownEvent down(1, 2, 0);
    FB::MouseDoubleClickEvent doubleClick(1, 2, 0);
    FB::MouseUpEvent up(1, 2, 0);
    FB::MouseMoveEvent move(1, 2, 0);
    FB::MouseScrollEvent scroll(1, 2, 0, 1);

    for (FB::PluginEvent *event : std::initializer_list<FB::PluginEvent *>{&keyDown, &keyUp, &down, &doubleClick,
                                                                          &up, &move, &scroll})
        EXPECT_FALSE(plugin_->HandleEvent(event, &plain));
    // A null event is turned down even with a proper Mac window.
    EXPECT_FALSE(plugin_->HandleEvent(nullptr, mac.get()));
    EXPECT_TRUE(page_->events().empty());
    EXPECT_TRUE(PrivateRequests().empty());

    // The same events again, now with the Mac window. HandleEvent still returns false, so the
    // return value does not show whether an event was handled; the requests and page events below
    // do.
    for (FB::PluginEvent *event : std::initializer_list<FB::PluginEvent *>{&keyDown, &keyUp, &down, &doubleClick,
                                                                          &up, &move, &scroll})
        EXPECT_FALSE(plugin_->HandleEvent(event, mac.get()));
    std::vector<uint32_t> numbers;
    for (const NorvuFakeCall &call : PrivateRequests())
        numbers.push_back(call.privateNumber);
    // The order follows the events sent. A double click goes out as a second mouse down, and the
    // scroll sends no private request.
    EXPECT_EQ(numbers, (std::vector<uint32_t>{NORVU_CLIENT_PRIVATE_REQUEST_MOUSE_DOWN,
                                              NORVU_CLIENT_PRIVATE_REQUEST_MOUSE_DOWN,
                                              NORVU_CLIENT_PRIVATE_REQUEST_MOUSE_UP,
                                              NORVU_CLIENT_PRIVATE_REQUEST_MOUSE_MOVE}));
    // Only the two key events reach the page, in the order they were sent; the scroll does not
    // appear.
    ASSERT_EQ(page_->events().size(), 2u);
    EXPECT_EQ(page_->events()[0]["type"].convert_cast<std::string>(), "OutEventKeydown");
    EXPECT_EQ(page_->events()[1]["type"].convert_cast<std::string>(), "OutEventKeyup");

    // A resize is NorvuWeb's, from any window.
    FB::ResizedEvent resized;
    EXPECT_TRUE(plugin_->HandleEvent(&resized, mac.get()));
}

// Runs one kit event per row and compares the single request it causes. Buttons 0, 1 and 2 become
// 1, 2 and 3, and any other number, here 5, becomes 0. A double click uses the mouse down request
// with a count of 2. A move reports button 0 even when the kit event names button 2.
TEST_F(MacShell, MouseEventsBecomeTheEnginesPrivateRequests) {
    MakePlugin(false);
    auto window = Window(Model::DrawingModelCoreGraphics);
    // Bits of the keyboard's state, a different set from the modifier bits carried by the kit
    // event.
    constexpr uint32_t kShift = 1u << 9, kCommand = 1u << 8, kOption = 1u << 11, kControl = 1u << 12;
    // The values index the events array below, so both must keep the same order.
    enum Kind { Down, DoubleClick, Up, Move };
    // state and keyboard are set apart to show which one a handler reads. A mouse down with state
    // 3 and no keys held yields no modifiers, while a mouse up with the same state yields two. A
    // double click with state 2 and shift held reports only what state says.
    struct Case {
        Kind kind;
        uint32_t button;
        uint32_t state;     // the kit event's modifier bits
        uint32_t keyboard;  // the keyboard's modifier state
        uint32_t request;
        NorvuClientOutEventMouse_ expected;
    };
    const Case cases[] = {
        {Down, 0, 0, 0, 302700, {1, 1, 10, 20, 0, 0, 0, 0, 0, 0, 0}},
        {Down, 1, 0, 0, 302700, {2, 1, 10, 20, 0, 0, 0, 0, 0, 0, 0}},
        {Down, 2, 0, 0, 302700, {3, 1, 10, 20, 0, 0, 0, 0, 0, 0, 0}},
        {Down, 5, 0, 0, 302700, {0, 1, 10, 20, 0, 0, 0, 0, 0, 0, 0}},
        // The option key shows only in the keyboard's state, and only a mouse down reads it.
        {Down, 0, 0, kOption, 302700, {1, 1, 10, 20, 0, 0, 1, 0, 0, 0, 0}},
        {Up, 0, 0, kOption, 302701, {1, 1, 10, 20, 0, 0, 0, 0, 0, 0, 0}},
        {Down, 0, 3, kShift | kCommand | kControl, 302700, {1, 1, 10, 20, 1, 1, 0, 1, 0, 0, 0}},
        {Down, 0, 3, 0, 302700, {1, 1, 10, 20, 0, 0, 0, 0, 0, 0, 0}},
        {Up, 1, 3, 0, 302701, {2, 1, 10, 20, 1, 1, 0, 0, 0, 0, 0}},
        {DoubleClick, 0, 2, kShift, 302700, {1, 2, 10, 20, 0, 1, 0, 0, 0, 0, 0}},
        {Move, 2, 1, kShift, 302702, {0, 1, 10, 20, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " button " << c.button << " state " << c.state);
        // Clears the former row's request, so that exactly one is expected below.
        NorvuFakeReset();
        MacStandIn::SetKeyModifiers(c.keyboard);
        // All four events are built with the row's values, but only the one chosen by kind is
        // delivered.
        FB::MouseDownEvent down(10, 20, c.button, c.state);
        FB::MouseDoubleClickEvent doubleClick(10, 20, c.button, c.state);
        FB::MouseUpEvent up(10, 20, c.button, c.state);
        FB::MouseMoveEvent move(10, 20, c.button, c.state);
        FB::PluginEvent *events[] = {&down, &doubleClick, &up, &move};
        EXPECT_FALSE(plugin_->HandleEvent(events[c.kind], window.get()));
        const std::vector<NorvuFakeCall> sent = PrivateRequests();
        // ASSERT, because the lines below read sent[0].
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].privateNumber, c.request);
        const NorvuClientOutEventMouse_ record = MouseRecord(sent[0]);
        // Compares the record byte by byte, including the fields that the message does not print.
        EXPECT_EQ(std::memcmp(&record, &c.expected, sizeof record), 0)
            << "button " << record.button << " count " << record.count << " shift " << int(record.shift) << " ctrl "
            << int(record.ctrl) << " alt " << int(record.alt) << " command " << int(record.command);
    }
}

// The page must receive keys with the second constructor argument, 0x26, as the key, and not the
// first, 65. A scroll takes the same way back but ends before the page.
TEST_F(MacShell, KeysAndScrollGoBackThroughTheOutEventPath) {
    MakePlugin(true);
    auto window = Window(Model::DrawingModelCoreGraphics);
    FB::KeyDownEvent down(65, 0x26);
    FB::KeyUpEvent up(65, 0x26);
    plugin_->HandleEvent(&down, window.get());
    plugin_->HandleEvent(&up, window.get());
    // events() returns a copy, so the list is not changed by the scroll sent later.
    const auto keys = page_->events();
    ASSERT_EQ(keys.size(), 2u);
    for (const auto &[event, type] : {std::pair{keys[0], "OutEventKeydown"}, std::pair{keys[1], "OutEventKeyup"}}) {
        EXPECT_EQ(event.at("type").convert_cast<std::string>(), type);
        EXPECT_EQ(event.at("key").convert_cast<uint32_t>(), 0x26u);
        EXPECT_EQ(event.at("count").convert_cast<uint32_t>(), 1u);
    }

    // The scroll record goes the engine's out-event way, where no row takes it.
    FB::MouseScrollEvent scroll(5, 6, 2.7, -1.2, 1);
    EXPECT_FALSE(plugin_->HandleEvent(&scroll, window.get()));
    EXPECT_EQ(page_->events().size(), 2u);
    // Together with the unchanged event count this shows that the callback was entered with number
    // 2005 and nothing was passed on to the page.
    EXPECT_TRUE(Logged("NorvuWebAPI::norvuClientOutEventCallback(2005): entered"));
    // Starts without values, so the byte comparison relies on the converter writing the whole
    // record.
    NorvuClientOutEventMouse_ record;
    NorvuWebMac::mouseScrollEvent2OutEvent(scroll, record);
    // The scroll amounts are cut toward zero: 2.7 becomes 2 and -1.2 becomes -1. The event's state
    // 1 shows in the fifth field.
    const NorvuClientOutEventMouse_ expected = {0, 1, 5, 6, 1, 0, 0, 0, 2, -1, 0};
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);
    EXPECT_TRUE(PrivateRequests().empty());
}

// ---- Drawing surface ----

TEST_F(MacShell, AttachBuildsTheSurfaceOfEachDrawingModelAndDetachReleasesIt) {
    // layer tells whether a view, a layer and a panel are expected at all. invalidate is the
    // window's automatic redraw interval after attaching, nonzero only for the invalidating model,
    // whose layer is not asynchronous.
    struct Case {
        Model model;
        bool layer;
        bool asynchronous;
        double invalidate;
    };
    const Case cases[] = {
        {Model::DrawingModelCoreAnimation, true, true, 0},
        {Model::DrawingModelInvalidatingCoreAnimation, true, false, 1.0 / 30.0},
        {Model::DrawingModelCoreGraphics, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "model " << c.model);
        // Gives the case a fresh call record; the engine is then initialised again, just as in
        // SetUp.
        NorvuFakeReset();
        ASSERT_TRUE(NorvuClientInitialize(NorvuWeb::norvuClientOutEventCallback, nullptr, nullptr));
        MakePlugin(false);
        auto window = Window(c.model);
        FB::AttachedEvent attached;
        EXPECT_TRUE(plugin_->HandleEvent(&attached, window.get()));
        EXPECT_DOUBLE_EQ(window->autoInvalidateInterval(), c.invalidate);

        const std::vector<NorvuFakeCall> sent = PrivateRequests();
        // Two requests in a fixed order: the view first, then the rectangle it is to fill.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].privateNumber, static_cast<uint32_t>(NORVU_CLIENT_PRIVATE_REQUEST_SET_GUI_WINDOW));
        EXPECT_EQ(sent[1].privateNumber, static_cast<uint32_t>(NORVU_CLIENT_PRIVATE_REQUEST_SET_LAYOUT_RECT));
        ASSERT_EQ(sent[0].record.size(), 8u);
        uint64_t view = 0;
        std::memcpy(&view, sent[0].record.data(), sizeof view);
        // For the Core Graphics model there is no view, so the number sent is 0; the request is
        // sent all the same.
        EXPECT_EQ(view, reinterpret_cast<uintptr_t>(plugin_->getView().get()));
        // The plug-in window's size goes with a view; without one the rectangle is empty.
        const NorvuRect rect = {0, 0, c.layer ? 640u : 0u, c.layer ? 360u : 0u};
        ASSERT_EQ(sent[1].record.size(), sizeof rect);
        EXPECT_EQ(std::memcmp(sent[1].record.data(), &rect, sizeof rect), 0);

        if (!c.layer) {
            EXPECT_EQ(plugin_->getDrawingLayer(), nullptr);
            EXPECT_EQ(plugin_->getPanel(), nullptr);
            EXPECT_TRUE(Mac::NSPanel::livePanels().empty());
            // Nothing was built for this model, so the plug-in is dropped without a detach and the
            // rest of the pass is skipped.
            plugin_.reset();
            continue;
        }
        // Weak pointers, so that the test does not keep the layer and the panel alive and can see
        // them released by the detach.
        std::weak_ptr<NorvuWebCAOpenGLLayer> layer = plugin_->getDrawingLayer();
        std::weak_ptr<Mac::NSPanel> panel = plugin_->getPanel();
        {
            // The locked pointers live only in this block. Held any longer, they would make the
            // expired() checks after the detach fail.
            const auto l = layer.lock();
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->superlayer(), window->getDrawingPrimitive());
            EXPECT_EQ(l->isAsynchronous(), c.asynchronous);
            EXPECT_EQ(l->autoresizingMask(), 18u);
            EXPECT_TRUE(l->needsDisplayOnBoundsChange());
            const auto p = panel.lock();
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->contentRect().x, -4242);
            EXPECT_EQ(p->contentRect().y, -4242);
            EXPECT_EQ(p->styleMask(), 0u);
            EXPECT_EQ(p->backing(), 2u);
            EXPECT_FALSE(p->deferred());
            EXPECT_TRUE(p->acceptsMouseMovedEvents);
            EXPECT_FALSE(p->ignoresMouseEvents);
            EXPECT_EQ(p->contentView, plugin_->getView());
            EXPECT_EQ(p->firstResponder, plugin_->getView());
            EXPECT_EQ(p->backgroundColor, "blue");
            // The plug-in's native window is the same number that the engine was given in the
            // first request.
            EXPECT_EQ(plugin_->getNativeWindow(), view);
        }

        FB::DetachedEvent detached;
        EXPECT_TRUE(plugin_->HandleEvent(&detached, window.get()));
        EXPECT_TRUE(window->getDrawingPrimitive()->sublayers().empty());
        // Being out of the tree is not enough: no owner may be left, neither in the plug-in nor in
        // the window.
        EXPECT_TRUE(layer.expired());
        EXPECT_TRUE(panel.expired());
        EXPECT_EQ(plugin_->getRootLayer(), nullptr);
        EXPECT_EQ(plugin_->getView(), nullptr);
        EXPECT_EQ(plugin_->getNativeWindow(), 0u);
        // Released while this pass's window still exists, and before the next pass resets the
        // fake.
        plugin_.reset();
    }
}

// No detach event is sent here; the destructor alone has to remove the layer and the panel.
TEST_F(MacShell, DestroyingAnAttachedObjectTakesItsLayerOutOfTheTree) {
    MakePlugin(false);
    auto window = Window(Model::DrawingModelCoreAnimation);
    FB::AttachedEvent attached;
    plugin_->HandleEvent(&attached, window.get());
    // Makes sure there was a layer to remove, as the check for an empty list would otherwise prove
    // nothing.
    ASSERT_EQ(window->getDrawingPrimitive()->sublayers().size(), 1u);
    plugin_.reset();
    EXPECT_TRUE(window->getDrawingPrimitive()->sublayers().empty());
    EXPECT_TRUE(Mac::NSPanel::livePanels().empty());
}

// ---- The OpenGL layer ----

TEST_F(MacShell, LayerDrawsTheConferenceOnlyWhileInOne) {
    MakePlugin(true);
    const auto layer = NorvuWebCAOpenGLLayer::create();
    ASSERT_NE(layer, nullptr);
    const auto context = layer->copyCGLContextForPixelFormat(nullptr);
    const auto format = layer->copyCGLPixelFormatForDisplayMask(1);
    auto draw = [&] { layer->drawInCGLContext(context, format, 0, nullptr); };

    // With no plug-in set the layer makes itself fully transparent.
    draw();
    EXPECT_EQ(layer->opacity(), 0.0f);
    // The layer gets a plain pointer. The plug-in belongs to the fixture and outlives this local
    // layer.
    layer->setPlugin(plugin_.get());
    draw();
    // A plug-in is enough to make the layer visible; rendering waits for a conference.
    EXPECT_EQ(layer->opacity(), 1.0f);
    EXPECT_TRUE(Requests(NORVU_CLIENT_REQUEST_DO_RENDER).empty());

    ASSERT_TRUE(api_->start());
    // The raised event, not start, is what puts the scriptable object in a conference.
    NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE, nullptr, 0);
    ASSERT_TRUE(api_->get_inConference());
    draw();
    EXPECT_EQ(Requests(NORVU_CLIENT_REQUEST_DO_RENDER).size(), 1u);

    // Leaving through the page's own event ends the rendering at once: the count stays at 1 after
    // the next draw.
    ASSERT_TRUE(api_->sendEvent(FB::VariantMap{{"type", FB::variant("InEventLeave")}}));
    draw();
    EXPECT_EQ(Requests(NORVU_CLIENT_REQUEST_DO_RENDER).size(), 1u);

    // An engine that refuses: the code is logged and the frame still flushed.
    NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE, nullptr, 0);
    // Stops the engine directly and not through api_, so the plug-in still takes itself to be in a
    // conference and asks for a frame that is refused.
    ASSERT_TRUE(NorvuClientStop());
    draw();
    EXPECT_EQ(Requests(NORVU_CLIENT_REQUEST_DO_RENDER).size(), 2u);
    EXPECT_TRUE(Logged("NorvuWebMac::renderConference(): failed to call "
                       "NorvuClientSendRequest(NORVU_CLIENT_PRIVATE_REQUEST_DO_RENDER_) with code 1"));
    // One flush for each of the five draws, whether or not anything was rendered.
    EXPECT_EQ(layer->flushes(), 5u);
    // Opacity is written only when it changes.
    EXPECT_EQ(layer->opacityWrites(), 2u);
}

TEST_F(MacShell, PixelFormatFollowsTheSystemVersion) {
    // The two attribute lists differ at the start and in the pair 55, 1, which only the older one
    // has. They are compared whole, order included.
    const std::vector<int32_t> from109 = {99, 0x1000, 5, 12, 24, 13, 1, 56, 4, 72};
    const std::vector<int32_t> before109 = {5, 12, 24, 13, 1, 55, 1, 56, 4, 72};
    struct Case {
        int32_t major;
        int32_t minor;
        bool queriesFail;
        // Points at one of the two lists above, and so also tells the expected answer of the
        // version check.
        const std::vector<int32_t> *attributes;
    };
    // The major number decides before the minor one: 11.0 counts as newer although its minor is 0,
    // and 9.12 as older although its minor is 12. When the version cannot be queried the older
    // list is used, even with 10.12 set.
    const Case cases[] = {
        {10, 8, false, &before109}, {10, 9, false, &from109}, {10, 15, false, &from109},
        {11, 0, false, &from109},   {9, 12, false, &before109}, {10, 12, true, &before109},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << (c.queriesFail ? " failing" : ""));
        // Has to come before create(), which chooses the pixel format from the version.
        MacStandIn::SetSystemVersion(c.major, c.minor, c.queriesFail);
        EXPECT_EQ(isMacOsVerionMarvericsOrAbove(), c.attributes == &from109);
        const auto layer = NorvuWebCAOpenGLLayer::create();
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getPixelFormat()->cglPixelFormat()->attributes, *c.attributes);
        EXPECT_EQ(layer->getGLContext()->value(222), 1);
        EXPECT_EQ(layer->getGLContext()->shareContext(), nullptr);
        // Creating a layer also leaves its context as the current one.
        EXPECT_EQ(Mac::NSOpenGLContext::currentContext(), layer->getGLContext());
        // The copy functions hand out the layer's own format and context, so drawing uses the pair
        // made in create().
        EXPECT_EQ(layer->copyCGLPixelFormatForDisplayMask(1), layer->getPixelFormat()->cglPixelFormat());
        EXPECT_EQ(layer->copyCGLContextForPixelFormat(nullptr), layer->getGLContext()->cglContext());
    }
    // When the base layer cannot be initialised, create() returns null instead of a layer without
    // a context.
    Mac::CAOpenGLLayer::setInitFails(true);
    EXPECT_EQ(NorvuWebCAOpenGLLayer::create(), nullptr);
}

// ---- Font lookup ----

TEST_F(MacShell, FontLookupFollowsBundleThenFrameworksInOrder) {
    // The folder is emptied and filled again for each case. The rows pin two search orders: the
    // own bundle's root, Fonts, then Resources/Fonts; and without the own bundle, the frameworks
    // one after the other, each with its subfolders, before the next is tried.
    MacScratchFolder scratch("font");
    const std::string own = (scratch.path() / "own").string();
    const std::string a = (scratch.path() / "a").string();
    const std::string b = (scratch.path() / "b").string();
    struct Case {
        const char *name;
        // Whether the plug-in's own bundle is registered. If it is, the frameworks are not
        // consulted, even when only they have the font.
        bool ownBundle;
        std::vector<std::string> files; // relative to the scratch folder
        std::string expected;           // relative; "" for none
    };
    const Case cases[] = {
        {"root before Fonts", true, {"own/System.nrf", "own/Fonts/System.nrf"}, "own/System.nrf"},
        {"Fonts before Resources/Fonts", true, {"own/Fonts/System.nrf", "own/Resources/Fonts/System.nrf"},
         "own/Fonts/System.nrf"},
        {"Resources/Fonts last", true, {"own/Resources/Fonts/System.nrf"}, "own/Resources/Fonts/System.nrf"},
        {"own bundle's Resources is not looked at", true, {"own/Resources/System.nrf"}, ""},
        {"frameworks only without the own bundle", true, {"a/System.nrf"}, ""},
        {"first framework with a hit", false, {"a/Other.nrf", "b/Resources/System.nrf"}, "b/Resources/System.nrf"},
        {"Fonts before Resources", false, {"a/Resources/System.nrf", "a/Fonts/System.nrf"}, "a/Fonts/System.nrf"},
        {"earlier framework wins", false, {"a/Resources/Fonts/System.nrf", "b/System.nrf"},
         "a/Resources/Fonts/System.nrf"},
        {"nothing anywhere", false, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the bundles of the former case; an own bundle left over would hide the frameworks.
        MacStandIn::Reset();
        // Removes the scratch folder itself too, so the three bundle folders are created anew
        // before the files.
        std::filesystem::remove_all(scratch.path());
        for (const std::string &folder : {own, a, b})
            std::filesystem::create_directories(folder);
        for (const std::string &file : c.files)
            scratch.touch(file);
        if (c.ownBundle)
            Mac::NSBundle::registerBundle(
                std::make_shared<Mac::NSBundle>("com.NorvuInc.NorvuWeb_1.0.3.00060", own), false);
        // Both frameworks are registered in each case, a before b, and this order decides which
        // hit wins.
        Mac::NSBundle::registerBundle(std::make_shared<Mac::NSBundle>("com.example.a", a), true);
        Mac::NSBundle::registerBundle(std::make_shared<Mac::NSBundle>("com.example.b", b), true);
        // Made only after the files and bundles are in place. A local object is enough, since the
        // lookup needs neither a host nor a window.
        NorvuWebMac plugin;
        EXPECT_EQ(std::string(plugin.getFontFilePath()),
                  c.expected.empty() ? std::string() : (scratch.path() / c.expected).string());
    }
}

// ---- The Mac start ----

class MacStart : public MacShell {
protected:
    // Calls from index `from` as "Function number" lines.
    static std::vector<std::string> CallsSince(size_t from) {
        // Private requests and calls such as logging are left out, so the lines show only the
        // start sequence and do not change with the drawing surface.
        std::vector<std::string> out;
        const std::vector<NorvuFakeCall> calls = NorvuFakeCalls();
        for (size_t i = from; i < calls.size(); ++i)
            if (calls[i].function == "Start" || calls[i].function == "SendEvent" ||
                (calls[i].function == "SendRequest" && calls[i].number != NORVU_CLIENT_REQUEST_PRIVATE))
                out.push_back(calls[i].function + " " + std::to_string(calls[i].number));
        return out;
    }
    void RegisterFont(const std::string &path) {
        // The font's own folder becomes the bundle's root, the first place where the lookup looks.
        const std::filesystem::path file(path);
        Mac::NSBundle::registerBundle(
            std::make_shared<Mac::NSBundle>("com.NorvuInc.NorvuWeb_1.0.3.00060", file.parent_path().string()), false);
    }
};

// Checks the order the start must keep: the engine is started, the page hears of the connection,
// then the rendering mode is set and the font file sent. The hook on the page object takes a
// snapshot in the middle, which the final call list could not show.
TEST_F(MacStart, StartSetsRenderingModeOneThenSendsTheFontFile) {
    MacScratchFolder scratch("start");
    const std::string font = scratch.touch("bundle/System.nrf");
    RegisterFont(font);
    MakePlugin(true);
    auto window = Window(Model::DrawingModelCoreAnimation);
    FB::AttachedEvent attached;
    plugin_->HandleEvent(&attached, window.get());
    // Taken after the attach, so that its requests do not count as part of the start.
    const size_t before = NorvuFakeCalls().size();
    // What the engine had seen when the page heard of the connection.
    std::vector<std::string> atConnection;
    page_->onEvent = [&](const FB::VariantMap &event) {
        if (event.at("type").convert_cast<std::string>() == "OutEventPluginConnectionSuccess")
            atConnection = CallsSince(before);
    };

    ASSERT_TRUE(api_->start());
    // When the page was told, neither the rendering mode nor the font had been sent.
    EXPECT_EQ(atConnection, (std::vector<std::string>{"Start 0"}));
    EXPECT_EQ(CallsSince(before), (std::vector<std::string>{"Start 0", "SendRequest 102400", "SendEvent 1705"}));
    const NorvuFakeCall start = NorvuFakeCallsOf("Start").back();
    // Start gets the address of the view built by the attach.
    EXPECT_EQ(start.window, reinterpret_cast<uintptr_t>(plugin_->getView().get()));
    const NorvuFakeCall mode = Requests(NORVU_CLIENT_REQUEST_SET_RENDERING_MODE).back();
    // The mode is the number 1 in four bytes, lowest byte first.
    EXPECT_EQ(mode.record, (std::vector<uint8_t>{1, 0, 0, 0}));
    const NorvuFakeCall fontEvent = NorvuFakeCallsOf("SendEvent").back();
    // The record has a fixed size whatever the path's length; the bytes after the path must be
    // zero, which also ends the string.
    ASSERT_EQ(fontEvent.record.size(), 256u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fontEvent.record.data())), font);
    EXPECT_TRUE(std::all_of(fontEvent.record.begin() + font.size(), fontEvent.record.end(),
                            [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(page_->events("OutEventPluginConnectionSuccess").size(), 1u);
    // The newline belongs to the logged text, and Logged compares whole lines.
    EXPECT_TRUE(Logged("NorvuWebAPI::start(): fontFile " + font + "\n"));
}

// The record holds 256 bytes including the closing zero, so 255 characters are the longest path
// that fits. A longer one is not cut short but left out, and the start succeeds all the same.
TEST_F(MacStart, FontPathsThatDoNotFitAndMissingFonts) {
    struct Case {
        const char *name;
        size_t length; // of the font's path; 0 for no font
        bool sent;
    };
    const Case cases[] = {{"no font: an empty path", 0, true},
                          {"255 characters fit", 255, true},
                          {"256 characters do not", 256, false},
                          {"300 characters do not", 300, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs an empty call record and no bundle from the row before, followed by a
        // newly initialised engine.
        NorvuFakeReset();
        MacStandIn::Reset();
        ASSERT_TRUE(NorvuClientInitialize(NorvuWeb::norvuClientOutEventCallback, nullptr, nullptr));
        MacScratchFolder scratch(std::string("long") + std::to_string(c.length));
        std::string font;
        // The path is padded to the exact length. The scratch folder's own path must be shorter
        // than the wanted length, because the remainder is unsigned.
        if (c.length != 0) {
            // Folders of at most 100 characters up to the wanted length, then "/System.nrf".
            size_t remaining = c.length - scratch.path().string().size() - 1 - std::strlen("/System.nrf");
            std::string relative;
            // Each round adds 100 characters and a slash, hence 101. With 250 remaining, two
            // rounds leave 48, which the last folder name takes up.
            for (; remaining > 100; remaining -= 101)
                relative.append(100, 'f').append("/");
            relative.append(remaining, 'g').append("/System.nrf");
            font = scratch.touch(relative);
            // The limit is tested to the character, so the padding has to be exact before the
            // result means anything.
            ASSERT_EQ(font.size(), c.length);
            RegisterFont(font);
        }
        MakePlugin(true);
        // The lookup returns the full path even when it is too long; the limit applies only when
        // the start sends it.
        EXPECT_EQ(std::string(plugin_->getFontFilePath()), font);
        ASSERT_TRUE(api_->start());
        const std::vector<NorvuFakeCall> events = NorvuFakeCallsOf("SendEvent");
        if (!c.sent) {
            // A path that does not fit sends no event at all, but is still logged in full.
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(Logged("NorvuWebAPI::start(): fontFile " + font + "\n"));
        } else {
            // One event goes out even with no font registered, carrying an empty path.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].number, 1705u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(events[0].record.data())), font);
        }
        // The same order as in TearDown, done here because the next row resets the fake. The
        // cleared pointers make TearDown skip both calls after the last row.
        api_->stop();
        plugin_->shutdown();
        api_.reset();
        plugin_.reset();
    }
}

// While one object is started, a second one's start must fail before it reaches the engine, and
// must be reported to the second object's own page.
TEST_F(MacStart, ASecondObjectIsRefusedWithoutARenderingModeRequest) {
    MakePlugin(true);
    ASSERT_TRUE(api_->start());
    // Built by hand, because MakePlugin would replace the first object, which has to stay started.
    auto second = std::make_shared<NorvuWebMac>();
    second->SetHost(std::make_shared<PluginTestHost>());
    auto secondApi = std::static_pointer_cast<NorvuWebAPI>(second->getRootJSAPI());
    // A page of its own keeps the failure event apart from the first object's events.
    auto secondPage = std::make_shared<MacPageObject>();
    std::string error;
    ASSERT_TRUE(secondApi->SetProperty("outEventCallbackObject", FB::variant(FB::JSObjectPtr(secondPage)), error));
    ASSERT_TRUE(secondApi->SetProperty("outEventCallbackMethod", FB::variant("onEvent"), error));
    // Taken after the first start, so that only calls caused by the second are looked at.
    const size_t before = NorvuFakeCalls().size();
    EXPECT_FALSE(secondApi->start());
    EXPECT_EQ(secondPage->events("OutEventPluginConnectionFailure").size(), 1u);
    EXPECT_TRUE(CallsSince(before).empty());
    // TearDown knows only the first object, so this one is shut down here.
    second->shutdown();
}

TEST_F(MacStart, StaticInitializeLogsUnderTheHomeLibrary) {
    MacScratchFolder home("home");
    // Only the parent folder is made; the NorvuWeb folder in it has to come from StaticInitialize.
    std::filesystem::create_directories(home.path() / "Library/Logs");
    MacStandIn::SetHomeDirectory(home.path().string());
    // Removes the Initialize call made in SetUp, so that the first two calls recorded belong to
    // StaticInitialize.
    NorvuFakeReset();
    NorvuWebMac::StaticInitialize();
    const std::string folder = home.path().string() + "/Library/Logs/NorvuWeb/";
    EXPECT_EQ(NorvuWebMac::getLogFolder(), folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    std::vector<std::string> calls;
    for (const NorvuFakeCall &call : NorvuFakeCalls())
        calls.push_back(call.function + " " + std::to_string(call.number));
    // Guards the two reads that follow; further calls, such as logging, may come after them.
    ASSERT_GE(calls.size(), 2u);
    // The console log is configured before the engine is initialised.
    EXPECT_EQ(calls[0], "ConsoleLogConfigure 100");
    EXPECT_EQ(calls[1], "Initialize 0");
    const NorvuFakeLogParams params = NorvuFakeInitializeParams();
    EXPECT_EQ(params.levelsAndCategories, "fatal error warning info@AppGui info@App info@AppEmcpClient info@ZetApp");
    EXPECT_EQ(params.maxLogFileSize, 5000000u);
    EXPECT_EQ(params.logDirectory, folder);
    EXPECT_EQ(params.logFilePrefix, "NorvuWeb_");
    EXPECT_TRUE(Logged("NorvuWeb::StaticInitialize(): path to log files is " + folder));
    // A second start-up leaves the folder as it is.
    NorvuWebMac::StaticInitialize();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// ---- The Mac rows of the out-event table ----

TEST_F(MacStart, WindowsExtCarriesTheMacWordsAndNoWindowsMembers) {
    MakePlugin(true);
    ASSERT_TRUE(api_->start());
    // Allocated on the heap and cleared, so entries not set below are zero.
    auto record = std::make_unique<NorvuClientOutEventGetWindowsExt>();
    std::memset(record.get(), 0, sizeof *record);
    // The count limits what is read from the arrays: the third style below must not reach the
    // page.
    record->numOfRecordsInThisMessage = 2;
    record->dwStyle[0] = 7;
    record->dwStyle[1] = 8;
    record->dwStyle[2] = 9; // past the count
    record->dwExStyle[0] = 3;
    record->dwExStyle[1] = 4;
    NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_GET_WINDOWS_EXT, record.get(), sizeof *record);
    const auto events = page_->events("OutEventGetWindowsExt");
    ASSERT_EQ(events.size(), 1u);
    const FB::VariantMap &event = events[0];
    // Reads a list member as numbers. at() raises an exception when the member is missing, so an
    // absent name cannot pass as an empty list.
    auto words = [&](const char *name) {
        std::vector<uint32_t> out;
        for (const FB::variant &v : event.at(name).convert_cast<FB::VariantList>())
            out.push_back(v.convert_cast<uint32_t>());
        return out;
    };
    // On the Mac the dwStyle array is published as the sharing state and dwExStyle as the window
    // layer.
    EXPECT_EQ(words("MacOS.sharingState"), (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(words("MacOS.windowLayer"), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(event.count("windowID"), 1u);
    // rfind with position 0 gives 0 only when the name begins with the prefix, so this rejects
    // each name starting with "win32.".
    for (const auto &[name, value] : event)
        EXPECT_NE(name.rfind("win32.", 0), 0u) << name;
}

// The record carries a window number, and only the window with that number may be brought forward.
TEST_F(MacStart, FloatingWindowIsOrderedFront) {
    MakePlugin(true);
    ASSERT_TRUE(api_->start());
    const auto window = Mac::NSWindow::create(Mac::NSRect{0, 0, 320, 240});
    // A second window that must stay untouched throughout.
    const auto other = Mac::NSWindow::create(Mac::NSRect{0, 0, 320, 240});
    const NorvuClientOutEventFloatingWindow floating = {window->windowNumber()};
    NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_FLOATING_WINDOW, &floating, sizeof floating);
    // Both calls are made, in this order, for one event.
    EXPECT_EQ(window->orderCalls(), (std::vector<std::string>{"makeKeyAndOrderFront", "orderFrontRegardless"}));
    EXPECT_TRUE(other->orderCalls().empty());
    // Without a record, or for a window that is gone, nothing happens.
    NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_FLOATING_WINDOW, nullptr, 0);
    // Offset by 100 so that the number belongs to neither of the two windows.
    const NorvuClientOutEventFloatingWindow unknown = {other->windowNumber() + 100};
    NorvuFakeRaise(NORVU_CLIENT_OUT_EVENT_FLOATING_WINDOW, &unknown, sizeof unknown);
    EXPECT_EQ(window->orderCalls().size(), 2u);
    EXPECT_TRUE(other->orderCalls().empty());
}

} // namespace
