/* The benchmark's package library: the least a native entry can do, plus a
 * sum of the bytes of the action and parameters it was handed, so that a
 * caller can tell what it was asked: writes {"ok":true,"seen":<sum>}. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

static size_t append_number(char* at, uint32_t value) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) at[i] = digits[count - 1 - i];
  return count;
}

__attribute__((visibility("default"))) int32_t urt_execute(const char* action,
                                                           const char* params_json, char* out,
                                                           size_t out_size, char* err,
                                                           size_t err_size) {
  static const char kHead[] = "{\"ok\":true,\"seen\":";
  uint32_t seen = 0;
  (void)err;
  (void)err_size;
  for (const char* c = action; *c != '\0'; ++c) seen += (unsigned char)*c;
  for (const char* c = params_json; *c != '\0'; ++c) seen += (unsigned char)*c;
  /* The head, up to ten digits, the closing brace and the zero byte. */
  if (out_size < sizeof kHead + 12) return 1;
  memcpy(out, kHead, sizeof kHead - 1);
  size_t length = sizeof kHead - 1;
  length += append_number(out + length, seen);
  out[length++] = '}';
  out[length] = '\0';
  return 0;
}
