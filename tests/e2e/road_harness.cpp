// e2e/road_harness.cpp - the road's pass-through test bed, shared with the
// unit tests of tests/Proxy, compiled into the end-to-end program as well.
#include "Proxy/road/passthrough.cpp"
