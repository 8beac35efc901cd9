// Proxy/xscreen.cpp - the screen model is not built yet: no MetaScreen can
// be made, so start-up ends where it would create the first one.
#include "Proxy/xscreen.h"

#include "Proxy/xproxy.h"

MetaScreen *scrNew()
{
    xproxyExit("Meta screens of the server model are not built yet", 1);
}

const char *scrName(const MetaScreen *screen)
{
    return screen != NULL && screen->name != NULL ? screen->name : "no screen";
}

const char *scrDescribe(const MetaScreen *)
{
    return "";
}

const char *scrHeadName(const Head *)
{
    return "no head";
}

const char *scrDescribeHead(const Head *)
{
    return "";
}
