// Proxy/road/bigread.h - the reader thread: the rest of a client's large
// request (an image, mostly) is read there, so that the main thread, which
// would otherwise spend a flood of images in read() and never sleep, waits
// in poll and wakes at once for a client that sends a small request. On a
// loaded machine a thread that never sleeps waits for the CPU behind every
// other busy process at each of a round trip's two hops; one that sleeps
// gets it as it wakes.
//
// Only the bytes move over: the request's block (ProxyClient::parser.big)
// was made here, and the thread fills what it still lacks, no more. The
// client is not read here meanwhile (ProxyClient::bigRead set, readOrder
// NULL); once the block is full, or the connection ended, the main thread
// learns it through an event descriptor in its loop and goes on with the
// client as if it had read the bytes itself. Nothing else of the client
// belongs to the thread.
#pragma once
#include <cstddef>
#include <cstdint>

struct ProxyClient;

// The program reads large requests on the thread; off (the default) every
// byte is read on the main thread, as the road's tests expect.
extern bool bigReadOn;

// Hands what the client's large request still lacks to the reader thread,
// when it lacks enough to be worth it; its readOrder is cancelled. False
// when it stays here (off, too little missing, no thread).
bool bigReadHandOff(ProxyClient *client);
// Takes the request back from the thread, filled as far as it got, before
// the connection or its block goes; at once when none is there.
void bigReadCancel(ProxyClient *client);
// Jobs handed to the thread and not yet ended here.
size_t bigReadJobs();
