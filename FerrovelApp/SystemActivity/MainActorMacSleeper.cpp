#include "FerrovelApp/SystemActivity/MainActorMacSleeper.h"

namespace ferrovel {

void MainActorMacSleeper::sleepMac() {
    main_->async(action_);
}

}  // namespace ferrovel
