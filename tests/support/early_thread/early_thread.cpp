// Preloaded into a program by its tests (LD_PRELOAD): starts, before main, a thread named
// "early-thread" that leaves every signal open, as some libraries start one. The kernel may then
// hand a signal sent to the process to that thread, whatever the program's own threads block.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

void* stay_open(void*)
{
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (;;)
        pause();
    return nullptr;
}

__attribute__((constructor)) void start_early_thread()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, stay_open, nullptr) == 0) {
        pthread_setname_np(thread, "early-thread");
        pthread_detach(thread);
    }
}

}
