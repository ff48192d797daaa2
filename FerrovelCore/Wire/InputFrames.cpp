#include "FerrovelCore/Wire/InputFrames.h"

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"

namespace ferrovel {

Bytes MotionFrame::encode() const {
    BinaryWriter writer(fixedSize + static_cast<int64_t>(event.size()));
    writer.writeUInt32(epoch);
    writer.writeUInt64(sequence);
    writer.writeUInt64(lastReliableSeq);
    writer.writeInt64(cumulativeDX);
    writer.writeInt64(cumulativeDY);
    writer.writeUInt64(sendTimeNanos);
    writer.writeData(event);
    return writer.take();
}

MotionFrame MotionFrame::decode(ByteView bytes) {
    BinaryReader reader(bytes);
    MotionFrame frame;
    frame.epoch = reader.readUInt32();
    frame.sequence = reader.readUInt64();
    frame.lastReliableSeq = reader.readUInt64();
    frame.cumulativeDX = reader.readInt64();
    frame.cumulativeDY = reader.readInt64();
    frame.sendTimeNanos = reader.readUInt64();
    frame.event = reader.readData();
    return frame;
}

Bytes ReliableInputFrame::encode() const {
    BinaryWriter writer(fixedSize + static_cast<int64_t>(event.size()));
    writer.writeUInt64(reliableSeq);
    writer.writeUInt64(sendTimeNanos);
    writer.writeUInt32(motionEpoch);
    writer.writeInt64(cumulativeDX);
    writer.writeInt64(cumulativeDY);
    writer.writeData(event);
    return writer.take();
}

ReliableInputFrame ReliableInputFrame::decode(ByteView bytes) {
    BinaryReader reader(bytes);
    ReliableInputFrame frame;
    frame.reliableSeq = reader.readUInt64();
    frame.sendTimeNanos = reader.readUInt64();
    frame.motionEpoch = reader.readUInt32();
    frame.cumulativeDX = reader.readInt64();
    frame.cumulativeDY = reader.readInt64();
    frame.event = reader.readData();
    return frame;
}

}  // namespace ferrovel
