// bench/recorded.h - what recording costs a client: the proxy's round
// trips, PolySegment and PutImage figures for a client nobody records, then
// for one recorded with every class into a plain stream, then into a
// "strong_compression" stream, each time by a recording tool that reads and
// drops the stream on its own connection.
#pragma once
#include <string>
#include <vector>

struct BenchCounts;

// Prints the table, goal: every recorded figure at least 0.75 of the
// unrecorded one. What could not be measured is appended to *problems.
void benchRunRecorded(const std::string &proxyDisplay, const BenchCounts &counts, int runs,
                      std::vector<std::string> *problems);
