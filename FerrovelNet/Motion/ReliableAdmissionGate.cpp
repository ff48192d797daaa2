#include "FerrovelNet/Motion/ReliableAdmissionGate.h"

namespace ferrovel {

void ReliableAdmissionGate::drainConsecutive(uint64_t from, std::vector<ReliableInputFrame>& out) {
    uint64_t next = from;
    for (;;) {
        auto it = buffered.find(next);
        if (it == buffered.end())
            break;
        out.push_back(std::move(it->second));
        buffered.erase(it);
        ++next;
    }
    nextExpected = next;
}

std::vector<ReliableInputFrame> ReliableAdmissionGate::admit(uint64_t seq, ReliableInputFrame frame) {
    std::vector<ReliableInputFrame> out;
    if (!nextExpected) {
        nextExpected = seq + 1;
        baseline = seq;
        out.push_back(std::move(frame));
        return out;
    }
    if (seq == *nextExpected) {
        out.push_back(std::move(frame));
        drainConsecutive(seq + 1, out);
        return out;
    }
    if (seq < *nextExpected) {
        if (baseline && seq < *baseline)
            ++droppedBelowBaseline;
        return out;
    }
    if (buffered.count(seq))
        return out;
    if (buffered.size() >= maxBuffered) {
        ++droppedOverflow;
        auto highest = std::prev(buffered.end());
        if (seq >= highest->first)
            return out;
        buffered.erase(highest);
    }
    buffered.emplace(seq, std::move(frame));
    return out;
}

std::vector<ReliableInputFrame> ReliableAdmissionGate::forceAdvanceAdmitting(uint64_t seq, ReliableInputFrame frame) {
    std::vector<ReliableInputFrame> out;
    if (!nextExpected)
        baseline = seq;
    while (!buffered.empty() && buffered.begin()->first < seq) {
        out.push_back(std::move(buffered.begin()->second));
        buffered.erase(buffered.begin());
    }
    buffered.erase(seq);
    out.push_back(std::move(frame));
    drainConsecutive(seq + 1, out);
    return out;
}

void ReliableAdmissionGate::reset(std::optional<uint64_t> expected) {
    nextExpected = expected;
    baseline = expected;
    buffered.clear();
}

}  // namespace ferrovel
