// fuzz/profile_fuzzer.cpp - libFuzzer target of the multimedia profile reader.
//
// Input: the bytes of a profile file, written to a scratch file that
// XMULTIMEDIA_PROFILES names and read afresh for each input. No file may
// crash, read out of bounds or hang (scripts/fuzz sets -timeout), however its
// includes nest, repeat or cycle; a load that succeeds must leave every
// profile with packed settings within mmSettingsLimit, found again by its
// name; a load that fails must leave none. The profiles are freed after each
// input, so LeakSanitizer sees anything left behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>
#include <unistd.h>

#include "encoding/multimedia.h"
#include "runtime/logging.h"

namespace {

std::string scratch;
std::string path;

void dropLog(LogChannel *, const char *, int, const char *) {}

void removeScratch()
{
    unlink(path.c_str());
    rmdir(scratch.c_str());
}

[[noreturn]] void fail(const char *what, const MultimediaProfile *profile)
{
    fprintf(stderr, "profile_fuzzer: %s (profile '%s')\n", what, profile ? profile->name : "");
    abort();
}

size_t packedLength(const char *settings)
{
    size_t length = 0;
    while (settings[length] != '\0') {
        length += strlen(settings + length) + 1;
        length += strlen(settings + length) + 1;
    }
    return length + 1;
}

void checkLoaded()
{
    int count = 0;
    for (const MultimediaProfile *profile; (profile = mmProfileAt(count)) != NULL; count++) {
        if (profile->settings == NULL)
            fail("settings missing", profile);
        if (packedLength(profile->settings) > mmSettingsLimit)
            fail("settings past their bound", profile);
        const MultimediaProfile *found = mmLookupProfile(profile->name);
        if (found == NULL || strcasecmp(found->name, profile->name) != 0)
            fail("not found by its name", profile);
    }
    if (atoi(mmGetSetting("QVTprofilesCount")) != count)
        fail("count differs", NULL);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *temporary = getenv("TMPDIR");
    std::string pattern = std::string(temporary ? temporary : "/tmp") + "/profile-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == NULL)
        abort();
    scratch = pattern;
    path = scratch + "/profiles";
    atexit(removeScratch);
    setenv("XMULTIMEDIA_PROFILES", path.c_str(), 1);
    logWriteHook = dropLog;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == NULL || fwrite(data, 1, size, file) != size || fclose(file) != 0)
        abort();
    mmUnloadProfiles();
    if (mmLoadProfiles() == NULL)
        checkLoaded();
    else if (mmProfileAt(0) != NULL)
        fail("a failed load left profiles", mmProfileAt(0));
    mmUnloadProfiles();
    return 0;
}
