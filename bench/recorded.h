// bench/recorded.h - what recording costs a client: the proxy's round
// trips, PolySegment and PutImage figures for a client nobody records, then
// for one recorded with every class into a plain stream, then into a
// "strong_compression" stream, each time by a recording tool that reads and
// drops the stream on its own connection; and for an unrecorded client while
// a plain Recording of another, idle client runs ("beside"). PutImage of the
// one-byte image and of a varied one; then both against the ceilings of
// ceilings.h, measured in the same run.
#pragma once
#include <string>
#include <vector>

struct BenchCounts;
class ServerProcess;

// Prints the table, goals: every recorded figure at least 0.75 of the
// unrecorded one, the unrecorded client beside a Recording at least 0.95.
// What could not be measured is appended to *problems.
// proxy, when the bench started it, gives the CPU time of each figure.
void benchRunRecorded(const std::string &proxyDisplay, const ServerProcess *proxy,
                      const BenchCounts &counts, int runs, std::vector<std::string> *problems);
