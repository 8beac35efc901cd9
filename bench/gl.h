// bench/gl.h - GL frames per second: the benchmark's own gears client
// (ortglgears) on three paths, one after the other in every run:
//   direct  the client's GL library renders itself (LIBGL_ALWAYS_SOFTWARE)
//           and draws on the run's Xvfb;
//   proxy   the client's GL goes indirect (LIBGL_ALWAYS_INDIRECT) to a proxy
//           of its own in front of the same Xvfb, whose Head renders GL
//           itself ("glxVorn on"), with its own GL library;
//   relay   the client's GL goes indirect through a plain byte relay to a
//           second Xvfb with the display's own indirect GL (+iglx): a
//           reference, which draws nothing where that GL renders nothing.
// Each path twice: the gears in display lists (as glxgears draws them) and
// in glBegin/glEnd every frame. Goal: the proxy's frames per second of the
// display lists at least 0.8 of direct.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct BenchAuthority;
class ServerProcess;

// xvfb: the run's Xvfb (the direct path); proxyCommand: the command that
// starts the proxy with a "glxVorn on" Head, as ortbench's --proxy-command
// (empty: no proxy row). The proxy, the second Xvfb and its relay are
// started here and ended before it returns. What could not be measured is
// appended to *problems.
void benchRunGl(const ServerProcess &xvfb, const std::string &proxyCommand,
                const BenchAuthority *authority, double scale, int runs,
                std::vector<std::string> *problems);

// The gears client beside this program, where the build puts both.
std::string benchGlClientPath();
// Starts the gears client argv (argv[0] the program) on display, sending its
// GL to the display (indirect) or rendering itself; *in is then
// its standard input's write end in[1], out[0] the read end of its output
// (both streams). Its process id; -1 with *error when it could not be
// started (the pipes then closed).
pid_t benchStartGlClient(const char *const *argv, const std::string &display, bool indirect,
                         int in[2], int out[2], std::string *error);
// Reads the client's output (standard output and error together) into
// *output until it holds marker after from (an empty marker: until the
// client ends) or the deadline passes; false when the marker did not come.
bool benchReadUntil(int fd, std::chrono::steady_clock::time_point deadline, const char *marker,
                    size_t from, std::string *output);
