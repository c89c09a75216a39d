#pragma once

#include <cstdint>
#include <string>

#include "platform/http.h"

// What the head of a reply to an image request means for the part file. One table decides it, for
// the installer's transfer and for check-release alike, from the status, Content-Range,
// Content-Length, Content-Encoding and Content-Type of the head, the bytes held when the request
// was made and the image's size as the manifest gives it.
//
//   reply                                                          verdict
//   not HTTP                                                       refuse
//   200 with Content-Type text/html (a sign-in or error page)      refuse
//   200 to a range, its Content-Length present and not "size"      refuse
//   200 otherwise                                                  continue from byte 0
//   206 without a Content-Range that can be read                   restart
//   206 with a Content-Encoding                                    restart
//   206 whose total is known and not "size"                        restart
//   206 whose Content-Length is not the length of its range        restart
//   206 from the bytes held                                        continue at the bytes held
//   206 from byte 0                                                continue from byte 0
//   206 from anywhere else                                         restart
//   416 whose total is the bytes held                              damaged
//   416 otherwise                                                  restart
//   any other status                                               refuse
//
// A Content-Length beside a Content-Encoding counts the bytes before they are decoded, so it says
// nothing of the image's length and is not looked at.
enum class ReplyAction {
    // The body is the image from `writeFrom` on: the part file keeps its first `writeFrom` bytes
    // (all of them, or none) and the body follows them.
    continueDownload,
    // The reply cannot continue the part file: the request is ended, the part file is thrown away and
    // the next attempt asks for the whole image.
    restartFromZero,
    // The reply is not the image: the request is ended, the part file stays as it is, and the same
    // range is asked for again later.
    refuseAndRetry,
    // The server says the image ends at the bytes held, short of "size": fetching more cannot help.
    damaged,
};

struct ReplyVerdict {
    ReplyAction action;
    // Where the body is written, for continueDownload; otherwise the bytes held.
    std::int64_t writeFrom;
    // The image's length as the head gives it (the Content-Length of an uncompressed 200, the total
    // of a 206 or of a 416, the bytes held for a 200 that gives none in answer to a range: a whole
    // body that stops again there is the server's whole image); -1 when the head gives none.
    std::int64_t announcedTotal;
    // Which field of the head said announcedTotal, for the run log: "the Content-Length", "the
    // Content-Range total", ...; empty when it gives none.
    std::string announcedBy;
    // Why, in words for the run log and for check-release; empty for the plain continuations.
    std::string reason;
};

ReplyVerdict judgeReply(const platform::Response& response, std::int64_t held, std::int64_t fileTotal);
