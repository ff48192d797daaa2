#pragma once
// The arrangement editor over a fixture file instead of the app model, for view tests and pictures.
//
// The file is a JSON object:
//   "this":   this Mac's machine ID;
//   "macs":   {machine ID: {"name", "displays": [{"id", "uuid", "x", "y", "width", "height", "builtIn"}],
//              "paired" (true), "present" (true), "connected" (as present), "paused", "asleep"}}; a
//              present Mac without displays waits for them;
//   "seats":  [{"machine", "uuid", "x", "y"}], the shared layout's seats (none: the pair placements);
//   "texts":  {"hint", "split", "seedEditor", "trouble"};
//   "flags":  {"stranded", "seatRefused", "seeded", "noManager"}.
// A commit moves that Mac's seats so the screen's corner is the point and is recorded, as Fix is.
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "FerrovelApp/Arrangement/ArrangementEditorModel.h"

namespace ferrovel {

class ArrangementEditorFixture {
public:
    // None, with the reason in `error`, when the file cannot be read or holds no object.
    static std::optional<ArrangementEditorFixture> fromFile(const QString& path, QString* error = nullptr);
    static ArrangementEditorFixture fromJson(const QJsonObject& object);

    // What the fixture shows now.
    ArrangementEditorModelInputs inputs() const;
    // The editor's sources over this fixture; they share its state, so they may outlive this value.
    ArrangementEditorModel::Sources sources() const;

    struct Commit {
        ScreenID screen;
        Point point;
        bool operator==(const Commit&) const = default;
    };
    const std::vector<Commit>& commits() const;
    int fixes() const;

private:
    struct State;
    explicit ArrangementEditorFixture(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace ferrovel
