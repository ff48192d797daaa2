#include "FerrovelApp/Support/MainActorTeardown.h"

namespace ferrovel {

void runMainActorTeardown(platform::DispatchQueueFactory& queues, std::function<void()> work) {
    if (queues.isMainThread()) {
        work();
        return;
    }
    queues.mainQueue()->async(std::move(work));
}

}  // namespace ferrovel
