#include "signalthread.h"

#include <signal.h>

#include <future>
#include <thread>

namespace trovtest {

void RaiseInNewThread(int sig) {
    std::thread([sig] { raise(sig); }).join();
}

void RunPokedThread(const std::function<void(pthread_t target)>& poke, const std::function<void()>& body) {
    std::promise<pthread_t> target;
    std::shared_future<pthread_t> known = target.get_future().share();
    std::thread poker([&poke, known] { poke(known.get()); });
    std::thread waiter([&target, &body] {
        target.set_value(pthread_self());
        body();
    });
    poker.join();
    waiter.join();
}

}  // namespace trovtest
