/* The benchmark's package library: the least a native entry can do. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

__attribute__((visibility("default"))) int32_t urt_execute(const char* action,
                                                           const char* params_json, char* out,
                                                           size_t out_size, char* err,
                                                           size_t err_size) {
  static const char kAnswer[] = "{\"ok\":true}";
  (void)action;
  (void)params_json;
  (void)err;
  (void)err_size;
  if (out_size < sizeof kAnswer) return 1;
  memcpy(out, kAnswer, sizeof kAnswer);
  return 0;
}
