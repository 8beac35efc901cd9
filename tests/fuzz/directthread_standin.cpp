// fuzz/directthread_standin.cpp - the GL thread of a direct instance for the
// executors' fuzzers: everything runs on the fuzzer's one thread, as the
// executors run there once the thread has taken a request.
#include "Xext/glx/direct/directthread.h"

#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/instance.h"
#include "xhelpers/xtarget.h"

thread_local DglLane *dglThreadLane = nullptr;
// The executors' bookkeeping locks, which the instance's own file defines.
std::recursive_mutex dglSharedLock;
std::mutex dglRecordsLock;

bool dGLDetachRender(DglInstance *, uint32_t, const uint8_t *, const uint8_t *, bool)
{
    return false;
}
bool dGLDetachSwap(DglInstance *, uint32_t, uint32_t)
{
    return false;
}
void dGLCarryPrimitive(DglInstance *, uint32_t) {}
void dGLSettle(DglInstance *) {}
void dGLTakeLibrary(DglInstance *) {}
bool dGLOnThread()
{
    return false;
}
const char *dGLClientName()
{
    return "the fuzzer";
}
uint32_t dGLClientIndex()
{
    return 0;
}
bool dGLSingleDetachable(uint8_t)
{
    return false;
}
bool dGLDetachRequest(DglInstance *, uint32_t, const uint8_t *, uint32_t, DglRequestRunner)
{
    return false;
}
void dGLWhenIdle(DglInstance *, std::function<void()> work)
{
    work();
}
void dGLAtJobEnd(std::function<void()> work)
{
    work();
}
DglEntryPoints &dGLEnter(DglInstance *instance, uint32_t tag)
{
    if (tag != dGLLane(instance).currentTag)
        dGLMakeCurrent(instance, tag);
    return instance->entryPoints;
}
// The tags' library calls on the display run under a trap of its errors;
// the fuzzers bind no drawable of the display.
void xtgtTrapErrors(Display *) {}
int xtgtUntrapErrors()
{
    return 0;
}
void dGLWhenLaneIdle(DglInstance *, uint32_t, std::function<void()> work)
{
    work();
}
void dGLTakeTag(DglInstance *, uint32_t) {}
// One connection: the fuzzers' contexts are all made on the instance's.
Display *dGLTagDisplay(const DglInstance *instance, uint32_t)
{
    return instance->display;
}
Display *dGLDisplayOfXid(const DglInstance *instance, uint32_t)
{
    return instance->display;
}
Display *dGLMakerOfXid(const DglInstance *, uint32_t)
{
    return NULL;
}
