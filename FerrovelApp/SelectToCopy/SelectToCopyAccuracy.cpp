#include "FerrovelApp/SelectToCopy/SelectToCopyAccuracy.h"

namespace ferrovel {

std::string_view rawValue(SelectToCopyAccuracy accuracy) {
    switch (accuracy) {
        case SelectToCopyAccuracy::precise:
            return "precise";
        case SelectToCopyAccuracy::balanced:
            return "balanced";
        case SelectToCopyAccuracy::aggressive:
            return "aggressive";
    }
    return "balanced";
}

std::optional<SelectToCopyAccuracy> SelectToCopyAccuracyFromRaw(std::string_view raw) {
    for (SelectToCopyAccuracy accuracy : allSelectToCopyAccuracies)
        if (rawValue(accuracy) == raw)
            return accuracy;
    return std::nullopt;
}

}  // namespace ferrovel
