// Proxy/screens/xdisplay.cpp - services on the proxy's own Xlib connection to a
// real display: display names, locality and the MIT-SHM check, surveys of
// atoms and selections, the per-depth GC cache, colour cells, per-visual
// colormaps, property copies, shared-memory segments and error texts.
//
// A GC can only draw into drawables of its own depth, so image and glyph
// code would otherwise create and free a GC for every pixmap it fills. The
// cache makes them once per (display, screen) and drops them when Xlib
// closes the display: a cache that outlived its Display could be matched
// by a later Display at the same address and hand out foreign GCs.
#include "Proxy/screens/xdisplay.h"

// The C++ headers come first: Xlibint.h defines min and max as macros.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdbe.h>

#include "Proxy/config/files.h"
#include "Proxy/road/xproto.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/system.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

extern char **environ;

DepthGCCache *dispDepthGCList;

// ---- Error traps ----

// Only the trap's own handler flags the refusal that ends a survey; under
// any other handler (a test's, Xlib's default) the survey would never end or
// the process would.
static XErrorHandler trapBegin(Display *display)
{
    XErrorHandler previous = XSetErrorHandler(xtgtErrorHandler);
    xtgtTrapErrors(display);
    return previous;
}

// 1 when an error of the trapped display arrived.
static int trapEnd(XErrorHandler previous)
{
    int arrived = xtgtUntrapErrors();
    XSetErrorHandler(previous);
    return arrived;
}

// ---- Cache list ----

static DepthGCCache *findCache(Display *display, int screen)
{
    for (DepthGCCache *c = dispDepthGCList; c; c = c->next)
        if (c->display == display && c->screen == screen)
            return c;
    return NULL;
}

static bool displayHasCache(Display *display)
{
    for (DepthGCCache *c = dispDepthGCList; c; c = c->next)
        if (c->display == display)
            return true;
    return false;
}

static void listAppend(DepthGCCache *cache)
{
    cache->next = NULL;
    if (!dispDepthGCList) {
        cache->prev = cache;
        dispDepthGCList = cache;
        return;
    }
    DepthGCCache *tail = dispDepthGCList->prev;
    tail->next = cache;
    cache->prev = tail;
    dispDepthGCList->prev = cache;
}

static void listRemove(DepthGCCache *cache)
{
    if (cache == dispDepthGCList) {
        dispDepthGCList = cache->next;
        if (dispDepthGCList)
            dispDepthGCList->prev = cache->prev;
        return;
    }
    cache->prev->next = cache->next;
    if (cache->next)
        cache->next->prev = cache->prev;
    else
        dispDepthGCList->prev = cache->prev;
}

// ---- Building ----

static GC makeDepthGC(Display *display, Window root, int depth)
{
    Pixmap pixmap = XCreatePixmap(display, root, 1, 1, unsigned(depth));
    XGCValues values;
    values.foreground = 1;
    values.background = 0;
    values.graphics_exposures = False;
    GC gc = XCreateGC(display, pixmap, GCForeground | GCBackground | GCGraphicsExposures, &values);
    XFreePixmap(display, pixmap);
    return gc;
}

static void addDepth(DepthGCCache *cache, Window root, int depth)
{
    if (depth > 0 && depth < dispDepthGCSlots && !cache->gcs[depth])
        cache->gcs[depth] = makeDepthGC(cache->display, root, depth);
}

static void fillCache(DepthGCCache *cache)
{
    Screen *screen = ScreenOfDisplay(cache->display, cache->screen);
    Window root = RootWindowOfScreen(screen);
    for (int i = 0; i < screen->ndepths; i++)
        addDepth(cache, root, screen->depths[i].depth);
    int count = 0;
    XPixmapFormatValues *formats = XListPixmapFormats(cache->display, &count);
    for (int i = 0; formats && i < count; i++)
        addDepth(cache, root, formats[i].depth);
    if (formats)
        XFree(formats);
}

static DepthGCCache *newCache(Display *display, int screen)
{
    DepthGCCache *cache = static_cast<DepthGCCache *>(memCalloc(1, sizeof(DepthGCCache)));
    if (!cache) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    // One close hook per display serves all of its screens.
    if (!displayHasCache(display)) {
        XExtCodes *codes = XAddExtension(display);
        if (!codes) {
            free(cache);
            logOutOfMemory(__FILE__, __LINE__);
            return NULL;
        }
        XESetCloseDisplay(display, codes->extension, dispDepthGCRelease);
    }
    cache->display = display;
    cache->screen = screen;
    fillCache(cache);
    listAppend(cache);
    return cache;
}

GC dispDepthGC(Display *display, int screen, int depth)
{
    if (depth < 0 || depth >= dispDepthGCSlots || screen < 0 || screen >= ScreenCount(display))
        return NULL;
    DepthGCCache *cache = findCache(display, screen);
    if (!cache)
        cache = newCache(display, screen);
    return cache ? cache->gcs[depth] : NULL;
}

int dispDepthGCRelease(Display *display, XExtCodes *)
{
    DepthGCCache *next;
    for (DepthGCCache *c = dispDepthGCList; c; c = next) {
        next = c->next;
        if (c->display != display)
            continue;
        for (GC gc : c->gcs)
            if (gc)
                XFreeGC(display, gc);
        listRemove(c);
        free(c);
    }
    return 0;
}

// ---- Selection owners ----

Window *dispListSelectionOwners(Display *display, uint32_t *count)
{
    uint32_t capacity = 1024; // atom 0 and room for 1023 owners
    Window *owners = static_cast<Window *>(memAlloc(capacity * sizeof(Window)));
    *count = 0;
    if (!owners)
        return NULL;
    owners[0] = None;
    XErrorHandler previous = trapBegin(display);
    uint32_t atom = 1;
    for (;; atom++) {
        if (atom == capacity) {
            void *grown = memRealloc(owners, (capacity + 1) * sizeof(Window));
            if (!grown)
                break;
            owners = static_cast<Window *>(grown);
            capacity++;
        }
        Window owner = XGetSelectionOwner(display, atom);
        if (xtgtTrappedErrorArrived())
            break;
        owners[atom] = owner;
    }
    trapEnd(previous);
    *count = atom;
    return owners;
}

// ---- Error texts ----

static const char *const coreErrorNames[] = {
    "0",         "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
    "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
    "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation",
};

const char *dispErrorText(XErrorEvent *event)
{
    char own[128];
    const char *name = own;
    unsigned code = event->error_code;
    if (code < sizeof(coreErrorNames) / sizeof(coreErrorNames[0]))
        name = coreErrorNames[code];
    else if (event->display)
        XGetErrorText(event->display, int(code), own, sizeof(own));
    else
        snprintf(own, sizeof(own), "%u", code);
    const char *where = event->display ? xmiscShortDisplayName(event->display) : "?";
    char *text = msgRingAlloc(256);
    snprintf(text, 256, "X error %s %s in %s #%lu from %s", name,
             xmiscNumberText(unsigned(event->resourceid)),
             xprotoRequestName(event->request_code, event->minor_code), event->serial, where);
    return text;
}

// ---- Colour cells ----

void dispAllocBlackWhite(Display *display, uint32_t colormap, uint32_t *black, uint32_t *white)
{
    XColor colors[2] = {};
    colors[1].red = colors[1].green = colors[1].blue = 0xFFFF;
    if (!XAllocColor(display, colormap, &colors[0]) ||
        !XAllocColor(display, colormap, &colors[1])) {
        logProblem("UNE", __FILE__, __LINE__);
        return;
    }
    *black = static_cast<uint32_t>(colors[0].pixel);
    *white = static_cast<uint32_t>(colors[1].pixel);
}

// ---- Properties ----

const char *dispGetProperty(Display *display, uint32_t window, uint32_t property,
                            unsigned char **data, unsigned long *count, uint32_t *type, int *format)
{
    Atom actualType = None;
    unsigned long after = 0;
    *data = NULL;
    *count = 0;
    // The length is in 32-bit units: ask for everything there can be.
    if (XGetWindowProperty(display, window, property, 0, 0x7FFFFFFF, False, AnyPropertyType,
                           &actualType, format, count, &after, data) != Success) {
        *data = NULL;
        *count = 0;
        return "XGetWindowProperty() failed";
    }
    *type = static_cast<uint32_t>(actualType);
    if (*data == NULL)
        *data = static_cast<unsigned char *>(Xmalloc(1));
    return *data ? NULL : "XGetWindowProperty() failed";
}

// ---- Extensions ----

int dispQueryDbe(Display *display, int *major, int *minor)
{
    static bool nonStandardLogged;
    XExtCodes *codes = xmiscFindExtension(display, "DOUBLE-BUFFER");
    if (codes == NULL)
        return 0;
    if (codes->first_error < 1) {
        if (!nonStandardLogged)
            logEmit(logErrorChannel, __FILE__, __LINE__,
                    logFormat("Can't support non-standard DOUBLE-BUFFER extension"));
        nonStandardLogged = true;
        return 0;
    }
    return XdbeQueryExtension(display, major, minor) ? 1 : 0;
}

// ---- Display names ----

namespace {

constexpr const char *lookupProgram = "davUdiZuzave";
constexpr size_t lookupLineMax = 256;

struct LookupAnswer {
    char line[lookupLineMax + 1]; // the first output line, without its newline
    int status;                   // 0 only for a normal exit with code 0
};

bool isRegularFile(const char *path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Keeps the first line (at most lookupLineMax bytes of it) and reads the
// rest to its end, so that the program never blocks on a full pipe.
void readFirstLine(int fd, LookupAnswer *answer)
{
    size_t length = 0;
    bool lineDone = false;
    char chunk[1024];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got && !lineDone; i++) {
            if (chunk[i] == '\n' || length == lookupLineMax)
                lineDone = true;
            else
                answer->line[length++] = chunk[i];
        }
    }
    answer->line[length] = 0;
}

int waitForExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The name travels as one argument of an exec, never through a shell, so
// that quotes, $() or backquotes in a configured name run nothing.
bool spawnLookup(const char *path, const char *name, int output, pid_t *pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // Ignored signals and a blocked mask would otherwise reach the program.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    char *const argv[] = {const_cast<char *>(path), const_cast<char *>("-d"),
                          const_cast<char *>(name), NULL};
    int error = posix_spawn(pid, path, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0;
}

bool runLookup(const char *path, const char *name, LookupAnswer *answer)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return false;
    pid_t pid = 0;
    bool started = spawnLookup(path, name, ends[1], &pid);
    close(ends[1]);
    if (started) {
        readFirstLine(ends[0], answer);
        answer->status = waitForExit(pid);
    }
    close(ends[0]);
    return started;
}

} // namespace

const char *dispResolveName(const char *configured, const char **name)
{
    static char resolved[lookupLineMax + 1];
    if (configured == NULL) {
        *name = getenv("DISPLAY");
        return NULL;
    }
    *name = configured;
    if (configured[0] == 0 || strchr(configured, ':'))
        return NULL;
    char path[filesPathSize];
    if (filesResolvePath(lookupProgram, filesKindBin, path) || !isRegularFile(path))
        return NULL;
    LookupAnswer answer;
    if (!runLookup(path, configured, &answer)) {
        logProblem("UNE", __FILE__, __LINE__);
        return NULL;
    }
    if (answer.line[0] == 0)
        return NULL;
    if (answer.status != 0)
        return msgSanitize(answer.line);
    memcpy(resolved, answer.line, sizeof resolved);
    *name = resolved;
    return NULL;
}

// Digits only, without overflow; 0 when there are none or too many.
static int parseNumber(const char *text, const char **end, int *value)
{
    int n = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (n > (0x7FFFFFFF - 9) / 10)
            return 0;
        n = n * 10 + (*p - '0');
    }
    *end = p;
    *value = n;
    return p != text;
}

// [protocol/][host]:display[.screen]; the host may hold colons of its own
// (an IPv6 address), the display number follows the last one.
int dispParseName(const char *name, char *host, size_t hostSize, int *displayNumber, int *screen,
                  int *family)
{
    const char *colon = name ? strrchr(name, ':') : NULL;
    if (colon == NULL || hostSize == 0)
        return 0;
    const char *slash = static_cast<const char *>(memchr(name, '/', size_t(colon - name)));
    const char *hostStart = slash ? slash + 1 : name;
    size_t hostLength = size_t(colon - hostStart);
    const char *end;
    int number, screenNumber = 0;
    if (!parseNumber(colon + 1, &end, &number))
        return 0;
    if (*end == '.' && !parseNumber(end + 1, &end, &screenNumber))
        return 0;
    if (*end != 0)
        return 0;
    const char *hostText = hostStart;
    if (hostLength == 0 || (hostLength == 4 && strncmp(hostStart, "unix", 4) == 0)) {
        hostText = hostName();
        hostLength = strlen(hostText);
    }
    if (hostLength >= hostSize)
        return 0;
    memcpy(host, hostText, hostLength);
    host[hostLength] = 0;
    size_t protocolLength = slash ? size_t(slash - name) : 0;
    bool localProtocol = (protocolLength == 5 && strncmp(name, "local", 5) == 0) ||
                         (protocolLength == 4 && strncmp(name, "unix", 4) == 0);
    *family = localProtocol || strcmp(host, hostName()) == 0 ? 256 : 0;
    *displayNumber = number;
    *screen = screenNumber;
    return 1;
}

const char *dispStripLocalHost(const char *name)
{
    const char *host = hostName();
    size_t length = strlen(host);
    if (name && strncasecmp(name, host, length) == 0 && name[length] == ':')
        return name + length;
    return NULL;
}

const char *dispHostName(Display *display)
{
    static char host[256];
    const char *name = DisplayString(display);
    const char *slash = strchr(name, '/');
    const char *start = slash ? slash + 1 : name;
    const char *colon = strrchr(start, ':');
    size_t length = colon ? size_t(colon - start) : strlen(start);
    if (length == 0 || (length == 4 && strncmp(start, "unix", 4) == 0)) {
        strCopyBounded(host, hostName(), sizeof host);
        return host;
    }
    strCopyBounded(host, start, length + 1 < sizeof host ? length + 1 : sizeof host);
    return host;
}

int dispIsRemote(Display *display)
{
    return !hostIsLocal(dispHostName(display));
}

// A 64-byte segment attached on both sides shows that the display shares
// this machine's System V segments; an X error means it does not.
const char *dispCheckShm(Display *display)
{
    if (dispIsRemote(display))
        return "Display is remote";
    if (!xmiscFindExtension(display, "MIT-SHM"))
        return "No MIT-SHM extension";
    int id = shmget(IPC_PRIVATE, 64, IPC_CREAT | 0777);
    if (id < 0)
        return msgFormat("shmget(64 bytes) failed: %s", msgErrno(errno));
    XShmSegmentInfo info = {};
    info.shmid = id;
    info.shmaddr = static_cast<char *>(shmat(id, NULL, 0));
    if (info.shmaddr == reinterpret_cast<char *>(-1)) {
        int error = errno;
        shmctl(id, IPC_RMID, NULL);
        return msgFormat("shmat() failed: %s", msgErrno(error));
    }
    info.readOnly = False;
    XErrorHandler previous = trapBegin(display);
    XShmAttach(display, &info);
    XShmDetach(display, &info);
    XSync(display, False);
    int failed = trapEnd(previous);
    shmdt(info.shmaddr);
    shmctl(id, IPC_RMID, NULL);
    return failed ? "Display is remote" : NULL;
}

// ---- Server time and atoms ----

// A hidden window whose property change provokes a PropertyNotify; the
// window is gone again when this returns, the event still on its way.
static Window dispTimestampWindow(Display *display)
{
    XSetWindowAttributes attributes = {};
    attributes.event_mask = PropertyChangeMask;
    Window window = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0,
                                  InputOnly, CopyFromParent, CWEventMask, &attributes);
    long value = 0;
    XChangeProperty(display, window, XA_POINT, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&value), 1);
    XSelectInput(display, window, 0);
    XDestroyWindow(display, window);
    XFlush(display);
    return window;
}

// The round trip brings every event generated before it, so the event is
// either queued afterwards or was never generated; waiting for it could
// block for good.
uint32_t dispServerTime(Display *display)
{
    Window window = dispTimestampWindow(display);
    XSync(display, False);
    XEvent event;
    if (!XCheckWindowEvent(display, window, PropertyChangeMask, &event)) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    return static_cast<uint32_t>(event.xproperty.time);
}

constexpr uint32_t atomNamesMax = 16383;

char **dispListAtomNames(Display *display, uint32_t *count)
{
    *count = 0;
    uint32_t capacity = 1024;
    char **names = static_cast<char **>(memCalloc(capacity, sizeof(char *)));
    if (!names)
        return NULL;
    XErrorHandler previous = trapBegin(display);
    for (uint32_t atom = 1; atom <= atomNamesMax; atom++) {
        if (atom == capacity) {
            void *grown = memRealloc(names, 2 * capacity * sizeof(char *));
            if (!grown)
                break;
            names = static_cast<char **>(grown);
            capacity *= 2;
        }
        // An empty name is a name: servers intern "" among their own atoms.
        char *name = XGetAtomName(display, atom);
        if (!name)
            break;
        names[atom] = name;
        *count = atom;
    }
    trapEnd(previous);
    return names;
}

void dispFreeAtomNames(char **names, uint32_t count)
{
    if (!names)
        return;
    for (uint32_t atom = 1; atom <= count; atom++)
        if (names[atom])
            XFree(names[atom]);
    free(names);
}

// ---- Free cells and visual colormaps ----

static bool appendCells(unsigned long **cells, uint32_t *count, const unsigned long *chunk,
                        uint32_t size)
{
    void *grown = memRealloc(*cells, (*count + size) * sizeof(unsigned long));
    if (!grown)
        return false;
    *cells = static_cast<unsigned long *>(grown);
    memcpy(*cells + *count, chunk, size * sizeof(unsigned long));
    *count += size;
    return true;
}

// A failure leaves nothing allocated: cells the caller cannot know of would
// stay taken in the colormap until the connection closes.
const char *dispAllocAllCells(Display *display, uint32_t colormap, unsigned long **cells,
                              uint32_t *count)
{
    *cells = NULL;
    *count = 0;
    unsigned long chunk[256];
    uint32_t size = 256;
    const char *message = NULL;
    XErrorHandler previous = trapBegin(display);
    while (size > 0 && !message) {
        if (!XAllocColorCells(display, colormap, False, NULL, 0, chunk, size))
            size /= 2;
        else if (!appendCells(cells, count, chunk, size)) {
            XFreeColors(display, colormap, chunk, int(size), 0);
            message = msgOutOfMemory(__FILE__, __LINE__);
        }
    }
    trapEnd(previous);
    if (message && *count)
        XFreeColors(display, colormap, *cells, int(*count), 0);
    if (message || *count == 0) {
        free(*cells);
        *cells = NULL;
        *count = 0;
    }
    return message;
}

VisualColormap *dispVisualColormaps(Display *display)
{
    size_t total = 1;
    for (int s = 0; s < ScreenCount(display); s++) {
        Screen *screen = ScreenOfDisplay(display, s);
        for (int d = 0; d < screen->ndepths; d++)
            total += size_t(screen->depths[d].nvisuals);
    }
    auto *list = static_cast<VisualColormap *>(memCalloc(total, sizeof(VisualColormap)));
    if (!list) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    size_t n = 0;
    for (int s = 0; s < ScreenCount(display); s++) {
        Screen *screen = ScreenOfDisplay(display, s);
        for (int d = 0; d < screen->ndepths; d++)
            for (int v = 0; v < screen->depths[d].nvisuals; v++) {
                Visual *visual = &screen->depths[d].visuals[v];
                Colormap colormap =
                    XCreateColormap(display, RootWindowOfScreen(screen), visual, AllocNone);
                list[n++] = VisualColormap{s, screen->depths[d].depth, uint32_t(visual->visualid),
                                           uint32_t(colormap)};
            }
    }
    return list;
}

int dispVisualDepth(const VisualColormap *list, int screen, uint32_t visual)
{
    for (const VisualColormap *entry = list; entry && entry->depth; entry++)
        if (entry->screen == screen && entry->visual == visual)
            return entry->depth;
    logProblem("UNE", __FILE__, __LINE__);
    return 0;
}

void dispFreeVisualColormaps(Display *display, VisualColormap *list)
{
    for (const VisualColormap *entry = list; display && entry && entry->depth; entry++)
        XFreeColormap(display, entry->colormap);
    free(list);
}

// ---- Property copies ----

void dispCopyProperty(Display *source, uint32_t sourceWindow, uint32_t property, Display *target,
                      uint32_t targetWindow, uint32_t targetProperty)
{
    unsigned char *data = NULL;
    unsigned long count = 0;
    uint32_t type = 0;
    int format = 0;
    if (dispGetProperty(source, sourceWindow, property, &data, &count, &type, &format)) {
        logProblem("UNE", __FILE__, __LINE__);
        return;
    }
    if (count == 0)
        XDeleteProperty(target, targetWindow, targetProperty);
    else
        XChangeProperty(target, targetWindow, targetProperty, type, format, PropModeReplace, data,
                        int(count));
    XFree(data);
}

void dispCopyProperties(Display *source, uint32_t sourceWindow, Display *target,
                        uint32_t targetWindow)
{
    int count = 0;
    Atom *atoms = XListProperties(source, sourceWindow, &count);
    for (int i = 0; atoms && i < count; i++)
        dispCopyProperty(source, sourceWindow, uint32_t(atoms[i]), target, targetWindow,
                         uint32_t(atoms[i]));
    if (atoms)
        XFree(atoms);
}

// ---- Shared memory ----

ShmSegment *dispShmCreate(size_t size, int readOnly)
{
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0777);
    if (id < 0)
        return NULL;
    void *address = shmat(id, NULL, readOnly ? SHM_RDONLY : 0);
    if (address == reinterpret_cast<void *>(-1)) {
        shmctl(id, IPC_RMID, NULL);
        return NULL;
    }
    auto *segment = static_cast<ShmSegment *>(memAlloc(sizeof(ShmSegment)));
    if (!segment) {
        logOutOfMemory(__FILE__, __LINE__);
        shmdt(address);
        shmctl(id, IPC_RMID, NULL);
        return NULL;
    }
    *segment = ShmSegment{id, address};
    return segment;
}

void dispShmDestroy(ShmSegment *segment)
{
    if (!segment)
        return;
    shmdt(segment->address);
    shmctl(segment->id, IPC_RMID, NULL);
    free(segment);
}

// ---- Extensions and numbers ----

int dispMultiBufferingOpcode(Display *display)
{
    XExtCodes *codes = xmiscFindExtension(display, "Multi-Buffering");
    return codes ? codes->major_opcode : 0;
}

long dispRound(double value)
{
    return std::lround(value);
}
