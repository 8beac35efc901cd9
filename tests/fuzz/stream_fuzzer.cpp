// fuzz/stream_fuzzer.cpp - libFuzzer target of the settings text with which
// an X client opens a multimedia stream.
//
// Input: a first byte of option bits, then the text. Profiles of a fixed
// file take part: one that names itself, two whose settings fill most of a
// stream's room, sides of every method. No text may crash, read out of
// bounds or hang; an open that succeeds leaves a stream whose recorded pairs
// stay within mmSettingsLimit and read back through the queries; one that
// fails leaves no stream and a message. Streams are opened and destroyed,
// never started, so nothing runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <X11/Xlib.h>

#include "encoding/multimedia.h"
#include "runtime/logging.h"

// The image helpers draw with a GC of the proxy's; opening streams never draws.
GC dispDepthGC(Display *, int, int)
{
    abort();
}

namespace {

std::string scratch;
std::string path;

const char profiles[] =
    "Name = QVTdefaultSettings\nQVTreadSize = 512\n"
    "Name = loop\nAlias = again\nQVTname = loop\n"
    "Name = wide1\nA = "
    "0123456789012345678901234567890123456789012345678901234567890123456789"
    "0123456789012345678901234567890123456789012345678901234567890123456789\n"
    "Name = pcm\nQVTcontentType = audio/pcm16le\nQVTpath = /dev/null\nQVTwritePipes = 2\n"
    "Name = enc\nQVTwriteCmd = \"cat > /dev/null\"\nQVTreadCmd = true\nQVTwritePipes = 2\n"
    "Name = off\nQVTwriteOff = 1\n";

void dropLog(LogChannel *, const char *, int, const char *) {}

void removeScratch()
{
    unlink(path.c_str());
    rmdir(scratch.c_str());
}

[[noreturn]] void fail(const char *what, const char *text)
{
    fprintf(stderr, "stream_fuzzer: %s (%s)\n", what, text);
    abort();
}

void checkStream(MultimediaStream *stream, const std::string &text)
{
    if (stream->settingsLength >= mmSettingsLimit ||
        stream->settings[stream->settingsLength] != '\0')
        fail("recorded settings past their bound", text.c_str());
    for (const char *key = stream->settings; key < stream->settings + stream->settingsLength;) {
        const char *value = key + strlen(key) + 1;
        if (mmStreamSetting(stream, key) == NULL)
            fail("a recorded pair is not found", key);
        key = value + strlen(value) + 1;
    }
    free(mmStreamSettingsText(stream));
    if (strncmp(mmStreamName(stream), text.c_str(), sizeof stream->name - 1) != 0)
        fail("the name differs", text.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *temporary = getenv("TMPDIR");
    std::string pattern = std::string(temporary ? temporary : "/tmp") + "/stream-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == NULL)
        abort();
    scratch = pattern;
    path = scratch + "/profiles";
    atexit(removeScratch);
    FILE *file = fopen(path.c_str(), "w");
    if (file == NULL || fputs(profiles, file) < 0 || fclose(file) != 0)
        abort();
    setenv("XMULTIMEDIA_PROFILES", path.c_str(), 1);
    logWriteHook = dropLog;
    if (mmLoadProfiles() != NULL)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    unsigned options = data[0] & 0xF;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str(); // a client's text ends at its NUL
    const char *message = NULL;
    MultimediaStream *stream = mmOpenStream(text.c_str(), NULL, options, &message);
    if (stream == NULL) {
        if (message == NULL)
            fail("no stream and no message", text.c_str());
        if (mmStreamList != NULL)
            fail("a failed open left a stream", text.c_str());
        return 0;
    }
    checkStream(stream, text);
    mmDestroyStream(stream);
    if (mmStreamList != NULL)
        fail("a destroyed stream stayed listed", text.c_str());
    return 0;
}
