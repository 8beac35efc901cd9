// bench/fairness.h - a bystander's round trips while four clients flood:
// one connection, there all along, sends GetInputFocus once every 10 ms
// and times each reply while four other clients send as fast as they can
// and never wait for a reply. Two floods, each on two paths:
//   GL       four gears clients (ortglgears --flood, display lists, a swap
//            each frame) sending their GL indirectly to a program whose
//            Head renders GL itself ("glxVorn on"), against the same four
//            rendering by themselves (LIBGL_ALWAYS_SOFTWARE) through that
//            same program, which then carries their images;
//   PutImage four clients each putting 1 MB images (512x512x32, one
//            request each) through the program, against the same four
//            through the plain byte relay.
// The program must not let the floods starve the bystander: goals, of the
// first path against the second, the median round trip at most 1.5 times
// and the longest at most 3 times.
#pragma once
#include <string>
#include <vector>

struct BenchAuthority;
class ServerProcess;

// xvfb: the run's Xvfb; proxyDisplay and relayDisplay: the program and the
// relay in front of it (empty: that row stays empty); glProxyCommand: the
// command that starts a program with a "glxVorn on" Head, as ortbench's
// --gl-proxy-command, started here and ended before it returns (empty: no
// GL rows). What could not be measured is appended to *problems.
void benchRunFairness(const ServerProcess &xvfb, const std::string &proxyDisplay,
                      const std::string &relayDisplay, const std::string &glProxyCommand,
                      const BenchAuthority *authority, double scale, int runs,
                      std::vector<std::string> *problems);
