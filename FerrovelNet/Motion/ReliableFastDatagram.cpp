#include "FerrovelNet/Motion/ReliableFastDatagram.h"

namespace ferrovel::ReliableFastDatagram {

Bytes encode(const ReliableInputFrame& frame) {
    Bytes body = frame.encode();
    Bytes out;
    out.reserve(1 + body.size());
    out.push_back(ReliableFastDatagramKind::value);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

ReliableInputFrame decode(ByteView bytes) {
    if (bytes.empty())
        throw ReliableFastDatagramError::empty();
    if (bytes[0] != ReliableFastDatagramKind::value)
        throw ReliableFastDatagramError::wrongKind(bytes[0]);
    return ReliableInputFrame::decode(bytes.subspan(1));
}

}  // namespace ferrovel::ReliableFastDatagram
