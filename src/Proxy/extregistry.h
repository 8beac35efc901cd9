// Proxy/extregistry.h - the registry of the X extensions the proxy serves,
// one record per major opcode, filled before every run and emptied at every
// reset. Main thread only.
#pragma once

// Registers and starts the extensions once per run; NULL or a message.
const char *xmainInitExtensions();
// Empties every extension slot and runs its close hook.
void extResetAll();
