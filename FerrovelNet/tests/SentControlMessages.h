#pragma once
// What a session wrote on a fake control connection, decoded: the control messages and their trace
// labels, oldest first, and on a fake reliable-input connection its frames. Taking them forgets them.
#include <string>
#include <vector>

#include "FerrovelCore/Wire/InputFrames.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "testsupport/FakeNetwork.h"

namespace ferrovel::testing {

inline std::vector<ControlMessage> takeSentControlMessages(testsupport::FakeConnection& connection) {
    std::vector<ControlMessage> messages;
    for (auto& send : connection.sends) {
        Bytes buffer(send.content.begin(), send.content.end());
        while (auto payload = LengthPrefixCodec::parse(buffer, 4096))
            messages.push_back(ControlMessage::decode(*payload));
    }
    connection.sends.clear();
    return messages;
}

inline std::vector<std::string> takeSentControlLabels(testsupport::FakeConnection& connection) {
    std::vector<std::string> labels;
    for (auto& message : takeSentControlMessages(connection))
        labels.push_back(message.traceLabel());
    return labels;
}

// The reliable-input frames written on a fake reliable-input connection, oldest first; forgets them
// without completing their sends.
inline std::vector<ReliableInputFrame> takeSentReliableFrames(testsupport::FakeConnection& connection) {
    std::vector<ReliableInputFrame> frames;
    for (auto& send : connection.sends) {
        Bytes buffer(send.content.begin(), send.content.end());
        while (auto payload = LengthPrefixCodec::parse(buffer, 4096))
            frames.push_back(ReliableInputFrame::decode(*payload));
    }
    connection.sends.clear();
    return frames;
}

}  // namespace ferrovel::testing
