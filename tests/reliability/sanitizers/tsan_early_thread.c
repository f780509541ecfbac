/* Preloaded into the ThreadSanitizer runs of the unit tests. TSan starts a
 * background thread of its own at the first pthread_create; tests that count the
 * process's threads around the code under test would see it appear mid-test.
 * Creating one thread before main starts it before any count is taken. */
#include <pthread.h>

static void* nothing(void* arg) { return arg; }

__attribute__((constructor)) static void start_sanitizer_thread_early(void) {
  pthread_t thread;
  if (pthread_create(&thread, 0, nothing, 0) == 0) pthread_join(thread, 0);
}
