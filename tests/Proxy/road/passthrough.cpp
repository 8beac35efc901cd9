// Proxy/road/passthrough.cpp - pass-through handlers, the road runner and the
// fake display of the road's tests.
#include "Proxy/road/passthrough.h"

#include "Proxy/access/auth.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/screens/displayadjust.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/byteswap.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/outbuffer.h"
#include "support/rawio.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <type_traits>
#include <unistd.h>

// GCC 12 warns falsely about "literal" + std::to_string(n).
static std::string numbered(const char *format, int number)
{
    char text[64];
    snprintf(text, sizeof text, format, number);
    return text;
}

// A display that answers at all answers within this, however loaded the
// machine is.
constexpr int connectMs = 60000;

// ---- Pass-through handlers ----

// The request layouts the test bed knows for clients of the other byte
// order: the core requests its end-to-end tests send. The real handlers
// carry their own layouts; here an unknown major is refused rather than
// forwarded unconverted.
static const char *passRequestLayout(uint8_t major)
{
    switch (major) {
    case 1: return "bbsiissssssiiI"; // CreateWindow
    case 2: return "bbsiiI";         // ChangeWindowAttributes
    case 3:
    case 4:
    case 8:
    case 10:
    case 14:
    case 15:
    case 23: return "bbsi";        // one id
    case 16: return "bbsss";       // InternAtom: the name stays bytes
    case 17: return "bbsi";        // GetAtomName
    case 18: return "bbsiiibbbbi"; // ChangeProperty, format 8 data
    case 19: return "bbsii";       // DeleteProperty
    case 20: return "bbsiiiii";    // GetProperty
    case 43:
    case 127: return "bbs";  // GetInputFocus, NoOperation
    case 98: return "bbsss"; // QueryExtension
    default: return NULL;
    }
}

static int passRequest(uint8_t *request, uint32_t length)
{
    ProxyClient *client = currentClient;
    client->requestCount++;
    if (length < 4) {
        xprotoSendError(16, length, request, length, NULL);
        return 0;
    }
    if (client->parser.swapped) {
        const char *layout = passRequestLayout(request[0]);
        if (!layout || (request[0] == 18 && request[16] != 8)) {
            xprotoSendError(1, request[0], request, length, "not in the test bed's layouts");
            return 0;
        }
        swapByLayout(layout, request, request + length);
    }
    if (!client->linkCount)
        return 0;
    if (!xproxyForwardRequest(request, length, client->links[0]))
        xprotoSendError(11, 0, request, length, NULL);
    return 0;
}

static int passReply(uint8_t *reply, uint32_t length)
{
    putLe16(reply + 2, currentClient->currentSequence);
    uint32_t major = currentLink->currentOpcode & 0xFF;
    seqSendReply(reply, length, major < 128 ? xcoreReplyLayout(reply, major) : "bbsi");
    return 0;
}

static int passEvent(uint8_t *event)
{
    if ((event[0] & 0x7F) != 11) { // KeymapNotify has no sequence number
        xproxyMapSequence(currentLink, le16(event + 2));
        putLe16(event + 2, currentClient->currentSequence);
    }
    const char *layout = proxyState->eventLayouts[event[0] & 0x7F];
    seqSendEvent(event, layout && *layout ? layout : "bbs", heldPassCrossing);
    return 0;
}

static int passError(uint8_t *error)
{
    xproxyMapSequence(currentLink, le16(error + 2));
    putLe16(error + 2, currentClient->currentSequence);
    error[10] = xproxyErrorMajor(error[10]);
    xprotoLogXError(error, "%s", xprotoErrorName(error[1]));
    seqSendError(error, "bbsis");
    return 0;
}

static void passSetupReply(const uint8_t *answer, uint32_t size)
{
    if (xcoreNoteSetupAnswer(answer, size))
        scrCopyForClient(answer, size, "H-23", currentClient);
}

// Framing switches only when the display answered a well-formed enable: a
// malformed one gets its error and leaves every later request framed as
// before, and until the answer nothing longer than a core request is taken.
static int passBigReqEnable(uint8_t *request, uint32_t length)
{
    uint32_t before = currentClient->linkCount ? currentClient->links[0]->requestsSent : 0;
    passRequest(request, length);
    if (length == 4 && currentClient->linkCount && currentClient->links[0]->requestsSent != before)
        xproxyQueuePending(currentClient->links[0], request[0], currentClient, NULL);
    return 0;
}

static int passBigReqEnableReply(uint8_t *reply, uint32_t length)
{
    if (xproxyTakePending(currentLink, currentLink->currentOpcode & 0xFF)) {
        uint64_t limit = 4 * (uint64_t)le32(reply + 8);
        if (limit < proxyState->maxBigRequestBytes)
            proxyState->maxBigRequestBytes = (uint32_t)limit;
        currentClient->bigRequests = 1;
    }
    return passReply(reply, length);
}

// QueryExtension leaves the name for its reply, which learns the major
// opcode of BIG-REQUESTS so that its enable request can mark the client.
static int passQueryExtension(uint8_t *request, uint32_t length)
{
    uint32_t before = currentClient->linkCount ? currentClient->links[0]->requestsSent : 0;
    passRequest(request, length);
    if (length < 8 || !currentClient->linkCount || currentClient->links[0]->requestsSent == before)
        return 0;
    uint32_t nameLength = le16(request + 4);
    if (8 + nameLength > length)
        return 0;
    char *name = strndup((const char *)request + 8, nameLength);
    if (name)
        xproxyQueuePending(currentClient->links[0], 98, name, free);
    return 0;
}

static int passQueryExtensionReply(uint8_t *reply, uint32_t length)
{
    char *name = (char *)xproxyTakePending(currentLink, 98);
    if (name && strcmp(name, "BIG-REQUESTS") == 0 && reply[8]) {
        proxyState->requestHandlers[reply[9]] = passBigReqEnable;
        proxyState->replyHandlers[reply[9]] = passBigReqEnableReply;
    }
    free(name);
    return passReply(reply, length);
}

// What xcoreInit stored, for passUseCoreHandlers and passUseCoreEvents.
static RequestHandler *coreRequestHandlers[xcoreRequestSlots];
static ReplyHandler *coreReplyHandlers[xcoreRequestSlots];
static EventHandler *coreEventHandlers[xcoreEventSlots];

void passUseCoreHandlers(uint8_t first, uint8_t last)
{
    for (uint32_t major = first; major <= last; major++)
        for (uint32_t k = 0; k < 256; k++) {
            proxyState->requestHandlers[major + 256 * k] = coreRequestHandlers[major + 256 * k];
            proxyState->replyHandlers[major + 256 * k] = coreReplyHandlers[major + 256 * k];
        }
}

void passUseCoreEvents()
{
    for (uint32_t code = 2; code <= 34; code++)
        proxyState->eventHandlers[code] = coreEventHandlers[code];
}

void passUseModelHandlers()
{
    passUseCoreHandlers(1, 127);
    passUseCoreEvents();
}

void passInstallHandlers()
{
    if (!logWarningChannel) { // the road logs; the log needs its channels
        static char program[] = "road-test";
        static char *argv[] = {program, NULL};
        logInit(1, argv, "0", "0");
    }
    signal(SIGPIPE, SIG_IGN); // as the proxy's process set-up does

    xcoreInit();
    memcpy(coreRequestHandlers, proxyState->requestHandlers, sizeof coreRequestHandlers);
    memcpy(coreReplyHandlers, proxyState->replyHandlers, sizeof coreReplyHandlers);
    memcpy(coreEventHandlers, proxyState->eventHandlers, sizeof coreEventHandlers);
    for (uint32_t slot = 0; slot < xcoreRequestSlots; slot++) {
        proxyState->requestHandlers[slot] = passRequest;
        if ((slot & 0xFF) != pendingMarker)
            proxyState->replyHandlers[slot] = passReply;
    }
    xcoreSetCoreHandlers(98, passQueryExtension, passQueryExtensionReply);
    for (uint32_t code = 0; code < xcoreEventSlots; code++) {
        proxyState->eventHandlers[code] = passEvent;
        proxyState->errorHandlers[code] = passError;
    }
    proxyState->setupReplyHandler = passSetupReply;
}

// ---- Real displays ----

static int passIoError(Display *)
{
    return 0;
}

// Instead of ending the process: the broken display is no longer read.
static void passIoErrorExit(Display *, void *realDisplay)
{
    RealDisplay *real = (RealDisplay *)realDisplay;
    loopCancel(real->readWatcher);
    real->readWatcher = NULL;
}

// The MetaScreen specifications passOpenRealDisplay made for "anyScreen",
// which the root windows' creation applies as the program's start-up does.
static bool ownScreenSpecs = false;

static void passForgetScreenSpecs()
{
    if (ownScreenSpecs)
        confFreeMetaScreenSpecs(&proxyConfig.metaScreens);
    ownScreenSpecs = false;
}

// The model's records go as at a reset: the input masks the destroyed
// windows left behind hold timers of the loop, which the bed frees next.
static void passFreeModel()
{
    currentClient = NULL;
    resFreeAll();
    while (pendingMaskRecords)
        winFreePendingMask(pendingMaskRecords);
}

static void passForgetScreens()
{
    mainReleaseDisplays();
    passFreeModel();
    for (MetaScreen *screen = proxyState->metaScreens; screen;) {
        MetaScreen *next = screen->next;
        for (Head *head = screen->heads; head;) {
            Head *nextHead = head->next;
            free(head->glLibraries);
            free(head);
            head = nextHead;
        }
        visFreeList(screen->visuals, screen->visualCount);
        free(screen->visualSpecs);
        free(screen->name);
        free(screen);
        screen = next;
    }
    proxyState->metaScreens = NULL;
    proxyState->metaScreenCount = 0;
    proxyState->pointerHead = NULL;
    passForgetScreenSpecs();
}

// A MetaScreen for one more screen of the display with the settings
// the program's start-up gives it: a new screen sized from its Head, a
// further one of "anyScreen" named after it and placed East of the one
// before.
static MetaScreen *passNewScreen(const char *name, int previous)
{
    MetaScreen *screen = scrNew();
    MetaScreenSpec *described = screen ? confNewMetaScreenSpec(&proxyConfig.metaScreens) : NULL;
    if (!described)
        return NULL;
    ownScreenSpecs = true;
    described->metaScreen = screen;
    described->change.name = memStrdup(name);
    if (!described->change.name || !(screen->name = memStrdup(name)))
        return NULL;
    if (previous >= 0) {
        described->change.placement = confPlaceEast;
        described->change.referenceIndex = previous;
    }
    return screen;
}

// With anyScreen, a Head and MetaScreen for every further screen of the
// display, as the program's "anyScreen" adds them.
static const char *passAddFurtherScreens(Head *head)
{
    const char *message = NULL;
    for (int number = head->screen + 1; number < ScreenCount(head->display); number++) {
        std::string name = std::string(head->realDisplay->name) + numbered(".%d", number);
        MetaScreen *screen = passNewScreen(name.c_str(), head->metaScreen->screenNumber);
        if (!screen)
            return "out of memory";
        if (!(head = mainInitHead(name.c_str(), screen, NULL, connectMs, 0, 0, &message)))
            return message;
    }
    return NULL;
}

const char *passOpenRealDisplay(const char *name, RealDisplay **realDisplay, bool anyScreen,
                                uint32_t visualEmulation)
{
    *realDisplay = NULL;
    passForgetScreens();
    mainInitServerValues();
    serverXidCounter = xproxyFirstServerXid;
    if (!resInitRow(0))
        return "out of memory";
    MetaScreen *screen = anyScreen ? passNewScreen(name, -1) : scrNew();
    if (!screen)
        return "out of memory";
    const char *message = NULL;
    Head *head = mainInitHead(name, screen, NULL, connectMs, 0, visualEmulation, &message);
    if (head == NULL)
        return message;
    *realDisplay = head->realDisplay;
    // What the placement gives one Head of its own: the screen has the
    // display's size, so that rectangles in windows can be checked.
    Screen *real = ScreenOfDisplay(head->display, DefaultScreen(head->display));
    screen->rectangle = Rect{0, 0, WidthOfScreen(real), HeightOfScreen(real)};
    XSetIOErrorHandler(passIoError);
    XSetIOErrorExitHandler(head->display, passIoErrorExit, head->realDisplay);
    if (anyScreen && (message = passAddFurtherScreens(head)) != NULL)
        return message;
    if ((message = mainAdjustDisplays(0)) != NULL)
        return message;
    if (visualEmulation) {
        // An emulated default visual gets a root window of its own, as big
        // as the screen: size the screen from its Head as start-up does.
        MetaScreenChange fromHeads{};
        fromHeads.flags = scrChangeWidth | scrChangeHeight;
        fromHeads.referenceIndex = -1;
        if ((message = scrApplyChange(screen, &fromHeads)) != NULL)
            return message;
    }
    return mainCreateRootWindows(1);
}

void passCloseRealDisplay(RealDisplay *realDisplay, bool offline)
{
    if (!realDisplay)
        return;
    if (offline)
        mainCloseDisplay(realDisplay, 1);
    mainFreeDisplay(realDisplay);
    passForgetScreens();
}

RealDisplay *passAddRealDisplay(const char *name, Display *display)
{
    RealDisplay *realDisplay = (RealDisplay *)calloc(1, sizeof(RealDisplay));
    snprintf(realDisplay->name, sizeof realDisplay->name, "%s", name);
    realDisplay->display = display;
    xproxyAppendRealDisplay(realDisplay);
    return realDisplay;
}

void passRemoveRealDisplay(RealDisplay *realDisplay)
{
    if (!realDisplay)
        return;
    xproxyUnlinkRealDisplay(realDisplay);
    // What an extension's init kept in it goes with it, as mainFreeDisplay
    // lets it go.
    visFreeRenderFormats(realDisplay->renderFormats);
    free(realDisplay);
}

Display *fakeXlibDisplay(const char *name)
{
    typedef std::remove_pointer_t<_XPrivDisplay> Record;
    Record *record = (Record *)calloc(1, sizeof(Record) + strlen(name) + 1);
    record->display_name = (char *)(record + 1);
    strcpy(record->display_name, name);
    return (Display *)record;
}

// The number the listeners of passListenOnFreeNumber took, locked while
// they listen: they take no lock file of their own.
static std::unique_ptr<DisplayNumberLock> listenLock;

void passStopAll()
{
    currentClient = NULL;
    while (clientList) {
        clientList->stopping = 1;
        xproxyStopClient(clientList, "reinit", 0);
    }
    xproxyCloseListeners();
    listenLock.reset();
}

int passListenOnFreeNumber()
{
    // As at a start: the authorization protocols read their file at the
    // first client, whatever an earlier bed of the process left.
    authReset();
    listenLock.reset();
    // Test programs side by side start apart; a server that takes no lock
    // file may still win the number: then the next one.
    auto lock = std::make_unique<DisplayNumberLock>(150 + getpid() % 500);
    for (bool locked = lock->number() >= 0; locked; locked = lock->next())
        if (!xproxyListen(lock->display().c_str(), 1)) {
            listenLock = std::move(lock);
            return listenLock->number();
        }
    return -1;
}

// ---- Road runner ----

// The model, the loop and the dispatch tables are the process's own: a
// second road would free the first one's records under its thread.
static std::atomic<PassRoad *> liveRoad{nullptr};

PassRoad::PassRoad(const std::string &realDisplay, bool anyScreen, uint32_t visualEmulation)
{
    PassRoad *none = nullptr;
    if (!liveRoad.compare_exchange_strong(none, this)) {
        error_ = "another road of the test bed is running in this process";
        return;
    }
    loopInit();
    passInstallHandlers();
    if (const char *message =
            passOpenRealDisplay(realDisplay.c_str(), &real_, anyScreen, visualEmulation)) {
        error_ = message;
        return;
    }
    number_ = passListenOnFreeNumber();
    if (number_ < 0) {
        error_ = "no free display number to listen on";
        return;
    }
    thread_ = std::thread([this] {
        while (!stopping_.load()) {
            // The road never resets: a reset its last client posted only
            // paused the listeners, which take clients again at once, as
            // the program's do under noReset.
            if (loopPass(20) != NULL)
                xproxyResumeListeners();
            std::lock_guard<std::mutex> hold(callLock_);
            if (work_) {
                (*work_)();
                work_ = nullptr;
                callDone_.notify_all();
            }
        }
    });
}

PassRoad::~PassRoad()
{
    if (liveRoad.load() != this)
        return; // refused: it never touched the process's state
    stop();
    passStopAll();
    if (real_)
        passCloseRealDisplay(real_, offline_);
    else
        passForgetScreens();
    loopFreeAll();
    liveRoad.store(nullptr);
}

void PassRoad::call(const std::function<void()> &work)
{
    std::unique_lock<std::mutex> hold(callLock_);
    if (!thread_.joinable()) {
        work();
        return;
    }
    callDone_.wait(hold, [this] { return work_ == nullptr; });
    work_ = &work;
    callDone_.wait(hold, [this, &work] { return work_ != &work; });
}

void PassRoad::stop()
{
    stopping_.store(true);
    if (thread_.joinable())
        thread_.join();
}

std::string PassRoad::display() const
{
    return numbered(":%d", number_);
}

// ---- Fake display ----

static socklen_t abstractAddress(sockaddr_un *address, int number)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    int n =
        snprintf(address->sun_path + 1, sizeof address->sun_path - 1, "/tmp/.X11-unix/X%d", number);
    return (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n);
}

FakeDisplay::FakeDisplay() : lock_(std::make_unique<DisplayNumberLock>(700))
{
    for (bool locked = lock_->number() >= 0; locked; locked = lock_->next()) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        socklen_t length = abstractAddress(&address, lock_->number());
        if (bind(fd, (sockaddr *)&address, length) == 0 && listen(fd, 16) == 0) {
            number_ = lock_->number();
            listenFd_ = fd;
            return;
        }
        close(fd);
    }
}

FakeDisplay::~FakeDisplay()
{
    for (int fd : accepted_)
        close(fd);
    if (listenFd_ >= 0)
        close(listenFd_);
}

std::string FakeDisplay::name() const
{
    return numbered(":%d", number_);
}

int FakeDisplay::accept()
{
    pollfd entry = {listenFd_, POLLIN, 0};
    if (poll(&entry, 1, 30000) != 1)
        return -1;
    int fd = ::accept4(listenFd_, NULL, NULL, SOCK_CLOEXEC);
    if (fd >= 0)
        accepted_.push_back(fd);
    return fd;
}

std::vector<uint8_t> FakeDisplay::readExactly(int fd, size_t n)
{
    std::vector<uint8_t> bytes(n);
    size_t got = 0;
    while (got < n) {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 30000) != 1)
            return {};
        ssize_t r = read(fd, bytes.data() + got, n - got);
        if (r <= 0)
            return {};
        got += (size_t)r;
    }
    return bytes;
}

std::vector<uint8_t> FakeDisplay::readSetup(int fd)
{
    std::vector<uint8_t> header = readExactly(fd, 12);
    if (header.size() != 12)
        return {};
    size_t rest = ((le16(&header[6]) + 3) & ~3u) + ((le16(&header[8]) + 3) & ~3u);
    std::vector<uint8_t> tail = readExactly(fd, rest);
    if (tail.size() != rest)
        return {};
    header.insert(header.end(), tail.begin(), tail.end());
    return header;
}

std::vector<uint8_t> FakeDisplay::setupAnswer(uint32_t base, uint32_t mask, uint16_t extraWords)
{
    // A minimal accepting answer: 32 bytes of fixed fields, then padding words.
    std::vector<uint8_t> answer(8 + 4 * (size_t)(6 + extraWords), 0);
    answer[0] = 1;
    putLe16(&answer[2], 11);
    putLe16(&answer[6], (uint16_t)(6 + extraWords));
    for (int i = 0; i < 4; i++) {
        answer[12 + i] = (uint8_t)(base >> (8 * i));
        answer[16 + i] = (uint8_t)(mask >> (8 * i));
    }
    return answer;
}

bool FakeDisplay::writeAll(int fd, const std::vector<uint8_t> &bytes)
{
    return rawWriteAll(fd, bytes);
}

std::vector<uint8_t> xPacket(uint8_t type, uint8_t detail, uint16_t sequence, uint32_t extraWords)
{
    std::vector<uint8_t> packet(32 + 4 * (size_t)extraWords, 0);
    packet[0] = type;
    packet[1] = detail;
    putLe16(&packet[2], sequence);
    if (type == 1 || type == 35)
        for (int i = 0; i < 4; i++)
            packet[4 + i] = (uint8_t)(extraWords >> (8 * i));
    return packet;
}

// ---- Client bed ----

std::vector<uint8_t> readAvailable(int fd)
{
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 0) != 1)
            break;
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + r);
    }
    return bytes;
}

ClientBed::ClientBed(int displayCount)
{
    loopInit();
    passInstallHandlers();
    for (int i = 0; i < displayCount; i++) {
        FakeDisplay *display = new FakeDisplay();
        displays_.push_back(display);
        if (!display->ok()) {
            error_ = "no free display number for a fake display";
            return;
        }
        std::string name = display->name();
        reals_.push_back(passAddRealDisplay(name.c_str(), fakeXlibDisplay(name.c_str())));
    }
    number_ = passListenOnFreeNumber();
    if (number_ < 0)
        error_ = "no free display number to listen on";
}

ClientBed::~ClientBed()
{
    passStopAll();
    passFreeModel();
    for (RealDisplay *real : reals_) {
        free(real->display);
        passRemoveRealDisplay(real);
    }
    for (FakeDisplay *display : displays_)
        delete display;
    for (int fd : peers_)
        if (fd >= 0)
            close(fd);
    loopFreeAll();
}

int ClientBed::connect(bool answerSetup)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", number_);
    if (::connect(fd, (sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        error_ = "cannot connect to the proxy";
        return -1;
    }
    int index = (int)peers_.size();
    peers_.push_back(fd);
    displayFds_.emplace_back();
    clients_.push_back(NULL);
    if (!sendFromClient(index, {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        return -1;
    clients_.back() = clientList ? clientList->prev : NULL; // the newest client
    for (size_t d = 0; d < displays_.size(); d++) {
        int link = displays_[d]->accept();
        displayFds_.back().push_back(link);
        if (link < 0 || FakeDisplay::readSetup(link).empty()) {
            error_ = "the proxy opened no link";
            return -1;
        }
        uint32_t base = 0x200000u * (uint32_t)(index + 1);
        if (answerSetup && !FakeDisplay::writeAll(link, FakeDisplay::setupAnswer(base, 0x1FFFFF)))
            return -1;
    }
    pump();
    if (answerSetup && clientReceived(index).empty()) {
        error_ = "the client got no setup reply";
        return -1;
    }
    return index;
}

ProxyClient *ClientBed::client(int i) const
{
    for (ProxyClient *client = clientList; client; client = client->next)
        if (client == clients_[(size_t)i])
            return client;
    return NULL;
}

void ClientBed::pump(int passes)
{
    // As on the road: a reset posted by the last client only paused the
    // listeners.
    for (int i = 0; i < passes; i++)
        if (loopPass(2) != NULL)
            xproxyResumeListeners();
}

bool passStartLargeRequest(ClientBed &bed, int i, uint32_t length, uint32_t sent)
{
    int room = 1 << 20;
    setsockopt(bed.peer(i), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    std::vector<uint8_t> start(sent, 0x5A);
    start[0] = 200;
    start[1] = 0;
    putLe16(&start[2], (uint16_t)(length / 4));
    ProxyClient *client = bed.client(i);
    if (!client || !FakeDisplay::writeAll(bed.peer(i), start))
        return false;
    xmainClientReadable(client);
    return client->parser.big.chunk != NULL;
}

bool ClientBed::sendFromClient(int i, const std::vector<uint8_t> &bytes)
{
    bool ok = FakeDisplay::writeAll(peers_[(size_t)i], bytes);
    pump();
    return ok;
}

std::vector<uint8_t> ClientBed::clientReceived(int i)
{
    pump();
    return readAvailable(peers_[(size_t)i]);
}

bool ClientBed::sendFromDisplay(int client, int display, const std::vector<uint8_t> &bytes)
{
    bool ok = FakeDisplay::writeAll(displayFds_[(size_t)client][(size_t)display], bytes);
    pump();
    return ok;
}

std::vector<uint8_t> ClientBed::displayReceived(int client, int display)
{
    pump();
    return readAvailable(displayFds_[(size_t)client][(size_t)display]);
}

std::vector<uint8_t> pendingOutput(const OutBuffer &output)
{
    std::vector<uint8_t> bytes;
    for (OutChunk *chunk = output.first; chunk; chunk = chunk->next)
        bytes.insert(bytes.end(), chunk->start, chunk->end);
    return bytes;
}
