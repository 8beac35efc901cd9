// Proxy/requests/xerror.h - the core errors of the real display on their way to the
// client: given the client's sequence number, logged with a short detail
// text on the Xerror channel, counted, seen by the recorder and passed on in
// protocol order. The proxy never hides a core error and never changes its
// code or bad value.
//
// No state of its own. Main thread only.
#pragma once
#include <cstdint>

// "BadRequest" ... "BadImplementation" for codes 1-17, else "Unsupported".
const char *xerrorCoreName(uint32_t code);
// The text logged for an error: the code's name with its bad value as the
// code shows it (an id in hex, an atom in decimal, a value in decimal below
// 1000 and in hex above); "Unsupported #<code> (<value>)" for codes without
// a core meaning. In the message ring.
const char *xerrorDetailText(uint32_t code, uint32_t badValue);
// errorHandlers entry of codes 1-17 (currentLink and currentClient set):
// the sequence mapped, logged, counted, sent with the layout "bbsis".
int xerrorCoreError(uint8_t *error);
