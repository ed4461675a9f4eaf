/*
 * Cuts the name to its first 15 bytes and sets it on the calling thread through pthreads.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace zovik::platform {

void set_current_thread_name(const std::string& name) {
    const std::string cut = name.substr(0, 15);
#if defined(__APPLE__)
    pthread_setname_np(cut.c_str());
#else
    pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace zovik::platform
