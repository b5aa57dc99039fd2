// The call objects: the interface walk, the transport stacks and their unwind
// with the framework's defaults put back, the local addresses, the relay proxy
// of a call, the application objects' life and media start and stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NorvuEngineFolderTest.h"
#include "app/AppCallFlow.h"
#include "app/AppCallObjects.h"
#include "app/AppConfiguration.h"
#include "app/AppConfigurationRegistry.h"
#include "app/AppLogCategory.h"
#include "app/AppLogic.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientEngine.h"
#include "appframework/ZetAppCapturer.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppRendererAudio.h"
#include "appframework/ZetWindow.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioFake.h"
#include "transport/ZetCsTls.h"
#include "support/AppLogicNoClients.h"
#include "support/ZetCsNorvuProxyTestServer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestCertificate.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTransportTestHelpers.h"
#include "support/ZetTestWait.h"

namespace {

// ---- the interface list the walk sees ----

struct Iface {
    // A row keeps just the pointer, so the text must outlive the row's stay in gInterfaces. String
    // literals do; texts built at run time need the table cleared before they go.
    const char *address; // "a.b.c.d:0" / "[v6]:0"
    bool up;
    bool loopback;
};
// Shared by all tests of the process and read anew at each walk, so a test may change the
// machine's interfaces between two calls.
std::vector<Iface> gInterfaces;

// Stands in for the system's interface list through AppCallSetInterfaceEnumerator. The output is
// emptied first, so a vector used before doesn't keep old rows. A row whose text doesn't parse
// ends the walk with ZET_FALSE, which the caller sees as a failed enumeration and not as a shorter
// list.
ZetBool FakeInterfaces(ZetVector_ZetNetworkInterface *out, ZetAllocator *allocator) {
    ZetVector_ZetNetworkInterfaceClear(out);
    for (const Iface &row : gInterfaces) {
        ZetSocketAddress ip;
        ZetNetworkInterface item;
        if (ZetSocketAddressConstructFromString(&ip, row.address) == nullptr ||
            ZetNetworkInterfaceConstruct(&item, "eth", row.up, row.loopback, ZET_FALSE, &ip, nullptr, 0, allocator) ==
                nullptr)
            return ZET_FALSE;
        const ZetBool pushed = ZetVector_ZetNetworkInterfacePushBack(out, &item);
        // The local item is destructed before the push result is looked at, so the failure return
        // below doesn't skip it.
        ZetNetworkInterfaceDestruct(&item);
        if (!pushed)
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

// ---- the stack steps, recorded and failed on demand ----

std::vector<std::string> gSteps;
// A global that outlives a test: SetUp sets it back to 0, and the tests that inject failures clear
// it right after the build they aim at.
int gFailAt = 0; // 1-based step that fails; 0 none

// Must be called after the step has pushed its name, because the size of gSteps is then the
// 1-based number of the running step. With gFailAt 2, the loop step sees size 1 and goes on, the
// tcp step sees size 2 and fails. With gFailAt 0 nothing matches, as the size is at least 1 by
// then.
bool Fail() { return static_cast<int>(gSteps.size()) == gFailAt; }
// A null string is recorded as empty text; building a std::string from a null pointer would be
// undefined.
std::string Text(const ZetString *s) { return s != nullptr ? ZetStringCStr(s) : ""; }

// Each entry records its step and then either fails or hands over to the framework's real
// operation, so passing steps build real transports. A failing step returns before the real
// constructor runs and leaves nothing of its own to destruct; what the builder must unwind are the
// steps before it. The entries are positional and must keep the member order of
// AppCallStackOperations.
const AppCallStackOperations kRecordingOperations = {
    [](ZetSocketTimerLoop *loop, const char *name, int32_t priority, ZetAllocator *allocator) {
        gSteps.push_back(std::string("loop ") + name);
        return Fail() ? nullptr : AppCallGetDefaultStackOperations()->loopConstruct(loop, name, priority, allocator);
    },
    [](ZetTcpTransport *transport, ZetSocketEngine *engine, ZetAllocator *allocator) {
        gSteps.push_back("tcp");
        return Fail() ? nullptr : AppCallGetDefaultStackOperations()->tcpConstruct(transport, engine, allocator);
    },
    [](ZetUdpTransport *transport, ZetSocketEngine *engine, ZetAllocator *allocator) {
        gSteps.push_back("udp");
        return Fail() ? nullptr : AppCallGetDefaultStackOperations()->udpConstruct(transport, engine, allocator);
    },
    [](ZetCsWebProxyTransport *transport, const char *name, ZetTransport *base, ZetBool tls,
       const ZetString *address, const ZetString *auth, ZetAllocator *allocator) {
        gSteps.push_back(std::string("web ") + name + " " + Text(address) + " " + Text(auth));
        return Fail() ? nullptr
                      : AppCallGetDefaultStackOperations()->webProxyConstruct(transport, name, base, tls, address,
                                                                              auth, allocator);
    },
    [](ZetCsNorvuProxyTcpTransport *transport, const char *name, ZetTransport *base, ZetBool tls,
       const ZetString *address, ZetAllocator *allocator) {
        gSteps.push_back(std::string("relay ") + name + " " + Text(address));
        return Fail() ? nullptr
                      : AppCallGetDefaultStackOperations()->relayTcpConstruct(transport, name, base, tls, address,
                                                                              allocator);
    },
    [](ZetCsNorvuProxyUdpTransport *transport, const char *name, ZetTransport *base, ZetBool tls,
       const ZetString *address, ZetTimerManager *timers, ZetAllocator *allocator) {
        // Uses the same "relay" prefix as the TCP variant; the transport's name, TCP or UDP, tells
        // the two apart in the recorded list.
        gSteps.push_back(std::string("relay ") + name + " " + Text(address));
        return Fail() ? nullptr
                      : AppCallGetDefaultStackOperations()->relayUdpConstruct(transport, name, base, tls, address,
                                                                              timers, allocator);
    },
    [](ZetCsTlsTransport *transport, const char *name, ZetTransport *base, ZetAllocator *allocator) {
        gSteps.push_back(std::string("tls ") + name);
        return Fail() ? nullptr : AppCallGetDefaultStackOperations()->tlsConstruct(transport, name, base, allocator);
    },
    [](ZetTransportManager *manager, ZetTransport *transport) -> ZetBool {
        // Names the transport that ends up on top of the stack. For a secured call this is the TLS
        // layer, so the step reads "register TLS" although the stack rests on TCP.
        gSteps.push_back(std::string("register ") + (*transport)->typeName);
        return Fail() ? ZET_FALSE : AppCallGetDefaultStackOperations()->registerTransport(manager, transport);
    },
};

// A settings store of its own folder, read by the logic as its current sign-in's.
class CallSettings {
  public:
    // A failure leaves built_ false and the logic untouched, since a constructor can't assert for
    // its test. A test has to check built() before it uses the store.
    CallSettings(AppLogic *logic, ZetAllocator *allocator) : logic_(logic) {
        char folder[] = "/tmp/norvu_call_settings_XXXXXX";
        if (mkdtemp(folder) == nullptr)
            return;
        folder_ = folder;
        // The root folder is set before the store is constructed, so the store starts from the
        // empty temporary folder.
        AppConfigurationSetRootFolder((folder_ + "/config").c_str());
        AppConfigurationSetKeyPath(nullptr);
        built_ = AppConfigurationConstruct(&store, "/nonexistent-data", allocator) != nullptr;
        // The logic is given the store's address only once construction has succeeded, so it can't
        // reach a half-built store.
        if (built_)
            logic_->signIn.configuration = &store;
    }
    ~CallSettings() {
        // The logic's pointer is cleared before the store is destructed, so it doesn't dangle.
        // Tests hold this object as a local, so this runs before the fixture's TearDown destructs
        // the logic.
        if (built_) {
            logic_->signIn.configuration = nullptr;
            AppConfigurationDestruct(&store);
        }
        // FTW_DEPTH visits a folder's contents before the folder itself, which remove() needs
        // because it can delete only empty folders. FTW_PHYS keeps the walk from following
        // symbolic links out of the temporary folder. An empty folder_ means mkdtemp failed and
        // there is nothing to delete.
        if (!folder_.empty())
            nftw(
                folder_.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
                16, FTW_DEPTH | FTW_PHYS);
    }
    // The logic holds the address of the store member, so a copy would leave it pointing into the
    // wrong object and destruct the store twice.
    CallSettings(const CallSettings &) = delete;
    CallSettings &operator=(const CallSettings &) = delete;
    bool built() const { return built_; }

    AppConfiguration store;

  private:
    AppLogic *logic_;
    std::string folder_;
    bool built_ = false;
};

// The parameter is a copy of the callback's bytes, so a test can examine it long after the
// callback has returned.
struct OutEvent {
    uint32_t event;
    std::vector<uint8_t> parameter;
};

// Runs a real AppLogic with no clients over recording stack operations and a fake interface list.
// A test either builds the full application objects with CreateZetAppObj or puts a bare ZetAppObj
// in their place, when just the transport stacks matter.
class CallObjects : public ::testing::Test {
  public:
    void SetUp() override {
        // Chosen before the framework starts, so windows made later don't need a real display.
        ZetWindowSelectDisplay(""); // windows in memory
        // Synthetic audio devices: the logic's managers must not probe the machine's.
        if (const char *value = getenv("NORVU_AUDIO_FRAMEWORK"))
            savedAudioFramework_ = std::make_unique<std::string>(value);
        setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
        // Comes after the variable is set, and TearDown keeps the same order when it restores the
        // variable: change the environment first, then reset the back end.
        ZetAudioBackEndReset();
        ASSERT_TRUE(ZetAppFrameworkInitialize());
        // The two flags tell TearDown how far SetUp came. GoogleTest runs TearDown even when an
        // assertion in SetUp failed, and it must not undo what was not done.
        framework_ = true;
        ASSERT_TRUE(AppLogRegisterCategory());
        logic_.operations = AppLogicNoClientOperations();
        ASSERT_NE(AppLogicConstruct(&logic_, Out, this, 0, nullptr, allocator_), nullptr);
        constructed_ = true;
        // Both are globals and may still hold what an earlier test left, so they are reset before
        // the recording operations go in.
        gSteps.clear();
        gFailAt = 0;
        AppCallSetStackOperations(&kRecordingOperations);
        AppCallSetInterfaceEnumerator(FakeInterfaces);
        // The default machine: one active IPv4 interface that isn't loopback, which is enough for
        // a call. Tests needing something else overwrite the table.
        gInterfaces = {{"192.0.2.10:0", true, false}};
        snprintf(logic_.participantId, sizeof logic_.participantId, "%s", "ep-155");
    }
    void TearDown() override {
        // Still set when an assertion ended the test early. Bare parts came from plain new and
        // have no renderer, so they are taken out of the logic and deleted here, before
        // DestroyZetAppObj could treat them as fully built objects.
        if (bare_ != nullptr) {
            logic_.appObj = nullptr;
            delete bare_;
        }
        // Runs even for tests that destroyed their objects themselves, so it relies on
        // DestroyZetAppObj accepting a logic whose appObj is null.
        DestroyZetAppObj(&logic_);
        // The hooks aren't part of the logic and would outlast the fixture; without this, later
        // tests would go on recording steps and seeing the fake interfaces.
        AppCallSetStackOperations(nullptr);
        AppCallSetInterfaceEnumerator(nullptr);
        if (constructed_)
            AppLogicDestruct(&logic_);
        if (framework_)
            ZetAppFrameworkUninitialize();
        ZetWindowSelectDisplay(nullptr);
        // A null pointer means the variable was unset before the test, which is kept apart from a
        // variable set to empty text.
        if (savedAudioFramework_ != nullptr)
            setenv("NORVU_AUDIO_FRAMEWORK", savedAudioFramework_->c_str(), 1);
        else
            unsetenv("NORVU_AUDIO_FRAMEWORK");
        ZetAudioBackEndReset();
    }
    // The logic calls this with the fixture as its context. The lock is there because events may
    // come from a thread other than the test's. A null parameter is stored as an empty vector,
    // whatever size says.
    static void Out(uint32_t event, const void *parameter, uint32_t size, void *self) {
        auto *me = static_cast<CallObjects *>(self);
        const auto *p = static_cast<const uint8_t *>(parameter);
        std::lock_guard<std::mutex> guard(me->lock_);
        me->out_.push_back({event, p != nullptr ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>()});
    }
    std::unique_ptr<std::string> savedAudioFramework_;
    // Returns a copy made under the lock, so callers can walk it while further events arrive.
    std::vector<OutEvent> OutEvents() {
        std::lock_guard<std::mutex> guard(lock_);
        return out_;
    }
    // The out-event 100 types sent so far.
    std::vector<uint32_t> UserMessages() {
        std::vector<uint32_t> types;
        for (const OutEvent &e : OutEvents())
            if (e.event == NORVU_CLIENT_OUT_EVENT_USER_MESSAGE && e.parameter.size() >= 4) {
                // The message type is the first four bytes of the parameter, in the machine's byte
                // order. It is copied out with memcpy because a byte buffer has no alignment
                // guarantee for a uint32_t; events shorter than four bytes are passed over.
                uint32_t type;
                memcpy(&type, e.parameter.data(), 4);
                types.push_back(type);
            }
        return types;
    }
    // Call parts without a renderer, for the stacks alone.
    ZetAppObj *Bare(bool secured) {
        // The braces zero the object, so its created flags and transport pointers start as
        // "nothing built". A test that reaches its end clears appObj, deletes this and nulls
        // bare_; after an early exit TearDown does so.
        bare_ = new ZetAppObj{};
        bare_->secured = secured;
        logic_.appObj = bare_;
        return bare_;
    }
    // The state that holds when no call is up: TCP and UDP resolve to the framework's own
    // transports and nothing is registered for TLS. It is static so that the helper outside the
    // fixture can use it as well.
    static void ExpectDefaultTransports() {
        ZetTransportManager *manager = ZetTransportManagerGetGlobal();
        EXPECT_EQ(ZetTransportManagerGetTransport(manager, "TCP"), ZetAppGetTcpTransport());
        EXPECT_EQ(ZetTransportManagerGetTransport(manager, "UDP"), ZetAppGetUdpTransport());
        EXPECT_EQ(ZetTransportManagerGetTransport(manager, "TLS"), nullptr);
    }
    // Takes the logic's lock because the version text is a shared field of the logic.
    void SetPortalVersion(const char *version) {
        ZetMutexGuard guard(&logic_.lock);
        snprintf(logic_.portalVersion, sizeof logic_.portalVersion, "%s", version);
    }

    // Declared ahead of the allocator and the logic, and members are destroyed in reverse order,
    // so the capture is still in place while the others go.
    ZetLogCapture log_{"all"};
    ZetTestAllocator allocator_;
    AppLogic logic_{};
    ZetAppObj *bare_ = nullptr;
    bool framework_ = false;
    bool constructed_ = false;
    std::mutex lock_;
    std::vector<OutEvent> out_;
};

// ---- interfaces ----

TEST_F(CallObjects, InterfaceWalkKeepsUsableAddressesOnly) {
    // Seven rows, four of them unusable. The IPv6 link-local range is fe80::/10, so the first ten
    // bits decide: febf masked with ffc0 gives fe80 and is dropped, while fec0 masked the same way
    // stays fec0 and is kept. Both edges of the range are therefore covered.
    gInterfaces = {{"127.0.0.1:0", true, true},    {"192.0.2.7:0", false, false}, {"[fe80::1]:0", true, false},
                   {"[febf::2]:0", true, false},   {"192.0.2.10:0", true, false}, {"[fec0::3]:0", true, false},
                   {"[2001:db8::1]:0", true, false}};
    ZetSocketAddress kept[APP_CALL_MAX_INTERFACE_ADDRESSES];
    // Starts at a wrong value to show that the walk sets the count and doesn't add to it.
    uint32_t count = 99;
    ASSERT_TRUE(LogicGetAllValidNetworkInferfaceAddresses(&logic_, &count, allocator_, kept));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(kept[0].family, (uint32_t)AF_INET);
    EXPECT_EQ(kept[2].family, (uint32_t)AF_INET6);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Skipping loopback network interface with IP address 127.0.0.1"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Skipping inactive network interface with IP address 192.0.2.7"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Skipping IP V6 link local IP address fe80::1"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Skipping IP V6 link local IP address febf::2"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO,
                         "Valid network interface addresses of machine are: 192.0.2.10,fec0::3,2001:db8::1"),
              1u);
}

TEST_F(CallObjects, InterfaceWalkStopsAtSixtyFour) {
    gInterfaces.clear();
    std::vector<std::string> texts;
    for (int i = 0; i < 70; ++i)
        texts.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":0");
    // The pointers are taken in a second pass, after the vector has stopped growing. Growth moves
    // the strings, and a short string keeps its characters inside itself, so a pointer taken
    // earlier could dangle.
    for (const std::string &t : texts)
        gInterfaces.push_back({t.c_str(), true, false});
    ZetSocketAddress kept[APP_CALL_MAX_INTERFACE_ADDRESSES];
    uint32_t count = 0;
    ASSERT_TRUE(LogicGetAllValidNetworkInferfaceAddresses(&logic_, &count, allocator_, kept));
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(kept[63].address[3], 64);
    // Logged once although six addresses are left over: the walk ends at the limit and doesn't
    // report each one.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Skipping network interface address as the number of interface on "
                                             "machine are more than max = 64"),
              1u);
    // The rows point into texts, which is destroyed when the test returns.
    gInterfaces.clear();
}

// An enumeration that succeeds but yields no usable address counts as a failure. The join must
// then report it once to the page and leave no participant and no transport behind.
TEST_F(CallObjects, OnlyLoopbackAndInactiveInterfacesFailTheCall) {
    gInterfaces = {{"127.0.0.1:0", true, true}, {"192.0.2.7:0", false, false}};
    ASSERT_TRUE(CreateZetAppObj(&logic_));
    EXPECT_FALSE(CreateZetAppParticipant("Tester", "", "", &logic_, "user", ZET_FALSE));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "LogicGetAllValidNetworkInferfaceAddresses Failed!"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "CreateLocalParticipant() returned error!"), 1u);
    EXPECT_EQ(UserMessages(), std::vector<uint32_t>{NORVU_CLIENT_MESSAGE_TYPE_INTERNAL_ERROR});
    EXPECT_EQ(logic_.appObj->localParticipant, nullptr);
    ExpectDefaultTransports();
}

// ---- stacks ----

struct StackCase {
    // One configuration and the steps its two stacks must take. An empty proxy or webProxy means
    // that hop is absent.
    const char *name;
    bool secured;
    const char *proxy;
    const char *proxyPort;
    const char *webProxy;
    std::vector<std::string> signaling; // the steps in order
    std::vector<std::string> media;
};

// Steps read from the bottom of the stack up. Through a relay proxy, media also starts from "tcp",
// since the relayed UDP layer sits on a TCP connection. A secured call changes just the signalling
// stack. Port "0" becomes 443, while "8443" is used as given.
const std::vector<StackCase> kStackCases = {
    {"direct", false, "", "", "", {"loop Sig Socket/Timer loop", "tcp", "register TCP"},
     {"loop Media Socket/Timer loop", "udp", "register UDP"}},
    {"secured", true, "", "", "", {"loop Sig Socket/Timer loop", "tcp", "tls TLS", "register TLS"},
     {"loop Media Socket/Timer loop", "udp", "register UDP"}},
    {"relay proxy, port 0", false, "192.0.2.50", "0", "",
     {"loop Sig Socket/Timer loop", "tcp", "relay TCP 192.0.2.50:443", "register TCP"},
     {"loop Media Socket/Timer loop", "tcp", "relay UDP 192.0.2.50:443", "register UDP"}},
    {"relay and web proxy, secured", true, "192.0.2.50", "8443", "192.0.2.60",
     {"loop Sig Socket/Timer loop", "tcp", "web TCP 192.0.2.60:3128 proxyuser:secret",
      "relay TCP 192.0.2.50:8443", "tls TLS", "register TLS"},
     {"loop Media Socket/Timer loop", "tcp", "web UDP 192.0.2.60:3128 proxyuser:secret",
      "relay UDP 192.0.2.50:8443", "register UDP"}},
};

TEST_F(CallObjects, StacksBuildInOrderAndEveryFailingStepUnwinds) {
    for (const StackCase &c : kStackCases) {
        SCOPED_TRACE(c.name);
        for (bool media : {false, true}) {
            SCOPED_TRACE(media ? "media" : "signaling");
            const auto &expected = media ? c.media : c.signaling;
            const auto build = media ? CreateCsMediaTransport : CreateCsSignalingTransport;
            const auto destroy = media ? DestroyCsMediaTransport : DestroyCsSignalingTransport;
            // Pass 0 fails nothing and checks the complete stack; passes 1 to n then fail one step
            // each. For the direct signalling stack with its three steps that makes four builds.
            for (int failAt = 0; failAt <= static_cast<int>(expected.size()); ++failAt) {
                SCOPED_TRACE("failing step " + std::to_string(failAt));
                ZetAppObj *o = Bare(c.secured);
                gSteps.clear();
                gFailAt = failAt;
                const ZetBool built = build(c.proxyPort, &logic_, c.proxy, c.webProxy, "3128", "proxyuser", "secret",
                                            ZET_FALSE);
                // Disarmed before the checks and the teardown, so the injected failure concerns
                // the build alone.
                gFailAt = 0;
                if (failAt == 0) {
                    ASSERT_TRUE(built);
                    EXPECT_EQ(gSteps, expected);
                    ZetTransport *top = media ? o->mediaTop : o->signalingTop;
                    // The registry must return the top of the stack and not an inner layer, or
                    // callers would bypass the proxy or TLS layers above the base.
                    EXPECT_EQ(ZetTransportManagerGetTransport(ZetTransportManagerGetGlobal(), (*top)->typeName), top);
                    // Called after a successful build only. A failed build has to clean up after
                    // itself, and the check of the default transports below would show what it
                    // left registered.
                    destroy(&logic_);
                } else {
                    EXPECT_FALSE(built);
                    // The failing step is itself recorded, so failing step 2 of the direct stack
                    // leaves exactly "loop" and "tcp". A longer list would mean the builder went
                    // on after the failure.
                    EXPECT_EQ(gSteps, std::vector<std::string>(expected.begin(), expected.begin() + failAt));
                }
                ExpectDefaultTransports();
                logic_.appObj = nullptr;
                delete bare_;
                bare_ = nullptr;
            }
        }
    }
}

// A join whose stack step fails leaves no call objects: the builder builds
// media before signalling, takes the media stack down when signalling fails,
// drops a secured call's SRTP factory, and the page hears 33, or 84 through
// the relay proxy (whose empty port text means 443).
TEST_F(CallObjects, EveryFailingStepOfAJoinUnwindsItsBuilder) {
    CallSettings settings(&logic_, allocator_);
    ASSERT_TRUE(settings.built());
    ASSERT_TRUE(AppConfigurationSetProxySettings(&settings.store, 0x20)); // no web proxy
    using Steps = std::vector<std::string>;
    // The lists are named here because the cases share them: the secured variants reuse the media
    // list of their unsecured counterparts.
    const Steps directMedia = {"loop Media Socket/Timer loop", "udp", "register UDP"};
    const Steps relayMedia = {"loop Media Socket/Timer loop", "tcp", "relay UDP 192.0.2.50:443", "register UDP"};
    const Steps directSignaling = {"loop Sig Socket/Timer loop", "tcp", "register TCP"};
    const Steps securedSignaling = {"loop Sig Socket/Timer loop", "tcp", "tls TLS", "register TLS"};
    const Steps relaySignaling = {"loop Sig Socket/Timer loop", "tcp", "relay TCP 192.0.2.50:443", "register TCP"};
    const Steps securedRelaySignaling = {"loop Sig Socket/Timer loop", "tcp", "relay TCP 192.0.2.50:443", "tls TLS",
                                         "register TLS"};
    constexpr uint32_t kRelayProxyCallError = 84;
    const struct {
        // The error line expected in the log, which also labels the case in a failure trace. It
        // differs per combination of secured and proxied and so proves which builder ran.
        const char *failure;
        bool secured;
        const char *proxy;
        const Steps &media;
        const Steps &signaling;
        uint32_t message;
    } cases[] = {
        {"CreateLocalParticipant() returned error!", false, "", directMedia, directSignaling,
         NORVU_CLIENT_MESSAGE_TYPE_INTERNAL_ERROR},
        {"CreateSecureLocalParticipant() returned error!", true, "", directMedia, securedSignaling,
         NORVU_CLIENT_MESSAGE_TYPE_INTERNAL_ERROR},
        {"CreateLocalParticipantProxied() returned error!", false, "192.0.2.50", relayMedia, relaySignaling,
         kRelayProxyCallError},
        {"CreateSecureProxiedLocalParticipant() returned error!", true, "192.0.2.50", relayMedia,
         securedRelaySignaling, kRelayProxyCallError},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failure);
        // Stored before the objects are created, because CreateZetAppObj takes the secured flag
        // over from the settings; the assertion below confirms it.
        ASSERT_TRUE(AppConfigurationSetEmcpSecured(&settings.store, c.secured));
        // One set of objects serves all the failing joins of a case, so anything left behind by
        // one attempt would disturb the next.
        ASSERT_TRUE(CreateZetAppObj(&logic_));
        ZetAppObj *o = logic_.appObj;
        ASSERT_EQ(o->secured, c.secured);
        // Media steps come first, as in the join itself. A direct call has 3 + 3 = 6 steps and so
        // six failing joins; a secured call through the relay proxy has 4 + 5 = 9.
        Steps all = c.media;
        all.insert(all.end(), c.signaling.begin(), c.signaling.end());
        log_.clear();
        for (size_t failAt = 1; failAt <= all.size(); ++failAt) {
            SCOPED_TRACE("failing step " + std::to_string(failAt));
            {
                std::lock_guard<std::mutex> guard(lock_);
                out_.clear();
            }
            gSteps.clear();
            gFailAt = static_cast<int>(failAt);
            EXPECT_FALSE(CreateZetAppParticipant("Tester", "", c.proxy, &logic_, "user", ZET_FALSE));
            gFailAt = 0;
            // For the direct call, failing step 5 records the three media steps, then the
            // signalling loop and its tcp. The finished media stack must then be taken down too,
            // which the created flags below check.
            EXPECT_EQ(gSteps, Steps(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(failAt)));
            EXPECT_EQ(UserMessages(), std::vector<uint32_t>{c.message});
            EXPECT_EQ(o->localParticipant, nullptr);
            EXPECT_EQ(o->appParticipant, nullptr);
            EXPECT_EQ(o->mediaCreated, 0);
            EXPECT_EQ(o->signalingCreated, 0);
            EXPECT_EQ(o->srtpBuilt, 0);
            ExpectDefaultTransports();
        }
        // The log is cleared once per case and not per attempt, so the count equals the number of
        // joins: one error line for each failing step.
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, c.failure), all.size());
        DestroyZetAppObj(&logic_);
    }
}

TEST_F(CallObjects, RelayProxyCallHasOneMediaAddressAndNoIpv6Signaling) {
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay proxy" : "direct");
        ZetAppObj *o = Bare(false);
        const char *proxy = relay ? "192.0.2.50" : "";
        // The empty port text is valid for both passes: the direct call ignores it and the relay
        // proxy falls back to its default port.
        ASSERT_TRUE(CreateCsMediaTransport("", &logic_, proxy, "", "", "", "", ZET_FALSE));
        ASSERT_TRUE(CreateCsSignalingTransport("", &logic_, proxy, "", "", "", "", ZET_FALSE));
        ZetVector_ZetTransportAddress signaling, media;
        ZetVector_ZetTransportAddressConstructDefault(&signaling, allocator_);
        ZetVector_ZetTransportAddressConstructDefault(&media, allocator_);
        ZetUri uri;
        // Fills the address list and also constructs uri, which the caller must destruct, as done
        // further down.
        ASSERT_TRUE(LogicCreateSignalingTransportAddresses("ep-155", &logic_, &signaling, &uri));
        ASSERT_TRUE(LogicCreateMediaTransportAddress(&logic_, &media, 50000, 65535));
        EXPECT_STREQ(ZetStringCStr(ZetUriGetParameter(&uri, "transport")), "TCP");
        // The fake table has a single IPv4 interface, yet a direct call gets two signalling
        // addresses. Through the relay proxy one remains, and the next check shows it is IPv4.
        ASSERT_EQ(ZetVector_ZetTransportAddressSize(&signaling), relay ? 1u : 2u);
        EXPECT_EQ(ZetVector_ZetTransportAddressAt(&signaling, 0)->socketAddress.family, (uint32_t)AF_INET);
        ASSERT_EQ(ZetVector_ZetTransportAddressSize(&media), 1u);
        const ZetTransportAddress *m = ZetVector_ZetTransportAddressAt(&media, 0);
        char text[64];
        ZetSocketAddressGetAddressAsStr(&m->socketAddress, text, sizeof text);
        // Through the relay proxy the media address is the wildcard with port 0, as no particular
        // local interface carries the media. A direct call uses the interface's own address. The
        // port range is the same in both cases.
        EXPECT_STREQ(text, relay ? "0.0.0.0:0" : "192.0.2.10:0");
        // Both bits of the mask, 0x100 and 0x80, have to be set; comparing with != 0 would pass
        // with one of them.
        EXPECT_EQ(m->flags & 0x180u, 0x180u);
        EXPECT_EQ(m->minPort, 50000);
        EXPECT_EQ(m->maxPort, 65535);
        EXPECT_EQ(m->transport, o->mediaTop);
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Call thru NorvuProxy. Using 0.0.0.0:0 as media transport address"),
                  relay ? 1u : 0u);
        // The addresses go before the stacks because they refer to the transports, as the check on
        // m->transport shows. The stacks then go in the reverse of their build order.
        ZetUriDestruct(&uri);
        ZetVector_ZetTransportAddressDestruct(&media);
        ZetVector_ZetTransportAddressDestruct(&signaling);
        DestroyCsSignalingTransport(&logic_);
        DestroyCsMediaTransport(&logic_);
        ExpectDefaultTransports();
        logic_.appObj = nullptr;
        delete bare_;
        bare_ = nullptr;
        // The log counts above are per pass, so lines from the direct pass must not be carried
        // into the relay pass.
        log_.clear();
    }
}

TEST_F(CallObjects, SecuredSignalingVerifiesTheRouterUnlessTheAccountGoesWithoutCertificate) {
    for (bool without : {false, true}) {
        SCOPED_TRACE(without ? "account without certificate" : "default");
        {
            // The inner braces end the guard before the stack is built, so the lock isn't held
            // across the calls below.
            ZetMutexGuard guard(&logic_.lock);
            snprintf(logic_.accountWithoutCertificate, sizeof logic_.accountWithoutCertificate, "%s",
                     without ? "alice@portal.example" : "");
        }
        Bare(true);
        ASSERT_TRUE(CreateCsSignalingTransport("", &logic_, "", "", "", "", "", ZET_FALSE));
        ZetVector_ZetTransportAddress signaling;
        ZetVector_ZetTransportAddressConstructDefault(&signaling, allocator_);
        ZetUri uri;
        ASSERT_TRUE(LogicCreateSecureSignalingTransportAddresses("ep-155", &logic_, &signaling, &uri));
        EXPECT_STREQ(ZetStringCStr(ZetUriGetParameter(&uri, "transport")), "TLS");
        EXPECT_EQ(ZetVector_ZetTransportAddressSize(&signaling), 2u);
        // Two messages for two signalling addresses, so the choice has to be made for each
        // address. The three log checks exclude one another: a pass shows the enabling lines, or
        // the disabling lines with the warnings.
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Enabling host name verification of certificate"), without ? 0u : 2u);
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Disabling host name verification of certificate"),
                  without ? 2u : 0u);
        EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Router certificate not verified for account alice@portal.example"),
                  without ? 2u : 0u);
        ZetUriDestruct(&uri);
        ZetVector_ZetTransportAddressDestruct(&signaling);
        DestroyCsSignalingTransport(&logic_);
        ExpectDefaultTransports();
        logic_.appObj = nullptr;
        delete bare_;
        bare_ = nullptr;
        log_.clear();
    }
}

// The router as an outside TLS server: the call trusts the bundle, checks the
// name by default and stops checking only for an account set to go without.
TEST_F(CallObjects, SecuredSignalingToARealServerChecksTheName) {
    ZET_TEST_PEER_FIND(openssl, kZetTestOpenssl);
    ZetTestCertificate certificate;
    ASSERT_TRUE(certificate.made);
    // Must come before the first TLS stack; its counterpart at the end of the test runs after the
    // last stack is destroyed.
    ASSERT_TRUE(ZetCsTlsInitialize());
    ZetTestPeerProcess peer;
    // The lambda gets a candidate port and succeeds once the server prints ACCEPT. That line means
    // it is listening, so the client can't connect too early.
    const uint16_t port = ZetTestPeerStartOnFreePort(SOCK_STREAM, [&](uint16_t p) {
        return peer.Start(openssl, {"s_server", "-rev", "-accept", "127.0.0.1:" + std::to_string(p), "-cert",
                                    certificate.dir + "/cert.pem", "-key", certificate.dir + "/key.pem"}) &&
               peer.WaitForLine("ACCEPT");
    });
    ASSERT_NE(port, 0) << peer.Output();
    {
        ZetMutexGuard guard(&logic_.lock);
        // The server's own certificate serves as the trusted bundle. The chain is therefore
        // acceptable in all cases, and the name alone decides whether a connection comes up.
        snprintf(logic_.certificateBundle, sizeof logic_.certificateBundle, "%s/cert.pem", certificate.dir.c_str());
    }
    // The same wrong name is refused with the default account setting and accepted for the account
    // that goes without certificate. That pair shows the setting, not the server, makes the
    // difference.
    const struct {
        const char *account;
        const char *host;
        bool connects;
    } cases[] = {
        {"", "server.test", true},
        {"", "wrong.test", false},
        {"alice@portal.example", "wrong.test", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.account) + " " + c.host);
        {
            ZetMutexGuard guard(&logic_.lock);
            snprintf(logic_.accountWithoutCertificate, sizeof logic_.accountWithoutCertificate, "%s", c.account);
        }
        ZetAppObj *o = Bare(true);
        ASSERT_TRUE(CreateCsSignalingTransport("", &logic_, "", "", "", "", "", ZET_FALSE));
        ZetVector_ZetTransportAddress signaling;
        ZetVector_ZetTransportAddressConstructDefault(&signaling, allocator_);
        ZetUri uri;
        ASSERT_TRUE(LogicCreateSecureSignalingTransportAddresses("ep-155", &logic_, &signaling, &uri));
        ZetTransportRecorder client;
        ZetTransportSocket *socket =
            ZetTransportCreateSocket(o->signalingTop, ZetVector_ZetTransportAddressAt(&signaling, 0));
        ASSERT_NE(socket, nullptr);
        ASSERT_TRUE(ZetTransportSocketStart(socket, client.get()));
        ZetSocketAddress to;
        // The text supplies the address with port 0, then the real port is set as a number, which
        // is possible since ZetSocketAddress keeps it in host form here.
        ZetSocketAddressConstructFromString(&to, "127.0.0.1:0");
        to.port = port;
        ZetTransportAddress remote;
        ASSERT_NE(ZetTransportAddressConstructFromSocketAddress(&remote, o->signalingTop, &to), nullptr);
        // The name the router must prove, as the signalling sets it from the router's address.
        auto *data = static_cast<ZetCsTlsTransportAddressData *>(ZetTransportAddressGetPlugInData(&remote));
        ZetStringAssignCStr(&data->hostName, c.host);
        int32_t status = -1;
        ZetTransportConnection *connection = ZetTransportSocketCreateConnection(socket, &remote, &client, &status);
        // Released as soon as the connection call has returned, even if it failed, so the
        // assertion below can't skip it.
        ZetTransportAddressDestruct(&remote);
        ASSERT_NE(connection, nullptr);
        // Waits for either outcome, so the case expected to be refused finishes on the refusal and
        // doesn't run into the time limit.
        ASSERT_TRUE(ZetTestWaitUntil([&] { return client.has("connected") || client.has("connect failed"); }));
        EXPECT_EQ(client.has("connected"), c.connects) << peer.Output();
        // Teardown goes from the top down: connection, socket, addresses, then the stack that all
        // of them depend on.
        ZetTransportSocketDestroyConnection(socket, connection);
        ZetTransportDestroySocket(o->signalingTop, socket);
        ZetUriDestruct(&uri);
        ZetVector_ZetTransportAddressDestruct(&signaling);
        DestroyCsSignalingTransport(&logic_);
        logic_.appObj = nullptr;
        delete bare_;
        bare_ = nullptr;
    }
    ZetCsTlsUninitialize();
}

// A call's stacks through a real relay proxy, optionally reached through a
// web proxy: signalling opens a relayed stream to the router and media asks
// the relay proxy for its UDP socket.
void ExpectCallThroughProxies(CallObjects *test, NorvuProxyTestServer *proxy, const char *webProxy,
                              const std::string &webPort) {
    const std::string proxyPort = std::to_string(proxy->port());
    // The router: a plain listener on loopback.
    const int router = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0 from the zeroed structure, so the system picks a free one. getsockname
    // reads it back below, and target carries it to the relay proxy as text.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(router, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(router, 1), 0);
    socklen_t length = sizeof a;
    getsockname(router, reinterpret_cast<sockaddr *>(&a), &length);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    AppLogic *logic = &test->logic_;
    ZetAppObj *o = test->Bare(false);
    // The recording operations are still in place but no step is set to fail, so they build the
    // real stack. The web proxy parameters are passed on as given; an empty host leaves that hop
    // out.
    ASSERT_TRUE(CreateCsMediaTransport(proxyPort.c_str(), logic, "127.0.0.1", webProxy, webPort.c_str(), "tunnel",
                                       "s3cret", ZET_FALSE));
    ASSERT_TRUE(CreateCsSignalingTransport(proxyPort.c_str(), logic, "127.0.0.1", webProxy, webPort.c_str(), "tunnel",
                                           "s3cret", ZET_FALSE));
    ZetVector_ZetTransportAddress signaling, media;
    ZetVector_ZetTransportAddressConstructDefault(&signaling, test->allocator_);
    ZetVector_ZetTransportAddressConstructDefault(&media, test->allocator_);
    ZetUri uri;
    ASSERT_TRUE(LogicCreateSignalingTransportAddresses("ep-155", logic, &signaling, &uri));
    ASSERT_TRUE(LogicCreateMediaTransportAddress(logic, &media, 50000, 65535));

    ZetTransportRecorder upper, mediaUpper;
    ZetTransportSocket *s = ZetTransportCreateSocket(o->signalingTop, ZetVector_ZetTransportAddressAt(&signaling, 0));
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(ZetTransportSocketStart(s, upper.get()));
    ZetTransportAddress remote;
    // The address is built for the top transport, so it names the router itself. Reaching it by
    // way of the proxies is left to the layers below.
    ASSERT_NE(ZetTransportAddressConstructFromString(&remote, o->signalingTop, target.data(), target.size()), nullptr);
    int32_t status = -1;
    ZetTransportConnection *c = ZetTransportSocketCreateConnection(s, &remote, &upper, &status);
    ZetTransportAddressDestruct(&remote);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return upper.has("connected") || upper.has("connect failed"); }));
    // accept() has no time limit, so it is reached only after the client has reported its
    // connection. A failed connection ends the helper here and doesn't hang it.
    ASSERT_TRUE(upper.has("connected"));
    const int peer = accept(router, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(ZetTransportConnectionSend(c, "hello", 5));
    // Limits each recv to 60 seconds, so lost data shows up as a failed comparison and not as a
    // test that never ends.
    const timeval bound{60, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string received;
    char buffer[16];
    // TCP doesn't preserve message borders, so the five bytes may arrive in pieces and are
    // collected. A closed connection, an error or a timeout gives n <= 0 and leaves received
    // short.
    while (received.size() < 5) {
        const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, "hello");
    EXPECT_EQ(proxy->messagesOfType(2001).size(), 1u); // the stream was opened through the relay proxy

    ZetTransportSocket *m = ZetTransportCreateSocket(o->mediaTop, ZetVector_ZetTransportAddressAt(&media, 0));
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(ZetTransportSocketStart(m, mediaUpper.get()));
    // The request for the UDP socket travels to the proxy after the start call has returned, hence
    // a wait and not a direct count.
    EXPECT_TRUE(proxy->waitForCount(2004, 1)); // the proxy-side UDP socket

    ZetTransportDestroySocket(o->mediaTop, m);
    ZetTransportSocketDestroyConnection(s, c);
    ZetTransportDestroySocket(o->signalingTop, s);
    close(peer);
    close(router);
    ZetUriDestruct(&uri);
    ZetVector_ZetTransportAddressDestruct(&media);
    ZetVector_ZetTransportAddressDestruct(&signaling);
    DestroyCsSignalingTransport(logic);
    DestroyCsMediaTransport(logic);
    CallObjects::ExpectDefaultTransports();
}

TEST_F(CallObjects, StacksCarryACallThroughARelayProxy) {
    NorvuProxyTestServer proxy;
    // The empty web proxy host and port make the stacks connect straight to the relay proxy.
    ExpectCallThroughProxies(this, &proxy, "", "");
}

// tinyproxy as the web proxy in front of the relay proxy, with basic auth.
TEST_F(CallObjects, StacksCarryACallThroughAWebProxyAndARelayProxy) {
    ZET_TEST_PEER_FIND(tinyproxy, kZetTestTinyproxy);
    NorvuProxyTestServer proxy;
    ZetTestPeerProcess web;
    std::string dir;
    // May run again with another port, so each attempt first stops the previous process and
    // removes its folder, then writes a new configuration with the new port.
    const uint16_t port = ZetTestPeerStartOnFreePort(SOCK_STREAM, [&](uint16_t p) {
        web.Stop();
        if (!dir.empty())
            std::system(("rm -rf " + dir).c_str());
        char pattern[] = "/tmp/zet_call_web_XXXXXX";
        dir = mkdtemp(pattern);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the process starts. BasicAuth must match the credentials the helper
        // passes, and ConnectPort admits tunnels to the relay proxy's port.
        std::ofstream(dir + "/tinyproxy.conf") << "Port " << p << "\nListen 127.0.0.1\nTimeout 30\n"
                                               << "MaxClients 4\nAllow 127.0.0.1\nBasicAuth tunnel s3cret\n"
                                               << "ConnectPort " << proxy.port() << "\nLogLevel Info\n";
        return web.Start(tinyproxy, {"-d", "-c", dir + "/tinyproxy.conf"}) &&
               web.WaitForLine("Accepting connections");
    });
    ASSERT_NE(port, 0) << web.Output();
    // A fatal assertion inside the helper returns from the helper alone, so the process is still
    // stopped and its folder removed below.
    ExpectCallThroughProxies(this, &proxy, "127.0.0.1", std::to_string(port));
    // Exactly one line: the message speaks of signalling, and the media stack that uses the same
    // web proxy must not add another.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO,
                         "Connecting through web proxy at 127.0.0.1 for conference control signaling"),
              1u);
    web.Stop();
    std::system(("rm -rf " + dir).c_str());
}

// ---- the relay proxy of a call ----

TEST_F(CallObjects, RelayProxyOfACallFollowsThePortalVersion) {
    // A guest's sign-in names the manager connection's relay proxy.
    logic_.signIn.current.guestLogin = 1;
    logic_.signIn.current.proxyListKind = APP_EMCP_PROXY_RELAY;
    // One entry in the list, so just index 0 of the address and port arrays is filled.
    logic_.signIn.current.proxyListCount = 1;
    snprintf(logic_.signIn.current.norvuProxyAddress[0], sizeof logic_.signIn.current.norvuProxyAddress[0], "%s",
             "relay.example.com");
    snprintf(logic_.signIn.current.norvuProxyPort[0], sizeof logic_.signIn.current.norvuProxyPort[0], "%s", "8443");
    // 128 characters plus the terminator need 129 bytes, one more than the 128-byte address buffer
    // allows with its limit of 127 characters.
    const std::string longHost(128, 'h');
    // With version 2.1.4 or no version, the relay proxy from the sign-in is used together with its
    // port. With 3.0.2 the router's own host takes that role, on port 443 and not on the 5061 of
    // the router's address. A host that doesn't fit gives two empty texts.
    const struct {
        const char *version;
        std::string router;
        const char *address;
        const char *port;
    } cases[] = {
        {"2.1.4", "scip:router.example.com:5061;transport=TLS", "relay.example.com", "8443"},
        {"", "scip:router.example.com:5061;transport=TLS", "relay.example.com", "8443"},
        {"3.0.2", "scip:router.example.com:5061;transport=TLS", "router.example.com", "443"},
        {"3.0.2", "scip:" + longHost + ";transport=TLS", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.router);
        SetPortalVersion(c.version);
        snprintf(logic_.routerAddress, sizeof logic_.routerAddress, "%s", c.router.c_str());
        // Filled with "x" beforehand, so the empty result of the last row shows that the function
        // really wrote it.
        char address[128] = "x", port[8] = "x";
        GetCurrentNorvuRouterProxyAddress(&logic_, address, port);
        EXPECT_STREQ(address, c.address);
        EXPECT_STREQ(port, c.port);
    }
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Router hostname " + longHost + " too long"), 1u);
}

// ---- application objects and the call ----

TEST_F(CallObjects, ApplicationObjectsAreBuiltReplacedAndDestroyed) {
    ASSERT_TRUE(CreateZetAppObj(&logic_));
    ZetAppObj *first = logic_.appObj;
    ASSERT_NE(first, nullptr);
    // The logic keeps a pointer into the current objects, so it must move with a replacement and
    // become null with the destruction. Both are checked further down.
    EXPECT_EQ(logic_.audioDebugDialog, &first->audioDebugDialog);
    EXPECT_EQ(first->participantIndex[0], -1);
    EXPECT_EQ(first->participantIndex[1], -1);
    // The limit when the test leaves participantLimit as constructed. Below, a participantLimit of
    // 4 gives 5, one more than the setting.
    EXPECT_EQ(first->rendererParticipantLimit, 9u);
    // No camera: the page is asked to choose devices.
    const auto events = OutEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, (uint32_t)NORVU_CLIENT_OUT_EVENT_DEVICE_SELECT);
    EXPECT_EQ(events.back().parameter, std::vector<uint8_t>(8, 0));

    logic_.participantLimit = 4;
    // Replaces objects that are still there without an explicit destroy. From here on first must
    // not be used, and it isn't compared with the new pointer, because the new objects could land
    // at the same address.
    ASSERT_TRUE(CreateZetAppObj(&logic_));
    ASSERT_NE(logic_.appObj, nullptr);
    EXPECT_EQ(logic_.audioDebugDialog, &logic_.appObj->audioDebugDialog);
    EXPECT_EQ(logic_.appObj->rendererParticipantLimit, 5u);
    DestroyZetAppObj(&logic_);
    EXPECT_EQ(logic_.appObj, nullptr);
    EXPECT_EQ(logic_.appObjExists.load(), 0);
    EXPECT_EQ(logic_.audioDebugDialog, nullptr);
    ExpectDefaultTransports();
}

TEST_F(CallObjects, DirectCallRegistersItsStacksAndTeardownPutsTheDefaultsBack) {
    gInterfaces = {{"127.0.0.1:0", true, false}}; // a usable address that loops back
    ASSERT_TRUE(CreateZetAppObj(&logic_));
    ZetAppObj *o = logic_.appObj;
    // Has to be in place before the participant is created, since the expected router is built
    // from this text at that point.
    snprintf(logic_.routerIdentity, sizeof logic_.routerIdentity, "%s", "scip:router-7@192.0.2.1;transport=TCP");
    ASSERT_TRUE(CreateZetAppParticipant("Tester", "", "", &logic_, "user", ZET_FALSE));
    ASSERT_NE(o->localParticipant, nullptr);
    // Only the manager's router may call in.
    ZetUri router;
    ASSERT_NE(ZetUriConstructCStr(&router, logic_.routerIdentity, allocator_), nullptr);
    ASSERT_NE(o->appParticipant->expectedRouter, nullptr);
    EXPECT_TRUE(ZetUriEqual(o->appParticipant->expectedRouter, &router));
    ZetUriDestruct(&router);
    ZetTransportManager *manager = ZetTransportManagerGetGlobal();
    // During the call the global names TCP and UDP lead to the call's own stacks and not to the
    // framework's defaults.
    EXPECT_EQ(ZetTransportManagerGetTransport(manager, "TCP"), o->signalingTop);
    EXPECT_EQ(ZetTransportManagerGetTransport(manager, "UDP"), o->mediaTop);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Joining using ID ep-155 with userID of user and display name Tester"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "viaNorvuProxy = ZET_FALSE   viaWebProxy = ZET_FALSE"), 1u);
    // The endpoint names itself by its own URI.
    ZetString uri;
    ZetStringConstructDefault(&uri, allocator_);
    // The endpoint's identifier is compared with the URI as text, so the two must be written the
    // same way and not just mean the same.
    ASSERT_TRUE(ZetUriAppendToString(o->localParticipant->localUri, &uri));
    EXPECT_STREQ(ZetStringCStr(&o->localParticipant->endpointId), ZetStringCStr(&uri));
    ZetStringDestruct(&uri);

    // Takes down the participant and the stacks but leaves the application objects, so o stays
    // valid for the checks below and for a second call.
    DestroyZetAppParticipant(&logic_);
    EXPECT_EQ(o->localParticipant, nullptr);
    EXPECT_EQ(o->appParticipant, nullptr);
    ExpectDefaultTransports();
    // A call torn down with the objects leaves the defaults too.
    ASSERT_TRUE(CreateZetAppParticipant("Tester", "", "", &logic_, "user", ZET_FALSE));
    // Destroys the objects with the call still up, so DestroyZetAppObj has to remove the
    // participant and its stacks itself.
    DestroyZetAppObj(&logic_);
    ExpectDefaultTransports();
}

// The renderer's scaling preference follows "Video Preferences" on a desktop;
// a room system without "Enable High Receive Frame Rate" prefers spatial.
TEST_F(CallObjects, ScalingPreferenceFollowsTheVideoPreferences) {
    CallSettings settings(&logic_, allocator_);
    ASSERT_TRUE(settings.built());
    AppConfiguration &store = settings.store;
    gInterfaces = {{"127.0.0.1:0", true, false}};
    // On a desktop, 1, 12 and 20 give the temporal preference, 2 and 3 the spatial one. The last
    // row repeats value 1 on a room system, where the result turns to spatial, so the two rows
    // with value 1 isolate the effect of roomSystem.
    const struct {
        bool roomSystem;
        uint32_t preference;
        bool temporal;
    } cases[] = {{false, 1, true}, {false, 3, false}, {false, 12, true}, {false, 20, true}, {false, 2, false},
                 {true, 1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.preference) + (c.roomSystem ? " room system" : ""));
        logic_.roomSystem = c.roomSystem;
        // Stored before the objects and the participant are created. Each row builds both anew, so
        // no row sees the preference of the one before.
        ASSERT_TRUE(AppConfigurationSetVideoPreferences(&store, c.preference));
        ASSERT_TRUE(CreateZetAppObj(&logic_));
        ASSERT_TRUE(CreateZetAppParticipant("Tester", "", "", &logic_, "user", ZET_FALSE));
        EXPECT_EQ(logic_.appObj->renderer.resources.temporalPreferred != 0, c.temporal);
        DestroyZetAppObj(&logic_);
    }
}

TEST_F(CallObjects, WithoutApplicationObjectsThereIsNoCallAndNoMedia) {
    EXPECT_FALSE(CreateZetAppParticipant("Tester", "", "", &logic_, "user", ZET_FALSE));
    StartMedia(&logic_);
    StopMedia(&logic_);
    // The entry line without the exit line shows that media start noticed the missing objects and
    // returned early; media stop must do the same.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "StartMedia Entry"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "StartMedia Exit"), 0u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "StopMedia Exit"), 0u);
    ExpectDefaultTransports();
}

TEST_F(CallObjects, MediaStartAndStopInOrder) {
    for (bool roomSystem : {false, true}) {
        SCOPED_TRACE(roomSystem ? "room system" : "desktop");
        logic_.roomSystem = roomSystem;
        ASSERT_TRUE(CreateZetAppObj(&logic_));
        {
            // Creating the objects already sends a device selection event, so the list is emptied
            // to leave only what media start and stop send.
            std::lock_guard<std::mutex> guard(lock_);
            out_.clear();
        }
        log_.clear();
        StartMedia(&logic_);
        StopMedia(&logic_);
        std::vector<std::string> lines;
        // Restricted to information lines from the call objects' own source, so other modules may
        // log in between without upsetting the exact order checked next.
        for (const auto &e : log_.entries())
            if (e.level == ZET_LOG_LEVEL_INFO && e.file.find("AppCallObjects") != std::string::npos)
                lines.push_back(e.message);
        // No device exists in this test, yet the stop sequence still passes through all its
        // stations: the capturers first, the speaker after them.
        EXPECT_EQ(lines, (std::vector<std::string>{"StartMedia Entry", "StartMedia Exit", "StopMedia Entry",
                                                   "Stopping camera", "Stopping microphone", "Stopping share",
                                                   "Capturers stopped", "Speaker stopped", "StopMedia Exit"}));
        std::vector<uint32_t> events;
        for (const OutEvent &e : OutEvents()) {
            events.push_back(e.event);
            EXPECT_EQ(e.parameter, std::vector<uint8_t>(8, 0));
        }
        // Both kinds of system ask the page for devices once. A room system also gets the muted
        // event, and it must come second because the lists are compared in order.
        std::vector<uint32_t> expected = {NORVU_CLIENT_OUT_EVENT_DEVICE_SELECT};
        if (roomSystem)
            expected.push_back(NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN);
        EXPECT_EQ(events, expected);
        EXPECT_EQ(logic_.appObj->appShareSourceBuilt, 0);
    }
}

// A call's end stops the microphone and takes its source away, not only the camera.
TEST_F(CallObjects, StopMediaStopsTheMicrophone) {
    // Switched on before the capturer module is initialised and switched off as the last step, so
    // the fake's setting doesn't leak into later tests.
    ZetAudioFakeSetManualPacing(ZET_TRUE);
    ASSERT_TRUE(ZetAudioCapturerInitialize());
    ZetAudioCapturer mic;
    ASSERT_NE(ZetAudioCapturerConstruct(&mic, "Mic", "mic-1", "Maker", nullptr, ZET_FALSE, ZET_FALSE, allocator_),
              nullptr);
    gInterfaces = {{"127.0.0.1:0", true, false}};
    ASSERT_TRUE(CreateZetAppObj(&logic_));
    ASSERT_TRUE(CreateZetAppParticipant("Tester", "", "", &logic_, "user", ZET_FALSE)); // the source's call
    ZetAppCapturer *capturer = &logic_.appObj->capturer;
    EXPECT_TRUE(ZetAppCapturerSetMicrophone(capturer, &mic, ZET_FALSE));
    EXPECT_TRUE(ZetAppCapturerStartAudio(capturer));
    // The check asks merely that the state has left idle, because the device may still be
    // starting. The states are read with acquire loads, as capture work can change them outside
    // this thread.
    EXPECT_NE(__atomic_load_n(&capturer->microphoneCaptureState, __ATOMIC_ACQUIRE), (uint32_t)ZET_APP_CAPTURER_IDLE);
    StopMedia(&logic_);
    EXPECT_EQ(__atomic_load_n(&capturer->microphoneCaptureState, __ATOMIC_ACQUIRE), (uint32_t)ZET_APP_CAPTURER_IDLE);
    EXPECT_EQ(__atomic_load_n(&capturer->microphoneShareState, __ATOMIC_ACQUIRE), (uint32_t)ZET_APP_CAPTURER_IDLE);
    DestroyZetAppObj(&logic_); // the capturer lets go of the microphone before it goes
    // The microphone is a local owned by the test, so it is destructed here, after the objects
    // that used it and before the audio module is uninitialised.
    ZetAudioCapturerDestruct(&mic);
    ZetAudioCapturerUninitialize();
    ZetAudioFakeSetManualPacing(ZET_FALSE);
}

TEST_F(CallObjects, RebuildsWhileRequestsReadTheObjects) {
    ASSERT_TRUE(CreateZetAppObj(&logic_));
    // stop ends the readers, started counts those that completed a round, and seen collects what
    // they read. All three are atomic because several threads touch them.
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<uint64_t> seen{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&, i] {
            bool counted = false;
            while (!stop) {
                // Even readers go the way of a page's request through AppLogicOnRequest, odd ones
                // hold the objects directly through AppLogicAppObjReader. Both have to keep
                // working while the objects are replaced.
                if (i % 2 == 0) {
                    NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_SHOW_AUDIO_DEBUG_WINDOW, 0, 0, 0};
                    AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
                } else {
                    // Lives for one round only. Letting go at the end of the scope gives the
                    // rebuilding thread its chance to replace the objects.
                    AppLogicAppObjReader reader(&logic_);
                    // Null is a normal answer here, as a reader may look when no objects exist, at
                    // the latest after the final destroy below.
                    if (reader.get() != nullptr)
                        seen += reader.get()->rendererParticipantLimit + reader.get()->renderer.maxParticipants;
                }
                // Counts a thread once, after its first full round. When started reaches 4, all
                // readers are known to be running, so the rebuilds that follow really overlap with
                // them.
                if (!counted) {
                    counted = true;
                    ++started;
                }
            }
        });
    ASSERT_TRUE(ZetTestWaitUntil([&] { return started == 4; }));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(CreateZetAppObj(&logic_));
    DestroyZetAppObj(&logic_);
    // Set after the objects are destroyed, so the readers can also meet a logic that has none.
    stop = true;
    for (std::thread &t : readers)
        t.join();
    // Also shows that a late request to show the debug window didn't bring the dialog pointer
    // back.
    EXPECT_EQ(logic_.appObj, nullptr);
    EXPECT_EQ(logic_.audioDebugDialog, nullptr);
}

// The engine is once per process: a call's media over the synthetic devices
// runs in a child, which reports a failed check by its exit code.
#define MEDIA_CHECK(condition)                                                                                 \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                      \
            _exit(1);                                                                                          \
        }                                                                                                      \
    } while (0)

std::mutex gMediaEventsLock;
std::vector<uint32_t> gMediaEvents;

// Keeps the event's number alone, as the media tests compare which events came and in what order.
// The lock is needed because the engine may send from its own threads.
void RecordMediaEvent(uint32_t event, const void *, uint32_t, void *) {
    std::lock_guard<std::mutex> guard(gMediaEventsLock);
    gMediaEvents.push_back(event);
}

// MediaChild and MutesChild run inside EXPECT_EXIT, in a child process with its own engine, so
// ordinary test assertions there wouldn't reach the parent. They use MEDIA_CHECK, and success is
// the exit code 0 that StopEngine gives.
class CallMediaEngine : public NorvuEngineFolderTest {
  protected:
    CallMediaEngine() : NorvuEngineFolderTest("norvu-callmedia-", "fatal error warning info debug@App") {}
    void MediaChild();
    void MutesChild();
    // The engine of a child on the synthetic devices and loopback.
    AppLogic *StartEngine(const char *participantId) {
        UseSyntheticDevices();
        // Keeps a value inherited from the environment out of the child's engine.
        unsetenv("NORVU_FAKE_CAMERA_FILES");
        MEDIA_CHECK(NorvuClientStart(RecordMediaEvent, nullptr, &logParams_, 0, nullptr, nullptr, nullptr, false));
        AppLogic *logic = NorvuClientGetAppLogic();
        // The table is filled before the enumerator that reads it is installed. The stack
        // operations aren't replaced here, so the children's calls use the framework's own.
        gInterfaces = {{"127.0.0.1:0", true, false}};
        AppCallSetInterfaceEnumerator(FakeInterfaces);
        snprintf(logic->participantId, sizeof logic->participantId, "%s", participantId);
        return logic;
    }
    // Leaves with _exit so that the child doesn't run the exit handlers and static destructors it
    // inherited from the test program. The interface hook is removed before the engine stops.
    [[noreturn]] void StopEngine() {
        AppCallSetInterfaceEnumerator(nullptr);
        MEDIA_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
        _exit(0);
    }
};

// In the child: a call over the synthetic devices, each case a fresh set of objects.
void CallMediaEngine::MediaChild() {
    AppLogic *logic = StartEngine("ep-155");
    // The camera may run only if video is neither muted nor private; each of the two flags is
    // tried alone, so each must be enough to hold it back.
    const struct {
        uint8_t videoMuted, videoPrivate;
        bool cameraRuns;
    } cases[] = {{0, 0, true}, {1, 0, false}, {0, 1, false}};
    for (const auto &c : cases) {
        MEDIA_CHECK(CreateZetAppObj(logic));
        ZetAppObj *o = logic->appObj;
        MEDIA_CHECK(logic->cameraSelected == 1);
        MEDIA_CHECK(CreateZetAppParticipant("Tester", "", "", logic, "user", ZET_FALSE));
        // Set directly, as no router takes part in this test and nothing else would move the call
        // to the joined state.
        logic->state = APP_STATE_JOINED;
        logic->videoMuted = c.videoMuted;
        logic->videoPrivate = c.videoPrivate;
        {
            // Drops the events from creating the objects and the participant, so the count of
            // device requests below belongs to StartMedia alone.
            std::lock_guard<std::mutex> guard(gMediaEventsLock);
            gMediaEvents.clear();
        }
        ZetLogCapture log("all");
        StartMedia(logic);
        MEDIA_CHECK(logic->microphoneSelected == 1 && logic->speakerSelected == 1);
        {
            std::lock_guard<std::mutex> guard(gMediaEventsLock);
            MEDIA_CHECK(std::count(gMediaEvents.begin(), gMediaEvents.end(),
                                   (uint32_t)NORVU_CLIENT_OUT_EVENT_DEVICE_SELECT) == 0);
        }
        const uint32_t video = __atomic_load_n(&o->capturer.videoState, __ATOMIC_ACQUIRE);
        // Compares two truth values, so the check fails both when the camera should run and
        // doesn't and when it runs against the mute.
        MEDIA_CHECK((video != (uint32_t)ZET_APP_CAPTURER_IDLE) == c.cameraRuns);
        MEDIA_CHECK(ZetAppRendererGetSpeaker(&o->renderer) != nullptr);
        MEDIA_CHECK(log.count(ZET_LOG_LEVEL_ERROR, "No audio playback object in framework!") == 0);
        // The call's speaker took the stored volume (its selection may have applied it already).
        const auto entries = log.entries();
        MEDIA_CHECK(std::count_if(entries.begin(), entries.end(), [](const ZetLogCapture::Entry &e) {
                        return e.message.find("to apply to audio device") != std::string::npos;
                    }) >= 1);
        StopMedia(logic);
        MEDIA_CHECK(__atomic_load_n(&o->capturer.videoState, __ATOMIC_ACQUIRE) ==
                    (uint32_t)ZET_APP_CAPTURER_IDLE);
        // The renderer must have given up its speaker, not merely silenced it.
        MEDIA_CHECK(ZetAppRendererGetSpeaker(&o->renderer) == nullptr);
        logic->state = APP_STATE_IDLE;
        DestroyZetAppObj(logic);
    }
    StopEngine();
}

// In the child: mutes and privacy that came before the call was up, applied
// once it is, on a call whose camera and microphone run.
void CallMediaEngine::MutesChild() {
    AppLogic *logic = StartEngine("ep-mutes");
    // The expected lists are in sending order: the server's audio mute, then the user's, then
    // video. With no mute at all, enforcing them must stay silent.
    const struct {
        uint8_t byServer, byUser, privacy;
        std::vector<uint32_t> events;
    } cases[] = {
        {0, 0, 0, {}},
        {1, 0, 0, {NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN}},
        {0, 1, 0, {NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_IN}},
        {0, 0, 1, {NORVU_CLIENT_OUT_EVENT_MUTED_VIDEO}},
        {1, 1, 1,
         {NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN, NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_IN,
          NORVU_CLIENT_OUT_EVENT_MUTED_VIDEO}},
    };
    for (const auto &c : cases) {
        MEDIA_CHECK(CreateZetAppObj(logic));
        ZetAppObj *o = logic->appObj;
        MEDIA_CHECK(CreateZetAppParticipant("Tester", "", "", logic, "user", ZET_FALSE));
        logic->state = APP_STATE_JOINING;
        // Cleared before media starts so that camera and microphone really run, which the next two
        // checks confirm. The mutes must then stop running devices and not just keep idle ones
        // from starting.
        logic->microphoneMuted = logic->microphoneServerMuted = logic->videoMuted = logic->videoPrivate = 0;
        StartMedia(logic);
        MEDIA_CHECK(__atomic_load_n(&o->capturer.microphoneShareState, __ATOMIC_ACQUIRE) ==
                    (uint32_t)ZET_APP_CAPTURER_RUNNING);
        MEDIA_CHECK(__atomic_load_n(&o->capturer.videoState, __ATOMIC_ACQUIRE) == (uint32_t)ZET_APP_CAPTURER_RUNNING);
        // As the server's and the page's mutes that came while joining leave them.
        logic->microphoneServerMuted = c.byServer;
        logic->microphoneMuted = c.byUser;
        logic->videoMuted = c.privacy;
        {
            // Events from starting the media would blur the comparison, so just those sent by the
            // enforcement are kept.
            std::lock_guard<std::mutex> guard(gMediaEventsLock);
            gMediaEvents.clear();
        }
        AppCallFlowEnforceMutesAtJoin(logic);
        {
            std::lock_guard<std::mutex> guard(gMediaEventsLock);
            std::vector<uint32_t> muted;
            // Selects by number range, which works because the muted events, video included, lie
            // between these two constants. Other events are left out of the comparison.
            for (uint32_t event : gMediaEvents)
                if (event >= NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_IN && event <= NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN)
                    muted.push_back(event);
            MEDIA_CHECK(muted == c.events);
        }
        // Either audio mute is enough to stop the microphone's share, whereas the camera follows
        // the video flag alone.
        const bool audioMuted = c.byServer != 0 || c.byUser != 0;
        MEDIA_CHECK((__atomic_load_n(&o->capturer.microphoneShareState, __ATOMIC_ACQUIRE) ==
                     (uint32_t)ZET_APP_CAPTURER_RUNNING) == !audioMuted);
        MEDIA_CHECK((__atomic_load_n(&o->capturer.videoState, __ATOMIC_ACQUIRE) ==
                     (uint32_t)ZET_APP_CAPTURER_RUNNING) == (c.privacy == 0));
        StopMedia(logic);
        logic->state = APP_STATE_IDLE;
        // The logic outlives the loop's objects, so its mute flags are cleared here, or they would
        // reach the next row's objects and participant.
        logic->microphoneMuted = logic->microphoneServerMuted = logic->videoMuted = 0;
        DestroyZetAppObj(logic);
    }
    StopEngine();
}

TEST_F(CallMediaEngine, MutesFromBeforeTheCallHoldOnceItIsUp) {
    // Passes only if the child exits with code 0. The empty pattern matches any error output, so
    // the child's log lines don't matter.
    EXPECT_EXIT(MutesChild(), ::testing::ExitedWithCode(0), "");
}

// With camera, microphone and speaker present, media start asks the page for
// nothing, starts the camera unless video is muted or private and gives the
// call's speaker its volume; media stop lets camera and speaker go.
TEST_F(CallMediaEngine, StartMediaStartsTheCallsDevicesAndStopMediaLetsThemGo) {
    EXPECT_EXIT(MediaChild(), ::testing::ExitedWithCode(0), "");
}

} // namespace
