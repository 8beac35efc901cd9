// runtime/strings.h - argument vectors (program arguments, extension lists,
// font paths), environment variables in configuration text, and bounded
// appending of formatted text.
//
// An ArgVector is {count, strings}: a heap array of heap strings, NULL while
// the count is 0, with no terminating NULL unless strArgvTerminate adds one.
// Operations take the count and the array by address where they change them.
// The growth step strArgvAppend, strArgvContains and strArgvLength live in
// runtime/system.h. Vector operations report nothing and return 0 when
// memory runs out (strArgvJoin reports it to the problem channel).
//
// No locks: a vector belongs to its owner's thread.
#pragma once
#include <cstddef>
#include "runtime/system.h"

struct ArgVector {
    int count;
    char **strings;
};

// ---- Argument vectors ----

// Heap text of all strings joined by one blank ("" for none); NULL when out
// of memory.
char *strArgvJoin(int count, char *const *array);
// Frees the strings, last first, then the array; a NULL array is ignored.
// Returns 0.
int strArgvFree(int count, char **array);
// Deep copy into *countOut/*arrayOut (0 and NULL for an empty vector); 1, or
// 0 when out of memory (nothing is left allocated).
int strArgvCopy(int *countOut, char ***arrayOut, int count, char *const *array);
// Reallocates the array with one more slot holding NULL behind the last
// string, for execvp and friends; 1 or 0 (array unchanged).
int strArgvTerminate(int count, char ***array);
// Same count and equal strings in the same order.
bool strArgvEqual(int count1, char *const *array1, int count2, char *const *array2);
// Every string of the first vector occurs in the second.
bool strArgvContainsAll(int count1, char *const *array1, int count2, char *const *array2);
// Replaces the vector with a copy of the other; the old strings are freed only
// once the copy succeeded. 1 or 0 (vector unchanged).
int strArgvReplace(int *count, char ***array, int sourceCount, char *const *source);
// Replaces array[index] by a copy of text, freeing the old string; 1 or 0.
int strArgvSet(char **array, int index, const char *text);
// Appends copies of all strings; stops at the first failure (0) keeping what
// was appended.
int strArgvAppendAll(int *count, char ***array, int sourceCount, char *const *source);
// Appends a copy of every string the vector does not hold yet (a duplicate in
// the source is added once); on a failure the vector is as before and 0.
int strArgvMerge(int *count, char ***array, int sourceCount, char *const *source);
// Frees n strings at index and closes the gap; emptying the vector frees the
// array and sets it NULL. The range is cut to the vector.
void strArgvRemove(int *count, char ***array, int index, int n);
// Removes the last string equal to text, if any.
void strArgvRemoveString(int *count, char ***array, const char *text);

// ---- Text ----

// Copies a configuration statement into buffer (size bytes) with $NAME and
// ${NAME} replaced by the environment variable's value; a backslash makes the
// next character literal and is dropped. NULL, "Configuration statement too
// large" when the source or the expanded text with its NUL does not fit, or
// "Undefined variable '%s'" (also for a "$" without a name). The buffer's
// content is unspecified after a failure.
const char *strExpandVariables(const char *source, char *buffer, size_t size);
// printf into [position, end) and returns the new end of the text; end - 1
// when the output was cut. Chains: p = strAppendFormat(p, end, ...). Nothing
// is written when position is not below end, and position comes back.
char *strAppendFormat(char *position, char *end, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
