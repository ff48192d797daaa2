// Entry points of control kinds whose handling has not joined the session yet: the message is
// logged and dropped, and nothing changes. Each topic replaces its entries with the real handler.
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

}  // namespace ferrovel
