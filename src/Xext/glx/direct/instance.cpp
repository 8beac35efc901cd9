// Xext/glx/direct/instance.cpp - bring-up, sharing and release of direct-rendering
// instances, their scratch buffer, context handles and library reload.
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/direct/directthread.h"

#include <X11/Xlibint.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Proxy/config/plurivoxparser.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/screens/xvisual.h"
#include "Proxy/xproxy.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/negotiate.h"
#include "Xext/plugin.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/process.h"
#include "xhelpers/glxsupport.h"
#include "xhelpers/misc.h"

std::recursive_mutex dglSharedLock;
std::mutex dglRecordsLock;

DglGlobals dglGlobals;

namespace {

// The variables that choose the library's driver, which the program keeps
// (they may choose its renderer on purpose): one that names a driver or a
// folder that is not there leaves the library no direct rendering, so a
// failed probe names those that are set.
const char *driverVariables()
{
    static const char *const names[] = {"GALLIUM_DRIVER", "LIBGL_DRIVERS_PATH",
                                        "MESA_LOADER_DRIVER_OVERRIDE"};
    std::string set;
    for (const char *name : names)
        if (const char *value = getenv(name))
            set += std::string(set.empty() ? "" : ", ") + name + "=" + value;
    if (set.empty())
        return "";
    return msgFormat(" (the program's environment sets %s, which chooses the library's driver)",
                     set.c_str());
}

// The signals a library may die of during the probe, in push order.
constexpr int guardedSignals[] = {SIGILL, SIGSEGV, SIGBUS, SIGFPE, SIGABRT};

void armGuard()
{
    for (int signal : guardedSignals)
        procPushSignal(dGLCrashHandler, signal);
}

void disarmGuard()
{
    for (int signal : guardedSignals)
        procPopSignal(dGLCrashHandler, signal);
}

DglInstance *findInstance(Display *display, const char *libraryList)
{
    for (DglInstance *each = dglGlobals.instances; each; each = each->next)
        if (each->display == display && strcmp(each->libraryList, libraryList) == 0)
            return each;
    return NULL;
}

// A new instance with the library loaded, listed; NULL and *message.
DglInstance *createInstance(const char *libraryList, GlVersionCode extensionGlxVersion,
                            Display *display, const char **message)
{
    DglInstance *instance = (DglInstance *)memCalloc(1, sizeof(DglInstance));
    if (!instance) {
        *message = msgOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    dGLLane(instance).scratchSize = dglScratchStart;
    dGLLane(instance).scratch = (uint8_t *)memAlloc(dglScratchStart);
    if (!dGLLane(instance).scratch) {
        free(instance);
        *message = msgOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    instance->glVersionCode = glxsupGlVersionOfGlx(extensionGlxVersion);
    *message = dGLLoadLibrary(libraryList, instance->glVersionCode, instance);
    if (*message) {
        free(dGLLane(instance).scratch);
        free(instance);
        return NULL;
    }
    instance->display = display;
    snprintf(instance->libraryList, sizeof instance->libraryList, "%s", libraryList);
    linkAppend(dglGlobals.instances, instance);
    return instance;
}

// Copies a library string into a fixed field when the library gives one.
void copyText(char *field, size_t size, const GLubyte *text)
{
    if (text)
        snprintf(field, size, "%s", (const char *)text);
}

// The capabilities of the context that is current.
void queryFeatures(DglInstance *instance, GlVersionCode extensionGlxVersion, GLXContext context,
                   int screen, GlFeatures *features)
{
    const DglEntryPoints &gl = instance->entryPoints;
    glfeatSetDefaults(features);
    features->glxVersion = extensionGlxVersion;
    features->direct = gl.glXIsDirect(instance->display, context) ? 1 : 0;
    GLint viewport[15] = {0};
    gl.glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    features->maxViewportWidth = viewport[0];
    features->maxViewportHeight = viewport[1];
    // The proxy counts coordinate sets and image units of the units apart.
    features->textureUnits = 2 * dGLQueryInteger(instance, GL_MAX_TEXTURE_UNITS);
    features->maxTextureWidth = dGLQueryInteger(instance, GL_MAX_TEXTURE_SIZE);
    features->maxTextureHeight = features->maxTextureWidth;
    features->lights = dGLQueryInteger(instance, GL_MAX_LIGHTS);
    features->clipPlanes = dGLQueryInteger(instance, GL_MAX_CLIP_PLANES);
    features->drawBuffers = dGLQueryInteger(instance, GL_MAX_DRAW_BUFFERS);
    features->colorAttachments = dGLQueryInteger(instance, GL_MAX_COLOR_ATTACHMENTS);
    copyText(features->version, sizeof features->version, gl.glGetString(GL_VERSION));
    copyText(features->vendor, sizeof features->vendor, gl.glGetString(GL_VENDOR));
    copyText(features->renderer, sizeof features->renderer, gl.glGetString(GL_RENDERER));
    copyText(features->shadingLanguageVersion, sizeof features->shadingLanguageVersion,
             gl.glGetString(GL_SHADING_LANGUAGE_VERSION));
    copyText(features->glExtensionList, sizeof features->glExtensionList,
             gl.glGetString(GL_EXTENSIONS));
    const char *glx = gl.glXQueryExtensionsString(instance->display, screen);
    if (glx)
        snprintf(features->glxExtensionList, sizeof features->glxExtensionList, "%s", glx);
    // The library lists what it gives its own direct contexts; a client of
    // the proxy reaches it through GLX requests, and no request answers the
    // renderer queries, so a client would print what it found in its reply
    // buffers.
    glfeatRemoveExtension("GLX_MESA_query_renderer", features->glxExtensionList);
    glfeatDeriveTextureLevels(features);
}

// What the probe holds; released in reverse by releaseProbe.
struct Probe {
    VisualRecord *visuals;
    uint32_t visualCount;
    XVisualInfo *info;
    GLXContext context;
    Colormap colormap;
    Window window;
};

// What the running bring-up holds, for the crash path: a jump back leaves
// the bring-up's locals undefined.
DglInstance *bringingUp;
Probe probing;

void releaseProbe(DglInstance *instance, Probe *probe)
{
    Display *display = instance ? instance->display : NULL;
    if (probe->context) {
        // without an instance the probe was just zeroed: it has no context.
        // NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
        instance->entryPoints.glXMakeCurrent(display, None, NULL);
        instance->entryPoints.glXDestroyContext(display, probe->context);
    }
    if (probe->window)
        XDestroyWindow(display, probe->window);
    if (probe->colormap)
        XFreeColormap(display, probe->colormap);
    if (display)
        XFlush(display);
    visFreeList(probe->visuals, probe->visualCount);
    if (probe->info)
        XFree(probe->info);
}

// Steps of the bring-up after the guard is armed; NULL or a message, with
// everything but the instance's own reference released.
const char *probeInstance(const char *libraryList, GlVersionCode extensionGlxVersion,
                          Display *display, int screen, Probe *probe, DglInstance **instanceOut,
                          GlFeatures *features)
{
    DglInstance *instance = findInstance(display, libraryList);
    const char *message = NULL;
    if (instance)
        instance->extraRefs++;
    else if (!(instance = createInstance(libraryList, extensionGlxVersion, display, &message))) {
        releaseProbe(NULL, probe);
        return message;
    }
    bringingUp = instance;
    const DglEntryPoints &gl = instance->entryPoints;
    const char *path = pluginLibraryPath(instance->library);
    const char *name = xmiscShortDisplayName(display);
    logStep("GLXvorn: Creating context ...");
    probe->context = gl.glXCreateContext(display, probe->info, NULL, True);
    if (!probe->context) {
        message = msgFormat("Can't create direct rendering context using GL lib %s%s", path,
                            driverVariables());
        releaseProbe(instance, probe);
        dGLCloseInstance(instance);
        return message;
    }
    if (!gl.glXIsDirect(display, probe->context))
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("No direct rendering to display %s by GL lib %s%s", name, path,
                          driverVariables()));
    logStep("GLXvorn: Creating window ...");
    Window root = RootWindow(display, screen);
    probe->colormap = XCreateColormap(display, root, probe->info->visual, AllocNone);
    XSetWindowAttributes attributes;
    memset(&attributes, 0, sizeof attributes);
    attributes.background_pixel = BlackPixel(display, screen);
    attributes.border_pixel = BlackPixel(display, screen);
    attributes.override_redirect = True;
    attributes.colormap = probe->colormap;
    probe->window =
        XCreateWindow(display, root, 0, 0, 1, 1, 0, probe->info->depth, InputOutput,
                      probe->info->visual,
                      CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWColormap, &attributes);
    XFlush(display);
    logStep("GLXvorn: Making context current ...");
    if (gl.glXMakeCurrent(display, probe->window, probe->context) != 1) {
        releaseProbe(instance, probe);
        dGLCloseInstance(instance);
        return "Can't make GLX context current";
    }
    logStep("GLXvorn: Querying features ...");
    queryFeatures(instance, extensionGlxVersion, probe->context, screen, features);
    glfeatCopy(features, &instance->features);
    releaseProbe(instance, probe);
    *instanceOut = instance;
    logStep("GLXvorn enabled at %s using %s: %s ...", name, path, glfeatSummary(features));
    return NULL;
}

} // namespace

void dGLCrashHandler(int)
{
    siglongjmp(dglGlobals.crashJump, 1);
}

const char *dGLOpenInstance(const char *libraryList, GlVersionCode extensionGlxVersion,
                            Display *display, int screen, DglInstance **instanceOut,
                            GlFeatures *features)
{
    if (dispIsRemote(display))
        return "Display is remote";
    const char *name = xmiscShortDisplayName(display);
    logStep("GLXvorn: Querying visuals of display %s, screen %d ...", name, screen);
    Probe &probe = probing;
    memset(&probe, 0, sizeof probe);
    if (const char *message = visQueryScreen(display, screen, &probe.visuals, &probe.visualCount))
        return message;
    const VisualRecord *glVisual = NULL;
    for (uint32_t i = 0; i < probe.visualCount && !glVisual; i++)
        if (probe.visuals[i].glxVersion)
            glVisual = &probe.visuals[i];
    if (glVisual) {
        logStep("GLXvorn: Using %s ...", visDescribe(glVisual));
        XVisualInfo pattern;
        memset(&pattern, 0, sizeof pattern);
        pattern.visualid = glVisual->visualId;
        pattern.screen = screen;
        int found = 0;
        probe.info = XGetVisualInfo(display, VisualIDMask | VisualScreenMask, &pattern, &found);
    }
    if (!probe.info) {
        releaseProbe(NULL, &probe);
        return "No OpenGL capable visual available";
    }
    // A library that dies while it is probed costs the Head its direct
    // rendering, not the process; the caller decides what follows.
    bringingUp = NULL;
    if (sigsetjmp(dglGlobals.crashJump, 1)) {
        disarmGuard();
        // What the library held on the display is lost with its state (its
        // Xlib may be mid-request: no more calls into it); the memory and
        // the reference this bring-up took are given back, so that the Head
        // can do without.
        visFreeList(probing.visuals, probing.visualCount);
        XFree(probing.info);
        memset(&probing, 0, sizeof probing);
        dGLCloseInstance(bringingUp);
        bringingUp = NULL;
        return "GL lib has crashed";
    }
    armGuard();
    const char *message = probeInstance(libraryList, extensionGlxVersion, display, screen, &probe,
                                        instanceOut, features);
    disarmGuard();
    bringingUp = NULL;
    return message;
}

void dGLCloseInstance(DglInstance *instance)
{
    if (!instance)
        return;
    if (instance->extraRefs) {
        instance->extraRefs--;
        return;
    }
    dGLStopThread(instance);
    if (instance->threadLetGo) {
        linkUnlink(dglGlobals.instances, instance);
        return;
    }
    // A connection whose contexts live on keeps its renderer: the library
    // would free it under them.
    for (DglLaneDisplay *each = instance->laneDisplays; each;) {
        DglLaneDisplay *next = each->next;
        bool used = false;
        for (const DglContextHandle *handle = instance->contextHandles; handle;
             handle = handle->next)
            used = used || handle->display == each->display;
        if (!used)
            XCloseDisplay(each->display);
        free(each);
        each = next;
    }
    instance->laneDisplays = NULL;
    if (instance->library)
        if (const char *message = pluginReleaseLibrary(instance->library))
            logProblem(message, __FILE__, __LINE__);
    free(dGLLane(instance).scratch);
    while (DglContextHandle *handle = instance->contextHandles)
        dGLFreeContextHandle(instance, handle);
    dGLFreeBudget(instance);
    dGLFreeWork(instance);
    linkUnlink(dglGlobals.instances, instance);
    free(instance);
}

int dGLHasInstances()
{
    return dglGlobals.instances ? 1 : 0;
}

void dGLAnnounce(const DglInstance *instance, const char *offeredVersion)
{
    const GlFeatures &features = instance->features;
    const char *path =
        instance->library ? pluginLibraryPath(instance->library) : instance->libraryList;
    const char *real = xmiscShortDisplayName(instance->display);
    // A library may answer no text at all (an indirect context that could
    // not ask the display).
    const char *renderer = features.renderer[0] ? features.renderer : "an unnamed renderer";
    const char *version = offeredVersion[0] ? offeredVersion : "of no stated version";
    // A context that is not direct sends its GL on to the display.
    char *text = features.direct
                     ? logFormat("GL for display %s is rendered inside the program by %s, "
                                 "offering GL %s (%s, in front of %s)",
                                 proxyConfig.displayName, renderer, version, path, real)
                     : logFormat("GL for display %s is rendered by display %s through the "
                                 "program's %s with %s, offering GL %s",
                                 proxyConfig.displayName, real, path, renderer, version);
    logEmit(logNoteChannel, __FILE__, __LINE__, text);
}

uint8_t *dGLGetScratch(DglInstance *instance, uint32_t size)
{
    dGLSettle(instance);
    if (dGLLane(instance).scratch && dGLLane(instance).scratchSize >= size)
        return dGLLane(instance).scratch;
    free(dGLLane(instance).scratch);
    dGLLane(instance).scratch = (uint8_t *)memAlloc(size ? size : 1);
    // A failed growth must not look like a buffer of that size later.
    dGLLane(instance).scratchSize = dGLLane(instance).scratch ? size : 0;
    return dGLLane(instance).scratch;
}

void dGLResetScratch(DglInstance *instance)
{
    dGLSettle(instance);
    free(dGLLane(instance).scratch);
    dGLLane(instance).scratch = (uint8_t *)memAlloc(dglScratchStart);
    dGLLane(instance).scratchSize = dGLLane(instance).scratch ? dglScratchStart : 0;
    if (!dGLLane(instance).scratch)
        logOutOfMemory(__FILE__, __LINE__);
}

void dGLReloadLibrary(DglInstance *instance)
{
    if (instance->contextHandles || instance->pbufferCount || instance->glxPixmapCount ||
        instance->glxWindowCount)
        return;
    // The thread's context is gone with the state; the next frame starts
    // one. A thread still busy reloads once it is idle.
    if (dGLBusy(instance)) {
        dGLReloadWhenIdle(instance);
        return;
    }
    dGLParkThreads(instance);
    dGLResetScratch(instance);
    dGLFreeWork(instance);
    logStep("GLXvorn: Last resource at %s removed, reopening GL lib ...",
            xmiscShortDisplayName(instance->display));
    // The library stays loaded (see entrypoints.h): the reload resolves its
    // entries again from the path that is open and resets the state the
    // library kept for the instance.
    char path[dglListTextSize] = "";
    if (instance->library) {
        snprintf(path, sizeof path, "%s", pluginLibraryPath(instance->library));
        if (const char *message = pluginReleaseLibrary(instance->library))
            logProblem(message, __FILE__, __LINE__);
        instance->library = NULL;
    } else {
        snprintf(path, sizeof path, "%s", instance->libraryList);
    }
    if (const char *message = dGLLoadLibrary(path, instance->glVersionCode, instance))
        logEmit(logErrorChannel, __FILE__, __LINE__, logFormat("%s", message));
    dGLLane(instance).inBeginEnd = 0;
    memset(dGLLane(instance).clientArrayOn, 0, sizeof dGLLane(instance).clientArrayOn);
}

int32_t dGLQueryInteger(DglInstance *instance, GLenum pname)
{
    dGLSettle(instance);
    // Room for the widest answer of any name (a matrix has 16).
    GLint values[16] = {0};
    instance->entryPoints.glGetIntegerv(pname, values);
    return values[0];
}

GLXFBConfig dGLFindFBConfig(DglInstance *instance, int screen, uint32_t fbconfigId)
{
    dGLSettle(instance);
    return dGLFindFBConfigBy(instance, screen, GLX_FBCONFIG_ID, fbconfigId);
}

GLXFBConfig dGLFindFBConfigBy(DglInstance *instance, int screen, int attribute, uint32_t value,
                              Display *on)
{
    dGLSettle(instance);
    const DglEntryPoints &gl = instance->entryPoints;
    Display *display = on ? on : instance->display;
    int count = 0;
    GLXFBConfig *configs = gl.glXGetFBConfigs(display, screen, &count);
    if (!configs)
        return NULL;
    GLXFBConfig found = NULL;
    for (int i = 0; i < count && !found; i++) {
        int got = 0;
        if (gl.glXGetFBConfigAttrib(display, configs[i], attribute, &got) == Success &&
            (uint32_t)got == value)
            found = configs[i];
    }
    XFree(configs);
    return found;
}

uint32_t dGLNewContextLane(const DglInstance *instance, uint32_t shareHandle)
{
    for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
        if (shareHandle && each->handle == shareHandle)
            return each->lane;
    return dGLClientIndex();
}

namespace {

// The lane's connection in the instance's list; NULL when it has none. The
// caller holds the records' lock.
Display *knownLaneDisplay(const DglInstance *instance, uint32_t lane)
{
    for (const DglLaneDisplay *each = instance->laneDisplays; each; each = each->next)
        if (each->lane == lane)
            return each->display;
    return NULL;
}

} // namespace

Display *dGLLaneDisplay(DglInstance *instance, uint32_t lane)
{
    {
        std::lock_guard<std::mutex> lock(dglRecordsLock);
        if (Display *known = knownLaneDisplay(instance, lane))
            return known;
    }
    auto *record = (DglLaneDisplay *)memCalloc(1, sizeof(DglLaneDisplay));
    if (!record) {
        logOutOfMemory(__FILE__, __LINE__);
        return instance->display;
    }
    constexpr uint64_t connectTimeoutMs = 5000;
    if (const char *message = xproxyConnectDisplay(DisplayString(instance->display),
                                                   connectTimeoutMs, &record->display)) {
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: No connection of its own for a GL client (%s): it draws in "
                          "turn with others",
                          message));
        free(record);
        return instance->display;
    }
    record->lane = lane;
    std::unique_lock<std::mutex> lock(dglRecordsLock);
    // The lane's thread and this one may have opened one each (a creation
    // that could not be handed over): the first listed stays.
    if (Display *known = knownLaneDisplay(instance, lane)) {
        lock.unlock();
        XCloseDisplay(record->display);
        free(record);
        return known;
    }
    record->next = instance->laneDisplays;
    instance->laneDisplays = record;
    return record->display;
}

Display *dGLMakerOfXid(const DglInstance *instance, uint32_t xid)
{
    auto inRange = [xid](const _XDisplay *connection) {
        return (xid & ~connection->resource_mask) == connection->resource_base;
    };
    std::lock_guard<std::mutex> lock(dglRecordsLock);
    for (const DglLaneDisplay *each = instance->laneDisplays; each; each = each->next)
        if (inRange(each->display))
            return each->display;
    return instance->display && inRange(instance->display) ? instance->display : NULL;
}

Display *dGLDisplayOfXid(const DglInstance *instance, uint32_t xid)
{
    Display *maker = dGLMakerOfXid(instance, xid);
    return maker ? maker : instance->display;
}

Display *dGLTakeLaneDisplay(DglInstance *instance, uint32_t lane)
{
    std::lock_guard<std::mutex> lock(dglRecordsLock);
    for (DglLaneDisplay **at = &instance->laneDisplays; *at; at = &(*at)->next) {
        DglLaneDisplay *record = *at;
        if (record->lane != lane)
            continue;
        *at = record->next;
        Display *display = record->display;
        free(record);
        return display;
    }
    return NULL;
}

uint32_t dGLAddContext(DglInstance *instance, GLXContext context, uint32_t shareHandle,
                       Display *display)
{
    dGLSettle(instance);
    if (!context)
        return 0;
    return dGLAddPendingContext(instance, context, shareHandle, display);
}

uint32_t dGLAddPendingContext(DglInstance *instance, GLXContext context, uint32_t shareHandle,
                              Display *display)
{
    DglContextHandle *record = (DglContextHandle *)memCalloc(1, sizeof(DglContextHandle));
    if (!record) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    record->handle = ++dglGlobals.lastHandle;
    record->context = context;
    record->group = record->handle;
    record->client = dGLClientIndex();
    record->lane = record->client;
    record->display = display ? display : instance->display;
    for (const DglContextHandle *each = instance->contextHandles; each; each = each->next) {
        if (shareHandle && each->handle == shareHandle) {
            record->group = each->group;
            record->lane = each->lane;
        }
    }
    std::lock_guard<std::mutex> lock(dglRecordsLock);
    linkAppend(instance->contextHandles, record);
    return record->handle;
}

namespace {

// A GL thread walks the records under their lock; the main thread, the only
// one that changes the list, walks it without.
std::unique_lock<std::mutex> walkRecords()
{
    return dglThreadLane ? std::unique_lock<std::mutex>(dglRecordsLock)
                         : std::unique_lock<std::mutex>();
}

// A record's context: a lane's GL thread writes it while this thread may
// walk the records (dGLSetContext).
GLXContext recordContext(const DglContextHandle *record)
{
    return std::atomic_ref<GLXContext>(const_cast<DglContextHandle *>(record)->context)
        .load(std::memory_order_acquire);
}

} // namespace

GLXContext dGLContextOfHandle(const DglInstance *instance, uint32_t handle)
{
    auto walking = walkRecords();
    for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
        if (each->handle == handle)
            return recordContext(each);
    return NULL;
}

void dGLSetContext(DglInstance *instance, uint32_t handle, GLXContext context, Display *display)
{
    std::lock_guard<std::mutex> lock(dglRecordsLock);
    for (DglContextHandle *each = instance->contextHandles; each; each = each->next) {
        if (each->handle != handle)
            continue;
        std::atomic_ref<Display *>(each->display).store(display, std::memory_order_release);
        std::atomic_ref<GLXContext>(each->context).store(context, std::memory_order_release);
    }
}

DglContextHandle *dGLCurrentContext(DglInstance *instance)
{
    dGLSettle(instance);
    uint32_t tag = dGLLane(instance).currentTag;
    if (tag == 0 || tag > instance->tagCount || !instance->tags[tag].context)
        return NULL;
    auto walking = walkRecords();
    for (DglContextHandle *each = instance->contextHandles; each; each = each->next)
        if (recordContext(each) == instance->tags[tag].context)
            return each;
    return NULL;
}

void dGLFreeContextHandle(DglInstance *instance, DglContextHandle *record)
{
    dGLWorkForgetContext(instance, record->handle, record->group);
    free(record->selectBuffer);
    free(record->feedbackBuffer);
    {
        std::lock_guard<std::mutex> lock(dglRecordsLock);
        linkUnlink(instance->contextHandles, record);
    }
    free(record);
}

void dGLRaiseError(DglInstance *instance, GLenum error)
{
    dGLSettle(instance);
    DglContextHandle *record = dGLCurrentContext(instance);
    if (record && record->pendingError == GL_NO_ERROR)
        record->pendingError = error;
}

GLenum dGLTakePendingError(DglInstance *instance)
{
    dGLSettle(instance);
    DglContextHandle *record = dGLCurrentContext(instance);
    if (!record)
        return GL_NO_ERROR;
    GLenum error = record->pendingError;
    record->pendingError = GL_NO_ERROR;
    return error;
}
