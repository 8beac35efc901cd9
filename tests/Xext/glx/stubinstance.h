// Xext/glx/stubinstance.h - a direct-rendering instance whose GL table is
// all do-nothing entries, for executor tests that set the few entries they
// watch: whatever else an executor calls answers 0 and touches nothing.
#pragma once
#include <cstring>
#include <memory>

#include "Xext/glx/direct/entrypoints.h"
#include "Xext/glx/direct/instance.h"

// With tag 1 current, as after a client's MakeCurrent.
inline std::unique_ptr<DglInstance> stubInstance()
{
    auto instance = std::make_unique<DglInstance>();
    for (uint32_t i = 0; i < dglEntryRowCount; i++)
        memcpy(reinterpret_cast<uint8_t *>(&instance->entryPoints) + dglEntryRows[i].offset,
               &dglEntryRows[i].stub, sizeof dglEntryRows[i].stub);
    dGLLane(instance.get()).currentTag = 1;
    instance->tagCount = 1;
    return instance;
}
