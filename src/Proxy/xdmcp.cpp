// Proxy/xdmcp.cpp - the XDMCP client is not built yet; it never leaves the
// off state, but keeps the addresses access control registers for it.
#include "Proxy/xdmcp.h"

#include <vector>

struct XdmcpAddress {
    int family;
    std::vector<uint8_t> bytes;
};

static std::vector<XdmcpAddress> connections;
static std::vector<sockaddr_in> broadcasts;

void xdmcpRestart()
{
}

void xdmcpRegisterConnection(int family, const uint8_t *address, int length)
{
    connections.push_back(XdmcpAddress{family, std::vector<uint8_t>(address, address + length)});
}

void xdmcpRegisterBroadcastAddress(const sockaddr_in *address)
{
    broadcasts.push_back(*address);
}

uint32_t xdmcpConnectionCount()
{
    return (uint32_t)connections.size();
}

uint32_t xdmcpBroadcastCount()
{
    return (uint32_t)broadcasts.size();
}
