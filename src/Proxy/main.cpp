// Proxy/main.cpp - the program entry: start-up in its fixed order, then the
// run cycle.
#include "Proxy/files.h"
#include "runtime/logging.h"

#include <cstdlib>

int main(int argc, char **argv)
{
    static char lang[] = "LANG=C";
    putenv(lang);
    if (logInit(argc, argv, filesVersionString(), filesRevisionString()))
        filesVersionReport();
    // The configuration language, the listeners and the real display come
    // next; until they exist the proxy says so instead of pretending to serve.
    logFatal(__FILE__, __LINE__, logFormat("Serving X clients is not built yet; only --version works"));
    return 1;
}
