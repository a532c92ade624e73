/* The load log of the test libraries: each appends one line to the file
   named by URT_TEST_LOAD_LOG (when set), so tests count real loads and
   destructions. Plain C, so the libraries carry no C++ statics that would
   keep them from unloading. */
#ifndef TRELLAN_TESTS_CHILD_LOAD_LOG_H_
#define TRELLAN_TESTS_CHILD_LOAD_LOG_H_

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static inline void urt_test_log_line(const char* line) {
  const char* path = getenv("URT_TEST_LOAD_LOG");
  if (path == NULL || *path == '\0') return;
  FILE* file = fopen(path, "a");
  if (file == NULL) return;
  fputs(line, file);
  fputc('\n', file);
  fclose(file);
}

/* Copies the value of the first "mode":"..." member of a compact JSON text
   into mode (at most size - 1 bytes); empty when there is none. */
static inline void urt_test_find_mode(const char* json, char* mode, size_t size) {
  static const char kKey[] = "\"mode\":\"";
  const char* at = json != NULL ? strstr(json, kKey) : NULL;
  size_t n = 0;
  if (at != NULL) {
    at += sizeof kKey - 1;
    while (at[n] != '\0' && at[n] != '"' && n + 1 < size) ++n;
    memcpy(mode, at, n);
  }
  mode[n] = '\0';
}

#endif /* TRELLAN_TESTS_CHILD_LOAD_LOG_H_ */
