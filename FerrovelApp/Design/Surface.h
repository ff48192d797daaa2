#pragma once
#include <QtQml/qqmlregistration.h>
#include <QJSValue>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <array>

namespace ferrovel {

class SurfaceAttached;

// Values a host surface hands to everything it shows: whether it is on screen, what to run before a
// disclosure expands, whether disclosures animate, how confirmations are presented and the inset of
// cards. Set on any item (Surface.hostVisible: false); every item beneath it reads the value of its
// nearest ancestor that set one, or the default.
class Surface : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Surface holds attached values only")
    QML_ATTACHED(SurfaceAttached)

public:
    enum ConfirmationPresentation { Sheet, Floating };
    Q_ENUM(ConfirmationPresentation)

    static SurfaceAttached* qmlAttachedProperties(QObject* object);
    // The values an object sees; made on first use.
    static SurfaceAttached* of(QObject* object);
};

class SurfaceAttached : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool hostVisible READ hostVisible WRITE setHostVisible NOTIFY hostVisibleChanged)
    Q_PROPERTY(QJSValue preExpand READ preExpand WRITE setPreExpand NOTIFY preExpandChanged)
    Q_PROPERTY(bool disclosureAnimates READ disclosureAnimates WRITE setDisclosureAnimates NOTIFY
                   disclosureAnimatesChanged)
    Q_PROPERTY(
        ferrovel::Surface::ConfirmationPresentation confirmationPresentation READ confirmationPresentation
            WRITE setConfirmationPresentation NOTIFY confirmationPresentationChanged)
    // Read from the same ancestor as confirmationPresentation: setting either sets both there.
    Q_PROPERTY(
        QJSValue dismissHost READ dismissHost WRITE setDismissHost NOTIFY confirmationPresentationChanged)
    Q_PROPERTY(qreal cardInset READ cardInset WRITE setCardInset NOTIFY cardInsetChanged)

public:
    explicit SurfaceAttached(QObject* target);
    ~SurfaceAttached() override;

    bool hostVisible() const;
    void setHostVisible(bool value);
    QJSValue preExpand() const;
    void setPreExpand(const QJSValue& value);
    bool disclosureAnimates() const;
    void setDisclosureAnimates(bool value);
    Surface::ConfirmationPresentation confirmationPresentation() const;
    void setConfirmationPresentation(Surface::ConfirmationPresentation value);
    QJSValue dismissHost() const;
    void setDismissHost(const QJSValue& value);
    qreal cardInset() const;
    void setCardInset(qreal value);

    // The nearest ancestor's values this one reads through, or null.
    SurfaceAttached* inheritsFrom() const { return parent_; }

signals:
    void hostVisibleChanged();
    void preExpandChanged();
    void disclosureAnimatesChanged();
    void confirmationPresentationChanged();
    void cardInsetChanged();

private:
    enum Slot {
        hostVisibleSlot,
        preExpandSlot,
        disclosureAnimatesSlot,
        presentationSlot,
        cardInsetSlot,
        slotCount
    };

    // The one that set the slot, this or an ancestor; null when none did.
    const SurfaceAttached* source(Slot slot) const;
    // Marks the slot set here and tells this and every descendant reading through it.
    void setLocally(Slot slot);
    void inheritedChanged(Slot slot);
    void emitChanged(Slot slot);
    // Finds the nearest ancestor again and watches the chain of parents up to it.
    void relink();
    void relinkDescendants(QObject* object);

    QObject* target_;
    QPointer<SurfaceAttached> parent_;
    QList<QPointer<SurfaceAttached>> children_;
    QList<QMetaObject::Connection> chain_;

    std::array<bool, slotCount> set_{};
    bool hostVisible_ = true;
    QJSValue preExpand_;
    bool disclosureAnimates_ = true;
    Surface::ConfirmationPresentation presentation_ = Surface::Sheet;
    QJSValue dismissHost_;
    qreal cardInset_ = 0;
};

}  // namespace ferrovel
