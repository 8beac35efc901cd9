// bench/windows.h - another client's round trips right after a burst of
// windows: one client creates, maps and destroys 100,000 windows, then a
// second client, connected all along, times its round trips. Whatever the
// proxy keeps for a while of each destroyed window must not weigh on the
// work of the others (goal: the proxy's median round trip after the burst at
// most 1.2 times its median before it).
#pragma once
#include <string>
#include <vector>

class ServerProcess;

// Prints the table for the displays (direct, relay, proxy; an empty name
// keeps its row empty) and the processes carrying them (the server, the
// relay, the proxy; NULL: none to read); problems get a line each for what
// could not be measured.
void benchRunWindowBurst(const std::vector<std::string> &displays,
                         const std::vector<const ServerProcess *> &carriers, double scale,
                         int runs, std::vector<std::string> *problems);
