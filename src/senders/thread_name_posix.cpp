/*
 * Names the calling thread, cut to 15 bytes because Linux rejects longer names; macOS takes just
 * the name.
 */
#include <pthread.h>

#include <string>

#include "senders/thread_name.h"

namespace zovik {

void set_current_thread_name(const char* name) {
    const std::string cut = std::string(name).substr(0, 15);
#if defined(__APPLE__)
    pthread_setname_np(cut.c_str());
#else
    pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace zovik
