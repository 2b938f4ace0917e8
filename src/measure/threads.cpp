#include "measure/threads.hpp"

#include <thread>

namespace quellaro {

ThreadCount thread_count_for(unsigned reported) {
    const unsigned processors = reported == 0 ? 4 : reported;
    return {processors, processors};
}

ThreadCount analysis_thread_count() {
    // hardware_concurrency() answers 0 when the count cannot be told.
    return thread_count_for(std::thread::hardware_concurrency());
}

}  // namespace quellaro
