// encoding/arbitrator.h - encoder profiles: the Lua 5.1 profile script, run
// in a state of its own per Encoder, and its module `encoder`, whose functions
// set up the Encoder's layer chains.
//
// The script is the file named by XENCODING_PROFILE (read again for every
// Encoder), or the built-in one. It defines initialize(handle, version) and
// setupProfile(handle, text); each returns "ok" (any case) or the failure
// text. Lua errors (syntax, a raising script, a module function given bad
// arguments) become the failure text as Lua words them; the process goes on.
//
// The profile names that scripts register are kept once per process, from
// the first initialize that runs; later registrations have no effect.
#pragma once

struct Encoder;
struct lua_State;

// A Lua state for the Encoder (encoder->profileState) with the standard
// libraries and the module, the script's main chunk run and initialize called.
const char *arbInit(Encoder *encoder);
// setupProfile(handle, text).
const char *arbSetupProfile(Encoder *encoder, const char *profile);
// Closes the Encoder's Lua state (none is fine).
void arbClose(Encoder *encoder);
// Fills the profile list once per process (a state of its own runs the script
// and initialize(nil, 1000)); "Can't read encoding profiles: <text>".
const char *arbReadProfiles();
// The index-th registered profile name; NULL past the last.
const char *arbProfileName(int index);
// The script text in *script (heap, the caller's to free).
const char *arbLoadScript(char **script, const char **chunkName);
// Registers the module `encoder` in the state (leaves nothing on the stack).
void luaencOpen(lua_State *state);
