/* A native package library: urt_execute answers by the "mode" in its
   parameters, and a second entry serves packages that name it in
   "export". */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "load_log.h"

#define URT_TEST_EXPORT __attribute__((visibility("default")))

__attribute__((constructor)) static void urt_test_native_loaded(void) {
  urt_test_log_line("native");
}

static void put_text(char* buffer, size_t size, const char* text) {
  size_t n = strlen(text);
  if (n >= size) n = size - 1;
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

URT_TEST_EXPORT int32_t urt_execute(const char* action, const char* params_json, char* out,
                                    size_t out_size, char* err, size_t err_size) {
  char mode[32];
  (void)action;
  urt_test_find_mode(params_json, mode, sizeof mode);
  if (strcmp(mode, "bad") == 0) {
    put_text(err, err_size, "bad input");
    return 3;
  }
  if (strcmp(mode, "ok") == 0) {
    put_text(out, out_size, "ok");
  } else if (strcmp(mode, "array") == 0) {
    put_text(out, out_size, "[1,2]");
  } else if (strcmp(mode, "fill") == 0) {
    /* Every byte, no terminating zero: the host must stop at the end. */
    memset(out, 'f', out_size);
  } else if (strcmp(mode, "quiet") == 0) {
    return 4;
  } else if (strcmp(mode, "echo") == 0) {
    put_text(out, out_size, params_json);
    put_text(err, err_size, action);
  }
  return 0;
}

URT_TEST_EXPORT int32_t urt_execute_second(const char* action, const char* params_json, char* out,
                                           size_t out_size, char* err, size_t err_size) {
  (void)action;
  (void)params_json;
  (void)err;
  (void)err_size;
  put_text(out, out_size, "{\"entry\":\"second\"}");
  return 0;
}
