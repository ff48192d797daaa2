#pragma once
// The owner's reducer, so a test can start from a chosen gesture table, and the turns it traced.
#include <string>
#include <vector>

#include "FerrovelApp/DragGestureOwner/DragGestureOwner.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {

struct DragGestureOwnerTestAccess {
    static DragGestureReducer& reducer(DragGestureOwner& owner) { return owner.reducer_; }

    // The inputs of the turns traced so far, in order: each turn line up to its arrow.
    static std::vector<std::string> turnInputs(const testsupport::TraceCapture& trace) {
        std::vector<std::string> out;
        for (const std::string& line : trace.messages(DragGestureOwner::traceCategory)) {
            const auto arrow = line.find(" \u2192 ");
            if (arrow != std::string::npos)
                out.push_back(line.substr(0, arrow));
        }
        return out;
    }
};

}  // namespace ferrovel
