// Checks the tests of process handling share: whether a process id is gone.
#ifndef ONDRIK_PLATFORM_PROCESS_TEST_SUPPORT_H_
#define ONDRIK_PLATFORM_PROCESS_TEST_SUPPORT_H_

namespace ondrik::platform::testing {

// True when `pid` no longer runs: no such process, or a zombie waiting for
// its parent to reap it.
bool ProcessGoneOrZombie(int pid);

// Polls ProcessGoneOrZombie every 10 ms; false when `pid` still runs after
// `timeout_ms`.
bool WaitGoneOrZombie(int pid, int timeout_ms);

}  // namespace ondrik::platform::testing

#endif  // ONDRIK_PLATFORM_PROCESS_TEST_SUPPORT_H_
