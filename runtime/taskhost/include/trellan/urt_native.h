/* The entry point that a package library of runtime kind "native_dll"
   exports for this host (by default under the name urt_execute).

   The host calls it with the run's action and its parameters as compact
   JSON, both zero-terminated UTF-8, and two zero-filled buffers: the output
   (65,536 bytes) and the error text (4,096 bytes). The library writes
   zero-terminated texts into them; the host reads each up to its first zero
   byte and never past the buffer's end. The output becomes the run's result
   (parsed as JSON, else kept as {"raw": text}). 0 means success; any other
   value is the run's exit code, with the error text as its message. */
#ifndef TRELLAN_URT_NATIVE_H_
#define TRELLAN_URT_NATIVE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define URT_NATIVE_OUT_SIZE 65536
#define URT_NATIVE_ERR_SIZE 4096

typedef int32_t (*urt_execute_fn)(const char* action, const char* params_json, char* out,
                                  size_t out_size, char* err, size_t err_size);

#ifdef __cplusplus
}
#endif

#endif /* TRELLAN_URT_NATIVE_H_ */
