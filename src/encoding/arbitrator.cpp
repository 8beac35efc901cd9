// encoding/arbitrator.cpp - the encoder profile script and its Lua module.
#include "encoding/arbitrator.h"

#include "encoding/encode.h"
#include "encoding/layers.h"
#include "runtime/memory.h"

#include <lua.hpp>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int interfaceVersion = 1000;
const char handleType[] = "EncodingHandle";

// Behaves as the profile names below say; only the first chain of a class
// takes effect, so the order of several names in one text matters.
const char builtInScript[] = R"lua(
local E = encoder
local level = 0
local algorithm = E.algorithmUncompressed

function initialize(handle, version)
    if version < 1000 or version > 1999 then
        return "Unsupported scripting interface version"
    end
    E.registerProfile("uncompressed")
    E.registerProfile("fastCompression")
    E.registerProfile("mediumCompression")
    E.registerProfile("strongCompression")
    return "ok"
end

local profiles = {
    uncompressed = {E.algorithmUncompressed, 0},
    off = {E.algorithmUncompressed, 0},
    on = {E.algorithmMediumComplexity, 1},
    gzip_fast_compression = {E.algorithmMediumComplexity, 1},
    gzip_best_compression = {E.algorithmMediumComplexity, 9},
    encrypted = {E.algorithmEncrypted, 0},
    fast_compression = {E.algorithmLowComplexity, 0},
    fastcompression = {E.algorithmLowComplexity, 0},
    balanced_compression = {E.algorithmHighComplexity3, 0},
    medium_compression = {E.algorithmHighComplexity3, 0},
    mediumcompression = {E.algorithmHighComplexity3, 0},
    best_compression = {E.algorithmHighComplexity3, 2},
    strong_compression = {E.algorithmHighComplexity3, 2},
    strongcompression = {E.algorithmHighComplexity3, 2},
    ultra_compression = {E.algorithmHighComplexity3, 6},
}

local algorithms = {
    hc1 = E.algorithmHighComplexity,
    hc2 = E.algorithmHighComplexity2,
    hc3 = E.algorithmHighComplexity3,
    mc1 = E.algorithmMediumComplexity,
    lc1 = E.algorithmLowComplexity,
}

local function setUp(handle, name)
    if name == "raw" then
        E.disableEncodingBlockHeaders(handle)
        local result = E.disableThreads(handle)
        if string.lower(result) ~= "ok" then
            return result
        end
        return E.setDefaultAlgorithm(handle, E.algorithmUncompressed, 0)
    end
    if name == "compression" then
        return E.setDefaultAlgorithm(handle, algorithm, level)
    end
    local profile = profiles[name]
    if profile == nil then
        return "Unsupported encoding profile '" .. name .. "'"
    end
    return E.setDefaultAlgorithm(handle, profile[1], profile[2])
end

function setupProfile(handle, text)
    text = string.lower(text)
    local names = {}
    local at = 1
    -- Words end at each white-space character; an empty word ends the text.
    while true do
        local space = string.find(text, "%s", at)
        local word = string.sub(text, at, (space or 0) - 1)
        if word == "" then
            break
        end
        local key, value = string.match(word, "^([^=]*)=(.*)$")
        if key == "level" then
            level = tonumber(value)
        elseif key == "algorithm" then
            algorithm = algorithms[value] or E.algorithmUncompressed
        elseif key == nil then
            names[#names + 1] = word
        end
        if space == nil then
            break
        end
        at = space + 1
    end
    for _, name in ipairs(names) do
        local result = setUp(handle, name)
        if string.lower(result) ~= "ok" then
            return result
        end
    end
    return "ok"
end
)lua";

// ---- The profile list ----

std::recursive_mutex profileMutex;
std::vector<std::string> profileNames;
bool registrationOpen = true;

void closeRegistration()
{
    std::lock_guard<std::recursive_mutex> hold(profileMutex);
    registrationOpen = false;
}

// ---- Argument checks ----

const char *typeNameOf(lua_State *state, int index)
{
    int type = lua_type(state, index);
    if (type != LUA_TUSERDATA && type != LUA_TLIGHTUSERDATA)
        return lua_typename(state, type);
    if (!lua_getmetatable(state, index))
        return "void*";
    luaL_getmetatable(state, handleType);
    bool handle = lua_rawequal(state, -1, -2);
    lua_pop(state, 2);
    return handle ? handleType : "void*";
}

// Raised without the script position that luaL_error would put in front.
void checkCount(lua_State *state, const char *function, int least, int most)
{
    int given = lua_gettop(state);
    if (given < least || given > most) {
        lua_pushfstring(state, "Error in %s expected %d..%d args, got %d", function, least, most,
                        given);
        lua_error(state);
    }
}

int argumentError(lua_State *state, const char *function, int arg, const char *expected)
{
    lua_pushfstring(state, "Error in %s (arg %d), expected '%s' got '%s'", function, arg, expected,
                    typeNameOf(state, arg));
    return lua_error(state);
}

// nil is no Encoder (the run that only collects profile names).
Encoder *checkHandle(lua_State *state, const char *function, int arg)
{
    if (lua_isnil(state, arg))
        return NULL;
    if (strcmp(typeNameOf(state, arg), handleType) != 0)
        argumentError(state, function, arg, handleType);
    return *(Encoder **)lua_touserdata(state, arg);
}

lua_Number checkNumber(lua_State *state, const char *function, int arg, const char *expected)
{
    if (lua_type(state, arg) != LUA_TNUMBER)
        argumentError(state, function, arg, expected);
    return lua_tonumber(state, arg);
}

int toInt(lua_Number value)
{
    return value >= INT_MIN && value <= INT_MAX ? (int)value : -1;
}

void pushHandle(lua_State *state, Encoder *encoder)
{
    if (encoder == NULL) {
        lua_pushnil(state);
        return;
    }
    *(Encoder **)lua_newuserdata(state, sizeof(Encoder *)) = encoder;
    luaL_getmetatable(state, handleType);
    lua_setmetatable(state, -2);
}

// ---- The module's functions ----

int luaDatatypeXPutImage(lua_State *state)
{
    const char *name = "datatypeXPutImage";
    checkCount(state, name, 6, 6);
    unsigned v[6];
    for (int i = 0; i < 6; i++)
        v[i] = (unsigned)(long long)checkNumber(state, name, i + 1, "unsigned int const");
    char text[96];
    snprintf(text, sizeof text, "I%ux%ux%u %u %u %u", v[0], v[1], v[2], v[3], v[4], v[5]);
    lua_pushstring(state, text);
    return 1;
}

int luaDisableBlockHeaders(lua_State *state)
{
    checkCount(state, "disableEncodingBlockHeaders", 1, 1);
    if (Encoder *encoder = checkHandle(state, "disableEncodingBlockHeaders", 1))
        encDisableBlockHeaders(encoder);
    return 0;
}

int luaEnableBlockHeaders(lua_State *state)
{
    checkCount(state, "enableEncodingBlockHeaders", 1, 1);
    if (Encoder *encoder = checkHandle(state, "enableEncodingBlockHeaders", 1))
        encEnableBlockHeaders(encoder);
    return 0;
}

int luaGetInterfaceVersion(lua_State *state)
{
    checkCount(state, "getInterfaceVersion", 0, 0);
    lua_pushnumber(state, interfaceVersion);
    return 1;
}

int luaGetInterfaceVersionString(lua_State *state)
{
    checkCount(state, "getInterfaceVersionString", 0, 0);
    lua_pushstring(state, "EncoderLib Interface Version 1.0");
    return 1;
}

int luaGetProductName(lua_State *state)
{
    checkCount(state, "getProductName", 0, 0);
    lua_pushstring(state, "OrtrellOrmedis");
    return 1;
}

int luaRegisterProfile(lua_State *state)
{
    checkCount(state, "registerProfile", 1, 1);
    if (!lua_isnil(state, 1) && !lua_isstring(state, 1))
        argumentError(state, "registerProfile", 1, "char *");
    const char *name = lua_tostring(state, 1);
    std::lock_guard<std::recursive_mutex> hold(profileMutex);
    if (name && registrationOpen)
        profileNames.emplace_back(name);
    return 0;
}

// 'H' gets "S32" over any algorithm but "none": a reader may start at an 'H'
// block without the blocks before it.
int luaSetDefaultAlgorithm(lua_State *state)
{
    const char *name = "setDefaultAlgorithm";
    checkCount(state, name, 3, 3);
    Encoder *encoder = checkHandle(state, name, 1);
    int algorithm = toInt(checkNumber(state, name, 2, "Algorithms"));
    int level = toInt(checkNumber(state, name, 3, "int"));
    const CodecLayer *layer = algorithm >= 0 ? layerById((unsigned)algorithm) : NULL;
    if (layer == NULL) {
        lua_pushstring(state, "Unknown algorithm");
        return 1;
    }
    for (const char *letter = "HRI"; encoder && *letter; letter++) {
        LayerChain *chain;
        if (layerNewChain(encoder, *letter, &chain) != NULL)
            continue; // out of memory: this class goes without
        bool masked = *letter == 'H' && algorithm != 0;
        layerAddSpec(encoder, masked ? "S32" : layer->name, chain, level);
    }
    lua_pushstring(state, "ok");
    return 1;
}

int luaDisableThreads(lua_State *state)
{
    checkCount(state, "disableThreads", 1, 1);
    Encoder *encoder = checkHandle(state, "disableThreads", 1);
    const char *error = encoder ? encDisableThreads(encoder) : NULL;
    lua_pushstring(state, error ? error : "ok");
    return 1;
}

const luaL_Reg moduleFunctions[] = {
    {"datatypeXPutImage", luaDatatypeXPutImage},
    {"disableEncodingBlockHeaders", luaDisableBlockHeaders},
    {"enableEncodingBlockHeaders", luaEnableBlockHeaders},
    {"getInterfaceVersion", luaGetInterfaceVersion},
    {"getInterfaceVersionString", luaGetInterfaceVersionString},
    {"getProductName", luaGetProductName},
    {"registerProfile", luaRegisterProfile},
    {"setDefaultAlgorithm", luaSetDefaultAlgorithm},
    {"disableThreads", luaDisableThreads},
    {NULL, NULL},
};

const struct {
    const char *name;
    int value;
} moduleAlgorithms[] = {
    {"algorithmUncompressed", 0},
    {"algorithmHighComplexity", 1},
    {"algorithmHighComplexity2", 2},
    {"algorithmMediumComplexity", 3},
    {"algorithmLowComplexity", 4},
    {"algorithmLosslessImage", 5},
    {"algorithmEncrypted", 6},
    {"algorithmS32", 7},
    {"algorithmS32BE", 8},
    {"algorithmS32LE", 9},
    {"algorithmHighComplexity3", 10},
    {"algorithmAdler32Checksum", 11},
};

// ---- Running the script ----

// A copy that outlives the Lua state.
const char *luaText(lua_State *state, int index)
{
    const char *text = lua_tostring(state, index);
    return msgFormat("%s", text ? text : "(error object is not a string)");
}

// name(handle, argument) in protected mode: NULL when it returns "ok".
const char *callScript(lua_State *state, const char *name, Encoder *encoder, const char *text,
                       lua_Number number)
{
    if (!lua_checkstack(state, 4))
        return "Can't initialize scripting language for encoding";
    lua_getglobal(state, name);
    pushHandle(state, encoder);
    if (text)
        lua_pushstring(state, text);
    else
        lua_pushnumber(state, number);
    if (lua_pcall(state, 2, 1, 0) != 0) {
        const char *error = luaText(state, -1);
        lua_pop(state, 1);
        return error;
    }
    const char *result = lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : NULL;
    const char *error = result == NULL                  ? msgFormat("%s returned no text", name)
                        : strcasecmp(result, "ok") == 0 ? NULL
                                                        : msgFormat("%s", result);
    lua_pop(state, 1);
    return error;
}

// A state with the libraries, the module and the script's main chunk run.
const char *startScript(lua_State **out)
{
    *out = NULL;
    lua_State *state = luaL_newstate();
    if (state == NULL)
        return "Can't initialize scripting language for encoding";
    luaL_openlibs(state);
    luaencOpen(state);
    char *script;
    const char *chunkName;
    const char *error = arbLoadScript(&script, &chunkName);
    if (error == NULL) {
        if (luaL_loadbuffer(state, script, strlen(script), chunkName) != 0 ||
            lua_pcall(state, 0, 0, 0) != 0)
            error = luaText(state, -1);
        free(script);
    }
    if (error) {
        lua_close(state);
        return error;
    }
    *out = state;
    return NULL;
}

} // namespace

void luaencOpen(lua_State *state)
{
    luaL_newmetatable(state, handleType);
    lua_pop(state, 1);
    luaL_register(state, "encoder", moduleFunctions);
    lua_pushstring(state, "H");
    lua_setfield(state, -2, "datatypeHeader");
    lua_pushstring(state, "R");
    lua_setfield(state, -2, "datatypeXRequests");
    for (const auto &algorithm : moduleAlgorithms) {
        lua_pushnumber(state, algorithm.value);
        lua_setfield(state, -2, algorithm.name);
    }
    lua_pop(state, 1);
}

const char *arbLoadScript(char **script, const char **chunkName)
{
    *script = NULL;
    const char *path = getenv("XENCODING_PROFILE");
    if (path == NULL) {
        *chunkName = "=built-in encoder profile";
        *script = memStrdup(builtInScript);
        return *script ? NULL : msgOutOfMemory(__FILE__, __LINE__);
    }
    *chunkName = msgFormat("=%s", path);
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        return msgFormat("Can't open encoding profile script %s: %s", path, strerror(errno));
    std::string text;
    char piece[4096];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, file)) > 0)
        text.append(piece, got);
    int error = ferror(file) ? errno : 0;
    fclose(file);
    if (error)
        return msgFormat("Can't read encoding profile script %s: %s", path, strerror(error));
    *script = memStrdup(text.c_str());
    return *script ? NULL : msgOutOfMemory(__FILE__, __LINE__);
}

const char *arbInit(Encoder *encoder)
{
    lua_State *state;
    const char *error = startScript(&state);
    if (error)
        return error;
    error = callScript(state, "initialize", encoder, NULL, interfaceVersion);
    closeRegistration();
    if (error) {
        lua_close(state);
        return error;
    }
    encoder->profileState = state;
    return NULL;
}

const char *arbSetupProfile(Encoder *encoder, const char *profile)
{
    if (encoder->profileState == NULL)
        return "Can't initialize scripting language for encoding";
    return callScript(encoder->profileState, "setupProfile", encoder, profile, 0);
}

void arbClose(Encoder *encoder)
{
    if (encoder->profileState)
        lua_close(encoder->profileState);
    encoder->profileState = NULL;
}

const char *arbReadProfiles()
{
    std::lock_guard<std::recursive_mutex> hold(profileMutex);
    if (!profileNames.empty())
        return NULL;
    lua_State *state;
    const char *error = startScript(&state);
    if (error == NULL) {
        error = callScript(state, "initialize", NULL, NULL, interfaceVersion);
        lua_close(state);
    }
    closeRegistration();
    return error ? msgFormat("Can't read encoding profiles: %s", error) : NULL;
}

const char *arbProfileName(int index)
{
    std::lock_guard<std::recursive_mutex> hold(profileMutex);
    return index >= 0 && (size_t)index < profileNames.size() ? profileNames[index].c_str() : NULL;
}
