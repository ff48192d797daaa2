/*
 * Lets objects inherit surface values through a tree of attached objects that mirrors the visual
 * tree. relink() finds the nearest ancestor with attached values and registers with it, so reads
 * climb through parent_ and change notices descend through children_. A setter stores its value
 * and calls setLocally(), which marks the slot and tells the objects below; a getter asks source()
 * who set the slot and falls back to a default. Nothing is copied downwards, so the links must be
 * right before a signal goes out.
 */
#include "FerrovelApp/Design/Surface.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace ferrovel {
namespace {

// An object's attached values are its child; looking there (rather than asking the engine) also
// finds them while they are being made.
SurfaceAttached* existingAttached(QObject* object) {
    return object->findChild<SurfaceAttached*>(QString(), Qt::FindDirectChildrenOnly);
}

// The object whose values an object inherits: an item's visual parent (a window's content item's
// window); for a window or another object, its owner.
QObject* nextUp(QObject* object) {
    // The visual parent wins over the QObject owner for items. A content item has no parent item,
    // so the walk steps to its window and from there to the window's owner; another root item ends
    // it.
    if (auto* item = qobject_cast<QQuickItem*>(object)) {
        if (QQuickItem* parent = item->parentItem())
            return parent;
        if (QQuickWindow* window = item->window(); window && window->contentItem() == item)
            return window;
        return nullptr;
    }
    return object->parent();
}

}  // namespace

SurfaceAttached* Surface::qmlAttachedProperties(QObject* object) {
    // The target owns its values, which is also what lets existingAttached() find them among its
    // direct children.
    return new SurfaceAttached(object);
}

SurfaceAttached* Surface::of(QObject* object) {
    return qobject_cast<SurfaceAttached*>(qmlAttachedPropertiesObject<Surface>(object, true));
}

SurfaceAttached::SurfaceAttached(QObject* target) : QObject(target), target_(target) {
    relink();
    // Attached values below this object that read through an ancestor now read through this one.
    relinkDescendants(target_);
}

SurfaceAttached::~SurfaceAttached() {
    for (const QMetaObject::Connection& connection : chain_)
        disconnect(connection);
    for (const QPointer<SurfaceAttached>& child : children_) {
        // Queued so that it runs once this object is gone: a direct call would still find it among
        // the target's children and link to it again. A call waiting for a child that is destroyed
        // first is dropped.
        if (child)
            QMetaObject::invokeMethod(child, &SurfaceAttached::relink, Qt::QueuedConnection);
    }
}

void SurfaceAttached::relinkDescendants(QObject* object) {
    QList<QObject*> below;
    if (auto* item = qobject_cast<QQuickItem*>(object)) {
        for (QQuickItem* child : item->childItems())
            below.append(child);
    }
    if (auto* window = qobject_cast<QQuickWindow*>(object))
        below.append(window->contentItem());
    for (QObject* child : object->children()) {
        // This walk is nextUp() in reverse: items come from childItems() above, so an item that is
        // merely owned here is left out, as its values come from its visual parent.
        if (qobject_cast<QQuickWindow*>(child) || !qobject_cast<QQuickItem*>(child))
            below.append(child);
    }
    for (QObject* child : below) {
        if (child == this || !child)
            continue;
        // The descent stops at the first attached values on each branch; what lies below them
        // reads through them and keeps its link.
        if (SurfaceAttached* attached = existingAttached(child))
            attached->relink();
        else
            relinkDescendants(child);
    }
}

void SurfaceAttached::relink() {
    for (const QMetaObject::Connection& connection : chain_)
        disconnect(connection);
    chain_.clear();
    SurfaceAttached* found = nullptr;
    QObject* object = target_;
    while (object) {
        if (auto* item = qobject_cast<QQuickItem*>(object)) {
            // Each item walked may be moved, which can change the nearest ancestor, so all of them
            // are watched. The ancestor found is not: it watches its own chain.
            chain_.append(connect(item, &QQuickItem::parentChanged, this, &SurfaceAttached::relink));
            chain_.append(connect(item, &QQuickItem::windowChanged, this, &SurfaceAttached::relink));
        }
        QObject* next = nextUp(object);
        if (!next)
            break;
        if (SurfaceAttached* attached = existingAttached(next); attached && attached != this) {
            found = attached;
            break;
        }
        object = next;
    }
    // The chain was rebuilt even when the ancestor is the same, since the items in between may
    // differ. Without a new ancestor there is nothing to announce.
    if (found == parent_)
        return;
    if (parent_)
        parent_->children_.removeAll(QPointer<SurfaceAttached>(this));
    parent_ = found;
    if (parent_)
        parent_->children_.append(this);
    // Sent after parent_ is replaced, so handlers read the new values. Slots set here stay silent.
    for (int slot = 0; slot < slotCount; ++slot)
        inheritedChanged(static_cast<Slot>(slot));
}

const SurfaceAttached* SurfaceAttached::source(Slot slot) const {
    // Starts with this object, so its own value wins. If A sets a card inset of 12, B below it
    // sets none and C below B asks, the walk goes C, B, A and yields 12.
    for (const SurfaceAttached* attached = this; attached; attached = attached->parent_) {
        if (attached->set_[slot])
            return attached;
    }
    return nullptr;
}

void SurfaceAttached::setLocally(Slot slot) {
    set_[slot] = true;
    emitChanged(slot);
    // A copy is walked because a handler may move items and so change children_ meanwhile; entries
    // of destroyed children are null.
    for (const QPointer<SurfaceAttached>& child : QList<QPointer<SurfaceAttached>>(children_)) {
        if (child)
            child->inheritedChanged(slot);
    }
}

void SurfaceAttached::inheritedChanged(Slot slot) {
    // A value set here hides the ancestor's, so neither this object nor those reading through it
    // see a change.
    if (set_[slot])
        return;
    emitChanged(slot);
    for (const QPointer<SurfaceAttached>& child : QList<QPointer<SurfaceAttached>>(children_)) {
        if (child)
            child->inheritedChanged(slot);
    }
}

void SurfaceAttached::emitChanged(Slot slot) {
    switch (slot) {
        case hostVisibleSlot:
            Q_EMIT hostVisibleChanged();
            break;
        case preExpandSlot:
            Q_EMIT preExpandChanged();
            break;
        case disclosureAnimatesSlot:
            Q_EMIT disclosureAnimatesChanged();
            break;
        case presentationSlot:
            Q_EMIT confirmationPresentationChanged();
            break;
        case cardInsetSlot:
            Q_EMIT cardInsetChanged();
            break;
        case slotCount:
            break;
    }
}

bool SurfaceAttached::hostVisible() const {
    const SurfaceAttached* from = source(hostVisibleSlot);
    return from ? from->hostVisible_ : true;
}

void SurfaceAttached::setHostVisible(bool value) {
    // An equal value is ignored only once the slot is set here. Setting true under an ancestor
    // that says false must still mark the slot, though the member already holds true.
    if (set_[hostVisibleSlot] && hostVisible_ == value)
        return;
    hostVisible_ = value;
    setLocally(hostVisibleSlot);
}

QJSValue SurfaceAttached::preExpand() const {
    const SurfaceAttached* from = source(preExpandSlot);
    return from ? from->preExpand_ : QJSValue();
}

void SurfaceAttached::setPreExpand(const QJSValue& value) {
    // Script values are stored without comparison, so each assignment notifies.
    preExpand_ = value;
    setLocally(preExpandSlot);
}

bool SurfaceAttached::disclosureAnimates() const {
    const SurfaceAttached* from = source(disclosureAnimatesSlot);
    return from ? from->disclosureAnimates_ : true;
}

void SurfaceAttached::setDisclosureAnimates(bool value) {
    if (set_[disclosureAnimatesSlot] && disclosureAnimates_ == value)
        return;
    disclosureAnimates_ = value;
    setLocally(disclosureAnimatesSlot);
}

Surface::ConfirmationPresentation SurfaceAttached::confirmationPresentation() const {
    const SurfaceAttached* from = source(presentationSlot);
    return from ? from->presentation_ : Surface::Sheet;
}

void SurfaceAttached::setConfirmationPresentation(Surface::ConfirmationPresentation value) {
    if (set_[presentationSlot] && presentation_ == value)
        return;
    presentation_ = value;
    setLocally(presentationSlot);
}

QJSValue SurfaceAttached::dismissHost() const {
    const SurfaceAttached* from = source(presentationSlot);
    return from ? from->dismissHost_ : QJSValue();
}

void SurfaceAttached::setDismissHost(const QJSValue& value) {
    // Setting the callback claims the slot shared with the presentation. The inherited
    // presentation is taken over first, or an ancestor's Floating would turn into this object's
    // initial Sheet.
    if (!set_[presentationSlot])
        presentation_ = confirmationPresentation();
    dismissHost_ = value;
    setLocally(presentationSlot);
}

qreal SurfaceAttached::cardInset() const {
    const SurfaceAttached* from = source(cardInsetSlot);
    return from ? from->cardInset_ : 0;
}

void SurfaceAttached::setCardInset(qreal value) {
    if (set_[cardInsetSlot] && cardInset_ == value)
        return;
    cardInset_ = value;
    setLocally(cardInsetSlot);
}

}  // namespace ferrovel
