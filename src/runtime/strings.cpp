// runtime/strings.cpp - argument vectors, variable expansion, bounded format.
#include "runtime/strings.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/logging.h"
#include "runtime/memory.h"

// ---- Argument vectors ----

char *strArgvJoin(int count, char *const *array)
{
    size_t size = strArgvLength(count, array) + (count > 0 ? count : 1);
    char *text = (char *)memAlloc(size);
    if (!text) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    char *end = text;
    for (int i = 0; i < count; i++) {
        if (i > 0)
            *end++ = ' ';
        size_t length = strlen(array[i]);
        memcpy(end, array[i], length);
        end += length;
    }
    *end = 0;
    return text;
}

int strArgvFree(int count, char **array)
{
    if (!array)
        return 0;
    for (int i = count - 1; i >= 0; i--)
        free(array[i]);
    free(array);
    return 0;
}

int strArgvCopy(int *countOut, char ***arrayOut, int count, char *const *array)
{
    *countOut = 0;
    *arrayOut = NULL;
    if (count <= 0)
        return 1;
    char **copy = (char **)memAlloc(count * sizeof(char *));
    if (!copy)
        return 0;
    for (int i = 0; i < count; i++) {
        copy[i] = memStrdup(array[i]);
        if (!copy[i]) {
            strArgvFree(i, copy);
            return 0;
        }
    }
    *countOut = count;
    *arrayOut = copy;
    return 1;
}

int strArgvTerminate(int count, char ***array)
{
    char **grown = (char **)memRealloc(*array, (count + 1) * sizeof(char *));
    if (!grown)
        return 0;
    grown[count] = NULL;
    *array = grown;
    return 1;
}

bool strArgvEqual(int count1, char *const *array1, int count2, char *const *array2)
{
    if (count1 != count2)
        return false;
    for (int i = 0; i < count1; i++) {
        if (strcmp(array1[i], array2[i]) != 0)
            return false;
    }
    return true;
}

bool strArgvContainsAll(int count1, char *const *array1, int count2, char *const *array2)
{
    for (int i = 0; i < count1; i++) {
        if (!strArgvContains(count2, array2, array1[i]))
            return false;
    }
    return true;
}

int strArgvReplace(int *count, char ***array, int sourceCount, char *const *source)
{
    int copyCount;
    char **copy;
    if (!strArgvCopy(&copyCount, &copy, sourceCount, source))
        return 0;
    strArgvFree(*count, *array);
    *count = copyCount;
    *array = copy;
    return 1;
}

int strArgvSet(char **array, int index, const char *text)
{
    char *copy = memStrdup(text);
    if (!copy)
        return 0;
    free(array[index]);
    array[index] = copy;
    return 1;
}

int strArgvAppendAll(int *count, char ***array, int sourceCount, char *const *source)
{
    for (int i = 0; i < sourceCount; i++) {
        if (!strArgvAppend(count, array, source[i]))
            return 0;
    }
    return 1;
}

int strArgvMerge(int *count, char ***array, int sourceCount, char *const *source)
{
    int oldCount = *count;
    for (int i = 0; i < sourceCount; i++) {
        if (strArgvContains(*count, *array, source[i]))
            continue;
        if (!strArgvAppend(count, array, source[i])) {
            // Free what this call added: setting the count back alone would
            // strand those copies beyond it.
            for (int j = *count - 1; j >= oldCount; j--)
                free((*array)[j]);
            *count = oldCount;
            return 0;
        }
    }
    return 1;
}

void strArgvRemove(int *count, char ***array, int index, int n)
{
    if (index < 0 || index >= *count || n <= 0)
        return;
    if (n > *count - index)
        n = *count - index;
    char **strings = *array;
    for (int i = index; i < index + n; i++)
        free(strings[i]);
    memmove(strings + index, strings + index + n, (*count - index - n) * sizeof(char *));
    *count -= n;
    if (*count == 0) {
        free(strings);
        *array = NULL;
    }
}

void strArgvRemoveString(int *count, char ***array, const char *text)
{
    for (int i = *count - 1; i >= 0; i--) {
        if (strcmp((*array)[i], text) == 0) {
            strArgvRemove(count, array, i, 1);
            return;
        }
    }
}

// ---- Text ----

static const char *const statementTooLarge = "Configuration statement too large";

static bool isNameCharacter(char c)
{
    return isalnum((unsigned char)c) || c == '_';
}

// Expands the variable whose "$" *source points behind, moving *source past
// its name (and closing brace) and *out past the value.
static const char *expandVariable(const char **source, char *buffer, size_t size, size_t *out)
{
    const char *p = *source;
    bool braced = *p == '{';
    if (braced)
        p++;
    const char *name = p;
    while (isNameCharacter(*p))
        p++;
    std::string key(name, p - name);
    const char *value = key.empty() ? NULL : getenv(key.c_str());
    if (!value)
        return msgFormat("Undefined variable '%s'", key.c_str());
    if (braced && *p) // an unclosed brace at the very end has nothing to skip
        p++;
    *source = p;
    size_t length = strlen(value);
    if (length >= size - *out)
        return statementTooLarge;
    memcpy(buffer + *out, value, length);
    *out += length;
    return NULL;
}

const char *strExpandVariables(const char *source, char *buffer, size_t size)
{
    if (strlen(source) >= size)
        return statementTooLarge;
    size_t out = 0;
    while (*source) {
        char c = *source++;
        if (c == '$') {
            const char *failure = expandVariable(&source, buffer, size, &out);
            if (failure)
                return failure;
            continue;
        }
        if (c == '\\') {
            c = *source;
            if (!c)
                break; // a backslash at the very end is dropped
            source++;
        }
        // A variable may have made the text longer than its source: check
        // every character against the buffer, not only the source's length.
        if (out + 1 >= size)
            return statementTooLarge;
        buffer[out++] = c;
    }
    buffer[out] = 0;
    return NULL;
}

char *strAppendFormat(char *position, char *end, const char *format, ...)
{
    if (position >= end)
        return position;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(position, end - position, format, args);
    va_end(args);
    if (n < 0) {
        *position = 0;
        return position;
    }
    if (n >= end - position)
        return end - 1;
    return position + n;
}
