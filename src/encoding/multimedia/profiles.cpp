// encoding/multimedia/profiles.cpp - reading the multimedia profile file and
// answering setting and profile queries from it.
#include "encoding/multimedia.h"

#include "runtime/configfile.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/system.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const char profilesVariable[] = "XMULTIMEDIA_PROFILES";
const char defaultProfileName[] = "QVTdefaultSettings";
constexpr int profileGrowth = 1024;

// A packed list of "key\0value\0" pairs under construction; the terminating
// empty key is added when the list is finished.
struct PackedPairs {
    char *data;
    size_t length;
    size_t capacity;
};

// Profiles as read, before includes are expanded: one raw list per profile.
struct ProfileTable {
    MultimediaProfile *profiles;
    PackedPairs *raw;
    int count;
    int capacity;
};

ProfileTable table;
bool loadAttempted;
bool loadFailed;
char loadMessage[1024]; // the first load's message; ring texts do not last

bool packAppend(PackedPairs *pairs, const char *text, size_t n)
{
    if (pairs->length + n > pairs->capacity) {
        size_t capacity = pairs->capacity ? pairs->capacity : 256;
        while (capacity < pairs->length + n)
            capacity *= 2;
        char *data = static_cast<char *>(memRealloc(pairs->data, capacity));
        if (data == NULL)
            return false;
        pairs->data = data;
        pairs->capacity = capacity;
    }
    memcpy(pairs->data + pairs->length, text, n);
    pairs->length += n;
    return true;
}

bool packPair(PackedPairs *pairs, const char *key, const char *value)
{
    return packAppend(pairs, key, strlen(key) + 1) && packAppend(pairs, value, strlen(value) + 1);
}

bool growTable()
{
    int capacity = table.capacity + profileGrowth;
    void *profiles = memRealloc(table.profiles, capacity * sizeof(MultimediaProfile));
    if (profiles == NULL)
        return false;
    table.profiles = static_cast<MultimediaProfile *>(profiles);
    void *raw = memRealloc(table.raw, capacity * sizeof(PackedPairs));
    if (raw == NULL)
        return false;
    table.raw = static_cast<PackedPairs *>(raw);
    table.capacity = capacity;
    return true;
}

const char *startProfile(const char *name)
{
    if (table.count == table.capacity && !growTable())
        return logOutOfMemory(__FILE__, __LINE__);
    MultimediaProfile *profile = &table.profiles[table.count];
    memset(profile, 0, sizeof *profile);
    strCopyBounded(profile->name, name, sizeof profile->name);
    memset(&table.raw[table.count], 0, sizeof(PackedPairs));
    table.count++;
    return NULL;
}

void setAlias(MultimediaProfile *profile, const char *alias)
{
    if (profile->firstAlias[0] == '\0')
        strCopyBounded(profile->firstAlias, alias, sizeof profile->firstAlias);
    else
        strCopyBounded(profile->secondAlias, alias, sizeof profile->secondAlias);
}

const char *pairValue(const char *pairs, size_t length, const char *key)
{
    for (size_t at = 0; at < length && pairs[at] != '\0';) {
        const char *name = pairs + at;
        const char *value = name + strlen(name) + 1;
        if (strcasecmp(name, key) == 0)
            return value;
        at = static_cast<size_t>(value - pairs) + strlen(value) + 1;
    }
    return NULL;
}

int findByName(const char *name)
{
    for (int i = 0; i < table.count; i++)
        if (strcasecmp(table.profiles[i].name, name) == 0)
            return i;
    return -1;
}

int findProfile(const char *name)
{
    for (int i = 0; i < table.count; i++)
        if (strcasecmp(table.profiles[i].name, name) == 0)
            return i;
    for (int i = 0; i < table.count; i++)
        if (table.profiles[i].firstAlias[0] && strcasecmp(table.profiles[i].firstAlias, name) == 0)
            return i;
    for (int i = 0; i < table.count; i++)
        if (table.profiles[i].secondAlias[0] &&
            strcasecmp(table.profiles[i].secondAlias, name) == 0)
            return i;
    return -1;
}

// A condition of the profile file reads only the default profile's pairs as
// read so far, and "Linux"; the built-in values answer the library alone.
bool conditionHolds(const char *condition)
{
    const char *value = NULL;
    int index = findByName(defaultProfileName);
    if (index >= 0)
        value = pairValue(table.raw[index].data, table.raw[index].length, condition);
    if (value == NULL && strcasecmp(condition, "Linux") == 0)
        value = "1";
    if (value == NULL)
        return false;
    char *end;
    long number = strtol(value, &end, 10);
    return end != value && number != 0;
}

// State of one read of the profile file.
struct ReadState {
    int skippedLine; // a failed condition skips the unconditioned rest of its line
};

const char *takeStatement(const char *name, const char *value, int line, void *userData)
{
    ReadState *state = static_cast<ReadState *>(userData);
    if (strcasecmp(name, "Name") == 0)
        return startProfile(value);
    if (table.count == 0)
        return NULL;
    if (strcasecmp(name, "Alias") == 0) {
        setAlias(&table.profiles[table.count - 1], value);
        return NULL;
    }
    const char *colon = strchr(name, ':');
    if (colon != NULL) {
        char *condition = strDupN(name, static_cast<size_t>(colon - name));
        if (condition == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
        bool holds = conditionHolds(condition);
        free(condition);
        if (!holds) {
            state->skippedLine = line;
            return NULL;
        }
        name = colon + 1;
    } else if (line == state->skippedLine) {
        return NULL;
    }
    if (!packPair(&table.raw[table.count - 1], name, value))
        return logOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

// One profile's expansion: includes are followed depth first, each profile
// at most once on the way down (a cycle is reported and its include dropped),
// and the work is bounded, so that neither a cycle nor a file that includes
// the same profiles over and over can grow memory or time without end.
struct Expansion {
    int root;
    bool *active;
    int includes; // include expansions so far
    PackedPairs out;
};

const char *settingsTooLong(int root)
{
    return msgFormat("Invalid multimedia profile '%s': its settings exceed %zu bytes",
                     table.profiles[root].name, mmSettingsLimit);
}

const char *expandInto(Expansion *expansion, int index)
{
    expansion->active[index] = true;
    const PackedPairs &raw = table.raw[index];
    for (size_t at = 0; at < raw.length;) {
        const char *key = raw.data + at;
        const char *value = key + strlen(key) + 1;
        at = static_cast<size_t>(value - raw.data) + strlen(value) + 1;
        if (value[0] != '\0') {
            // Room for the pair and the list's closing empty key.
            if (expansion->out.length + strlen(key) + strlen(value) + 3 > mmSettingsLimit)
                return settingsTooLong(expansion->root);
            if (!packPair(&expansion->out, key, value))
                return logOutOfMemory(__FILE__, __LINE__);
            continue;
        }
        int included = findProfile(key);
        if (included < 0)
            continue;
        if (expansion->active[included]) {
            logEmit(logWarningChannel, __FILE__, __LINE__,
                    logFormat("Multimedia profile '%s' includes '%s' again: include cycle dropped",
                              table.profiles[index].name, table.profiles[included].name));
            continue;
        }
        if (++expansion->includes > mmIncludeLimit)
            return msgFormat("Invalid multimedia profile '%s': more than %d includes",
                             table.profiles[expansion->root].name, mmIncludeLimit);
        const char *result = expandInto(expansion, included);
        if (result != NULL)
            return result;
    }
    expansion->active[index] = false;
    return NULL;
}

const char *expandAll()
{
    bool *active = static_cast<bool *>(memCalloc(table.count ? table.count : 1, sizeof(bool)));
    if (active == NULL)
        return logOutOfMemory(__FILE__, __LINE__);
    const char *result = NULL;
    for (int i = 0; i < table.count && result == NULL; i++) {
        Expansion expansion = {i, active, 0, {}};
        memset(active, 0, size_t(table.count) * sizeof(bool));
        result = expandInto(&expansion, i);
        if (result == NULL && !packAppend(&expansion.out, "", 1))
            result = logOutOfMemory(__FILE__, __LINE__);
        if (result != NULL)
            free(expansion.out.data);
        else
            table.profiles[i].settings = expansion.out.data;
    }
    free(active);
    return result;
}

void releaseRaw()
{
    for (int i = 0; i < table.count; i++)
        free(table.raw[i].data);
    free(table.raw);
    table.raw = NULL;
}

void freeTable()
{
    for (int i = 0; i < table.count; i++)
        free(table.profiles[i].settings);
    free(table.profiles);
    table = ProfileTable{};
}

const char *readProfiles()
{
    const char *path = getenv(profilesVariable);
    if (path == NULL)
        return msgFormat("Environment variable %s not set - Be sure to start the wrapper script",
                         profilesVariable);
    ReadState state = {-1};
    const char *result = cfgReadFile(path, takeStatement, &state);
    if (result == NULL)
        result = expandAll();
    releaseRaw();
    return result;
}

} // namespace

const char *mmLoadProfiles()
{
    if (!loadAttempted) {
        loadAttempted = true;
        const char *result = readProfiles();
        loadFailed = result != NULL;
        if (loadFailed) {
            strCopyBounded(loadMessage, result, sizeof loadMessage);
            freeTable();
        }
    }
    return loadFailed ? loadMessage : NULL;
}

void mmUnloadProfiles()
{
    freeTable();
    loadAttempted = false;
    loadFailed = false;
}

const char *mmSettingsValue(const char *settings, const char *key)
{
    if (settings == NULL)
        return NULL;
    size_t length = 0;
    while (settings[length] != '\0') {
        length += strlen(settings + length) + 1;
        length += strlen(settings + length) + 1;
    }
    return pairValue(settings, length, key);
}

const MultimediaProfile *mmProfileAt(int index)
{
    return index >= 0 && index < table.count ? &table.profiles[index] : NULL;
}

const MultimediaProfile *mmLookupProfile(const char *name)
{
    int index = findProfile(name);
    return index < 0 ? NULL : &table.profiles[index];
}

const char *mmGetSetting(const char *key)
{
    static char number[16];
    int index = findByName(defaultProfileName);
    if (index >= 0 && table.profiles[index].settings != NULL) {
        const char *value = mmSettingsValue(table.profiles[index].settings, key);
        if (value != NULL)
            return value;
    }
    static const struct {
        const char *key;
        const char *value;
    } builtIn[] = {
        {"QVTlibName", "ZUDuv"},   {"QVTlibVersion", "1.0"},      {"QVTprofilesVersion", "1.0"},
        {"QVTreadSize", "100000"}, {"QVTwriteTimeout", "60000s"}, {"Linux", "1"},
    };
    for (const auto &entry : builtIn)
        if (strcasecmp(entry.key, key) == 0)
            return entry.value;
    if (strcasecmp(key, "QVTprofilesPath") == 0) {
        const char *path = getenv(profilesVariable);
        return path ? path : "";
    }
    if (strcasecmp(key, "QVTprofilesCount") == 0) {
        snprintf(number, sizeof number, "%d", table.count);
        return number;
    }
    return "";
}

// ---- Matching settings texts ----

namespace {

bool settingsHold(const char *settings, const char *key, const char *value)
{
    for (const char *name = settings; name != NULL && name[0] != '\0';) {
        const char *pairValue = name + strlen(name) + 1;
        if (strcasecmp(name, key) == 0 && (value[0] == '\0' || strcmp(pairValue, value) == 0))
            return true;
        name = pairValue + strlen(pairValue) + 1;
    }
    return false;
}

} // namespace

const MultimediaProfile *mmMatchProfile(const char *settingsText, int n)
{
    for (int i = 0; i < table.count; i++) {
        bool holds = true;
        for (const char *cursor = settingsText; holds && *cursor != '\0';) {
            char *name, *value;
            if (cfgSplitStatement(&cursor, &name, &value) != NULL)
                return NULL;
            if (name[0] != '\0')
                holds = settingsHold(table.profiles[i].settings, name, value);
            free(name);
            free(value);
        }
        if (holds && n-- == 0)
            return &table.profiles[i];
    }
    return NULL;
}

char *mmSpecValue(const char *settingsText, const char *key)
{
    char *found = NULL;
    for (const char *cursor = settingsText; *cursor != '\0';) {
        char *name, *value;
        if (cfgSplitStatement(&cursor, &name, &value) != NULL)
            break;
        if (strcasecmp(name, key) == 0) {
            free(found);
            found = value;
            value = NULL;
        }
        free(name);
        free(value);
    }
    return found;
}
