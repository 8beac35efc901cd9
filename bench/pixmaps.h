// bench/pixmaps.h - many resources in one client: the cost of a
// CreatePixmap (with the FreePixmap that gives its id back) while the client
// holds a thousand pixmaps and while it holds a million, on each path, in
// time and in the CPU time of the process that carries the path. A model
// whose tables stop growing with their entries shows as a cost that rises
// with the pixmaps held.
#pragma once
#include <string>
#include <vector>

class ServerProcess;

// Prints the table for the displays (direct, relay, proxy; an empty name
// keeps its column empty) and the processes carrying them (the server, the
// relay, the proxy; NULL: none to read); problems get a line each for what
// could not be measured.
void benchRunPixmaps(const std::vector<std::string> &displays,
                     const std::vector<const ServerProcess *> &carriers, double scale, int runs,
                     std::vector<std::string> *problems);
