// Xext/trell/snapshot.cpp - what a snapshot does for a Recording so far: its
// time-delta interval takes effect and the snapshot mark of the blocks is
// cleared again. The snapshot's content (header, screens, atoms, the state
// copy) is written by none yet.
#include "Xext/trell/requests.h"

#include "Xext/trell/recording.h"
#include "runtime/orders.h"

const char *trellSnapshot(Recording *recording, uint32_t, uint32_t, uint32_t deltaInterval)
{
    recording->snapshotMode = 1;
    recording->deltaInterval = deltaInterval;
    recording->nextDeltaDue =
        deltaInterval ? (uint64_t)loopNowMs() + deltaInterval : ~(uint64_t)0;
    recording->snapshotMode = 0;
    return NULL;
}
