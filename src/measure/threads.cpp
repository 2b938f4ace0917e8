#include "measure/threads.hpp"

#include <thread>

namespace quellaro {

ThreadCount thread_count_for(unsigned reported) {
    const unsigned processors = reported == 0 ? 4 : reported;
    return {processors, processors};
}

unsigned reported_processors() {
    // hardware_concurrency() answers 0 when the count cannot be told.
    return std::thread::hardware_concurrency();
}

ThreadCount analysis_thread_count() {
    return thread_count_for(reported_processors());
}

}  // namespace quellaro
