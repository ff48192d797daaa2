#pragma once
// What a session wrote on a fake control connection, decoded: the control messages and their trace
// labels, oldest first. Taking them forgets them.
#include <string>
#include <vector>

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

}  // namespace ferrovel::testing
