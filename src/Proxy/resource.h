// Proxy/resource.h - the resource table: per client row, the resource ids
// of that client with their kind and object. Main thread only.
#pragma once
#include <cstdint>

// Initialises a client's row (64 empty buckets, no entries).
void resInitRow(uint32_t row);
// Frees the resources of every row, 1023 down to 0; run at every reset.
void resFreeAll();
