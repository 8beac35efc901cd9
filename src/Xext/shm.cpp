// Xext/shm.cpp - MIT-SHM: the records of the segments the proxy attached
// for its clients and their release. The request handlers come with the
// extension.
#include "Xext/shm.h"

#include <cerrno>
#include <cstdlib>
#include <sys/shm.h>

#include "Proxy/xcore.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

void shmReleaseSegment(ShmClientSegment *segment)
{
    if (segment->extraReferences > 0) {
        segment->extraReferences--;
        return;
    }
    // The record goes even when the detach fails: nothing could retry it.
    if (shmdt(segment->address) != 0)
        logEmit(logProblemChannel, "Xext/shm.c", __LINE__,
                logFormat("shmdt() failed: %s", msgErrno(errno)));
    linkUnlink(proxyState->extensions.shmSegments, segment);
    free(segment);
}
