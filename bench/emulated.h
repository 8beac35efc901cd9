// bench/emulated.h - the cost of an emulated visual: PutImage and GetImage
// of 500x500 images into a window of the proxy's emulated 8-bit PseudoColor
// visual beside the same into a window of its 24-bit root visual, both
// through the proxy (the proxy must be started with "emulateVisual
// PseudoColor8"). The ratio of the two is the figure: the emulated path's
// conversion is all that differs.
#pragma once
#include <string>
#include <vector>

// Prints the table; problems get a line each for what could not be measured.
void benchRunEmulated(const std::string &display, double scale, int runs,
                      std::vector<std::string> *problems);
