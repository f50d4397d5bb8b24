#pragma once

#include <cstdint>
#include <functional>

#include "core/errors/exception.hpp"
#include "core/protocol/byte_stream.hpp"

namespace quenor {

// The header every answer starts with: the echoed command code and the result.
struct BaseResponse {
    BaseResponse() = default;
    virtual ~BaseResponse() = default;
    BaseResponse(const BaseResponse&) = default;
    BaseResponse& operator=(const BaseResponse&) = default;

    // Reads the echoed code and the result byte; true only when the code is
    // `expectedCode` and the device answered 0. A mismatching code gives -11.
    static bool fillFields(ByteStream& in, uint16_t expectedCode, BaseResponse& record);

    // Raises BadCommandResultException for a non-zero result.
    void throwIfError() const;

    int32_t result = -1;
    uint16_t code = 0xFFFF;
};

struct BaseOperatorNumberResponse : BaseResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, BaseOperatorNumberResponse& record);

    uint8_t operatorNumber = 0;
};

struct BaseOperatorDocumentNumberResponse : BaseOperatorNumberResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, BaseOperatorDocumentNumberResponse& record);

    uint16_t documentNumber = 0;
};

// A fresh record (result -1, code 0xFFFF) filled from the answer by the fill
// operation of its own type; returned whatever the outcome.
template <typename Record>
Record parseResponse(ByteStream& in, uint16_t expectedCode)
{
    Record record;
    Record::fillFields(in, expectedCode, record);
    return record;
}

// Result 0: the reply as it is; 55 (not supported): the reply completed by
// `fallback`; any other result raises BadCommandResultException.
template <typename Record>
Record replyOrFallback(Record reply, const std::function<void(Record&)>& fallback)
{
    if (reply.result == 0) {
        return reply;
    }
    if (reply.result == 55) {
        fallback(reply);
        return reply;
    }
    throw BadCommandResultException(reply.result);
}

} // namespace quenor
