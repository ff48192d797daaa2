#pragma once
// What a session may ask of the manager that owns it, as one role per concern. The manager is made of
// parts, one per role; this aggregate is what a session holds (weakly), so its call sites read
// `manager->...` whichever part answers. The roles are virtual bases: a part, or a test's recorder,
// implements one role as a mixin and the aggregate takes its overrides.
#include "FerrovelNet/Session/Roles/ArrangementRole.h"
#include "FerrovelNet/Session/Roles/BulkRole.h"
#include "FerrovelNet/Session/Roles/ClipboardRole.h"
#include "FerrovelNet/Session/Roles/ControlOwnershipRole.h"
#include "FerrovelNet/Session/Roles/DragRole.h"
#include "FerrovelNet/Session/Roles/MeshRole.h"
#include "FerrovelNet/Session/Roles/MotionRole.h"
#include "FerrovelNet/Session/Roles/PairingRole.h"
#include "FerrovelNet/Session/Roles/PowerPresenceRole.h"
#include "FerrovelNet/Session/Roles/SessionLifeCycleRole.h"

namespace ferrovel {

class PeerSessionOwner : public virtual SessionLifeCycleRole,
                         public virtual ControlOwnershipRole,
                         public virtual PairingRole,
                         public virtual PowerPresenceRole,
                         public virtual MotionRole,
                         public virtual ArrangementRole,
                         public virtual MeshRole,
                         public virtual ClipboardRole,
                         public virtual DragRole,
                         public virtual BulkRole {
public:
    using PeerCallback = PairingRole::PeerCallback;
    ~PeerSessionOwner() override = default;
};

}  // namespace ferrovel
