/* A library for the dynamic-library tests: one exported function. */
__attribute__((visibility("default"))) int ondrik_dynlib_fixture_answer(void) { return 42; }
