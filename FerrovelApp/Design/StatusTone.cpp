/*
 * Maps a status tone to two palette entries, one for the dot and one for the label text; the two
 * switches are separate, so a new tone needs a case in both.
 */
#include "FerrovelApp/Design/StatusTone.h"

namespace ferrovel {

// Both sides are 5; a tone inserted before the last in one enum alone shifts that side and stops
// the build.
static_assert(static_cast<int>(StatusTone::unpaired) == StatusToneValues::Unpaired);

BrandEntry dotColor(StatusTone tone) {
    switch (tone) {
        case StatusTone::online:
            return BrandEntry::green;
        case StatusTone::controlling:
            return BrandEntry::brand;
        case StatusTone::waiting:
        case StatusTone::paused:
            return BrandEntry::amber;
        case StatusTone::offline:
            return BrandEntry::ink3;
        case StatusTone::unpaired:
            return BrandEntry::brand;
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return BrandEntry::ink3;
}

BrandEntry labelColor(StatusTone tone) {
    switch (tone) {
        case StatusTone::online:
            return BrandEntry::greenInk;
        case StatusTone::controlling:
            return BrandEntry::brandInk;
        case StatusTone::waiting:
        case StatusTone::paused:
            return BrandEntry::amberInk;
        case StatusTone::offline:
            return BrandEntry::ink3;
        case StatusTone::unpaired:
            return BrandEntry::brandInk;
    }
    return BrandEntry::ink3;
}

}  // namespace ferrovel
