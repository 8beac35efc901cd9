// encoding/multimedia.h - the multimedia library's profiles and settings.
//
// The profile file (named by XMULTIMEDIA_PROFILES) is a file of "name = value"
// statements (runtime/configfile.h): "Name" starts a profile, "Alias" gives it
// up to two further names, "condition:key = value" applies only when the
// setting named by the condition reads as a non-zero number, and "key =" with
// an empty value includes the settings of the profile named key.
//
// Profiles are read once per process and live for it; nothing frees them.
// Texts handed out stay valid for the process unless said otherwise.
// Main thread only.
#pragma once
#include <cstddef>

struct MultimediaProfile {
    char name[60];
    char firstAlias[40];
    char secondAlias[40];
    // Packed pairs "key\0value\0", ended by an empty key; includes expanded.
    char *settings;
};

// Reads the profile file once; later calls return the first call's result.
// NULL, "Environment variable XMULTIMEDIA_PROFILES not set - Be sure to start
// the wrapper script", or the message of reading the file.
const char *mmLoadProfiles();
// The value of a setting: the pair of the profile "QVTdefaultSettings" first,
// then the library's built-in values; "" when unknown. Numbers that the
// library forms itself (the profile count) live in a static buffer that the
// next call may overwrite.
const char *mmGetSetting(const char *key);
// By name, else first alias, else second alias (ignoring case); NULL when none.
const MultimediaProfile *mmLookupProfile(const char *name);
// The value of key in a packed settings list, ignoring case; NULL when absent.
const char *mmSettingsValue(const char *settings, const char *key);
