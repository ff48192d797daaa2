#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>

#include <cstdint>

#include "FerrovelApp/Design/BrandPalette.h"

namespace ferrovel {

// How a Mac's status is drawn: the colour of its dot and of its label text.
enum class StatusTone : uint8_t { online, controlling, waiting, paused, offline, unpaired };

inline constexpr StatusTone allStatusTones[] = {StatusTone::online,  StatusTone::controlling,
                                                StatusTone::waiting, StatusTone::paused,
                                                StatusTone::offline, StatusTone::unpaired};

BrandEntry dotColor(StatusTone tone);
BrandEntry labelColor(StatusTone tone);

// The tones as views name them: StatusTone.Online ... in the order of StatusTone.
class StatusToneValues : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(StatusTone)
    QML_UNCREATABLE("StatusTone holds values only")

public:
    enum Value { Online, Controlling, Waiting, Paused, Offline, Unpaired };
    Q_ENUM(Value)
};

}  // namespace ferrovel
