/*
 * Decodes protocol V1 answers from the bytes received so far and keeps account of the replies the
 * device still owes. decodeV1Answer is pure: it reports how many bytes in all it needs, or returns
 * a whole frame, a bad checksum or an invalid leading byte. V1Owed is a fixed ring of 32 requests
 * in the order they were sent, which drops the oldest request when it is full. Each ENQ, command,
 * NAK or frame moves that ring.
 */
#include "core/protocol/frame_v1.hpp"

namespace quenor {

uint8_t xorChecksum(const uint8_t* first, const uint8_t* last, uint8_t start)
{
    uint8_t sum = start;
    for (; first != last; ++first) {
        sum ^= *first;
    }
    return sum;
}

V1AnswerStatus decodeV1Answer(const uint8_t* data, std::size_t size, bool plainTransfer)
{
    V1AnswerStatus status;
    if (plainTransfer) {
        // Plain transfer has no ACK, so one is taken as seen; the frame is LEN plus the body, with
        // no checksum.
        status.ackSeen = true;
        if (size < 1) {
            status.need = 1;
            return status;
        }
        const std::size_t length = data[0];
        status.lengthKnown = true;
        status.need = length + 1;
        if (size < status.need) {
            return status;
        }
        status.kind = V1AnswerStatus::Frame;
        status.bodyOffset = 1;
        status.bodyLength = length;
        status.frameSize = length + 1;
        return status;
    }

    // The shortest answer is ACK STX LEN LRC: nothing less can be decided, and
    // asking for no more than that never takes bytes of a later frame.
    if (size < 1) {
        status.need = 4;
        return status;
    }
    std::size_t prefix = 0;
    if (data[0] == v1::FILLER) {
        if (size < 2) {
            // FF ACK STX LEN LRC is the shortest answer once a filler byte has come.
            status.need = 5;
            return status;
        }
        prefix = 1;
    }
    if (data[prefix] != v1::ACK) {
        status.kind = V1AnswerStatus::Invalid;
        status.badByte = data[prefix];
        return status;
    }
    status.ackSeen = true;
    // ACK STX LEN, then LEN body bytes and the LRC.
    if (size < prefix + 3) {
        // A wrong byte in the STX slot is reported as soon as it arrives, without waiting for the
        // length byte.
        status.need = prefix + 4;
        if (size >= prefix + 2 && data[prefix + 1] != v1::STX) {
            status.kind = V1AnswerStatus::Invalid;
            status.badByte = data[prefix + 1];
        }
        return status;
    }
    if (data[prefix + 1] != v1::STX) {
        status.kind = V1AnswerStatus::Invalid;
        status.badByte = data[prefix + 1];
        return status;
    }
    const std::size_t length = data[prefix + 2];
    status.lengthKnown = true;
    // For FF 06 02 03 a b c L, prefix 1 and length 3 make the need 8 bytes.
    status.need = prefix + length + 4;
    if (size < status.need) {
        return status;
    }
    const uint8_t* body = data + prefix + 3;
    status.bodyOffset = prefix + 3;
    status.bodyLength = length;
    status.frameSize = status.need;
    // The LRC is the XOR of LEN with every body byte, compared with the byte right after the body.
    status.kind = xorChecksum(body, body + length, static_cast<uint8_t>(length)) == body[length]
                      ? V1AnswerStatus::Frame
                      : V1AnswerStatus::BadChecksum;
    return status;
}

void V1Owed::popFront()
{
    head_ = (head_ + 1) % capacity;
    --size_;
}

void V1Owed::asked(Kind kind)
{
    // When the ring is full, the oldest request is dropped and counts as lost.
    if (size_ == capacity) {
        popFront();
    }
    items_[(head_ + size_) % capacity] = kind;
    ++size_;
}

void V1Owed::nakArrived()
{
    bool enqOwed = false;
    for (std::size_t i = 0; i < size_ && !enqOwed; ++i) {
        enqOwed = items_[(head_ + i) % capacity] == Kind::EnqReply;
    }
    // For a ring of Answer, Answer, EnqReply, Answer, a NAK pops up to and including the EnqReply
    // and leaves only the last Answer.
    if (!enqOwed) {
        if (size_ > 0) {
            popFront();
        }
        return;
    }
    // This ends because the scan above found an EnqReply within size_.
    for (;;) {
        const Kind front = items_[head_];
        popFront();
        if (front == Kind::EnqReply) {
            return;
        }
    }
}

void V1Owed::frameArrived()
{
    if (size_ > 0) {
        popFront();
    }
}

bool V1Owed::answerOwed() const
{
    for (std::size_t i = 0; i < size_; ++i) {
        if (items_[(head_ + i) % capacity] == Kind::Answer) {
            return true;
        }
    }
    return false;
}

} // namespace quenor
