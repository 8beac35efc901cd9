// bench/clients.h - the figures of many clients at once: 1, 8 and 32
// clients on one display, each on its own connection and its own thread,
// started together and each doing the same work; the CPU time that the
// path's process spent per unit of that work; and the resident memory of
// the processes around a burst of 32 image clients.
#pragma once
#include <string>
#include <vector>

class ServerProcess;

// displays and carriers hold the direct, relay and proxy paths in that
// order (an empty display or a null carrier: that column stays empty).
// Prints the tables; what could not be measured is appended to *problems.
// Takes about ten seconds more than the figures: the memory is read again
// ten seconds after the last image clients of the proxy ended.
void benchRunClients(const std::vector<std::string> &displays,
                     const std::vector<const ServerProcess *> &carriers, double scale, int runs,
                     std::vector<std::string> *problems);
