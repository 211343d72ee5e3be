#include "http/failure.h"

namespace bgfetch::http {

const char* FailureName(Failure failure)
{
    switch (failure) {
        case Failure::None:
            return "None";
        case Failure::BadUrl:
            return "BadUrl";
        case Failure::NoTransport:
            return "NoTransport";
        case Failure::NotResolved:
            return "NotResolved";
        case Failure::ConnectFailed:
            return "ConnectFailed";
        case Failure::TimedOut:
            return "TimedOut";
        case Failure::SendFailed:
            return "SendFailed";
        case Failure::ReceiveFailed:
            return "ReceiveFailed";
        case Failure::ConnectionClosed:
            return "ConnectionClosed";
        case Failure::Stopped:
            return "Stopped";
        case Failure::HeaderBlockTooLarge:
            return "HeaderBlockTooLarge";
        case Failure::BadStatusLine:
            return "BadStatusLine";
        case Failure::BadContentLength:
            return "BadContentLength";
        case Failure::UnsupportedCoding:
            return "UnsupportedCoding";
        case Failure::BadChunk:
            return "BadChunk";
        case Failure::ResponseTooLarge:
            return "ResponseTooLarge";
        case Failure::OutOfMemory:
            return "OutOfMemory";
        case Failure::StatusRejected:
            return "StatusRejected";
        case Failure::BadLocation:
            return "BadLocation";
        case Failure::UserInfoInUrl:
            return "UserInfoInUrl";
        case Failure::UserInfoInLocation:
            return "UserInfoInLocation";
        case Failure::TooManyRedirects:
            return "TooManyRedirects";
        case Failure::TooManyInterimResponses:
            return "TooManyInterimResponses";
        case Failure::BadRequestBody:
            return "BadRequestBody";
    }
    return "Unknown";
}

}  // namespace bgfetch::http
