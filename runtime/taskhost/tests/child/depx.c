/* A dependency library (soname libdepx.so) that a package keeps only in its
   dependency folder. */
#include "load_log.h"

__attribute__((constructor)) static void depx_loaded(void) { urt_test_log_line("depx"); }

__attribute__((visibility("default"))) const char* depx_answer(void) {
  return "{\"dep\":\"depx\"}";
}
