/* A native package library that needs libdepx.so by name and carries no
   search path for it: it loads only when libdepx.so is already loaded. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "load_log.h"

const char* depx_answer(void);

__attribute__((constructor)) static void needs_depx_loaded(void) {
  urt_test_log_line("needs_depx");
}

__attribute__((visibility("default"))) int32_t urt_execute(const char* action,
                                                           const char* params_json, char* out,
                                                           size_t out_size, char* err,
                                                           size_t err_size) {
  const char* answer = depx_answer();
  size_t n = strlen(answer);
  (void)action;
  (void)params_json;
  (void)err;
  (void)err_size;
  if (n >= out_size) n = out_size - 1;
  memcpy(out, answer, n);
  return 0;
}
