/*
 * Turns the head of a reply into a verdict on the part file, without touching the file or keeping
 * any state. The status picks the path: a 200 is judged as a whole body, a 206 as a range, and a
 * 416 on the spot. On each path the checks run in order and the first that fails decides, so later
 * ones may rely on what earlier ones ruled out. The transfer acts on the action and, once the
 * request ends, compares the bytes received with announcedTotal.
 */
#include "download/reply_verdict.h"

#include <algorithm>

#include "download/head_fields.h"

namespace {

ReplyVerdict continueFrom(std::int64_t writeFrom, std::int64_t announcedTotal, std::string announcedBy) {
    return {ReplyAction::continueDownload, writeFrom, announcedTotal, std::move(announcedBy), ""};
}

// The total of -1 can never equal the bytes received, so a request ended this way is tried again
// and not taken for a damaged image.
ReplyVerdict ended(ReplyAction action, std::int64_t held, std::string reason) {
    return {action, held, -1, "", std::move(reason)};
}

// The media type of a Content-Type, without its parameters or the white space around it.
bool isPage(const platform::Response& response) {
    const auto type = platform::headerValue(response, "Content-Type");
    if (!type) return false;
    std::string_view media(*type);
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    // The length of nine turns the prefix test into a whole match: "Text/HTML" passes,
    // "text/html5" does not.
    return media.size() == 9 && platform::startsWithIgnoringCase(media, "text/html");
}

// The body's length as the head gives it, when that is the length of the bytes themselves.
std::optional<std::int64_t> plainLength(const platform::Response& response) {
    if (platform::headerValue(response, "Content-Encoding")) return std::nullopt;
    const auto field = platform::headerValue(response, "Content-Length");
    return field ? parseContentLength(*field) : std::nullopt;
}

ReplyVerdict judgeWhole(const platform::Response& response, std::int64_t held, std::int64_t fileTotal) {
    // This comes before the held == 0 case, which takes any length and would let a page be written
    // as the image.
    if (isPage(response)) return ended(ReplyAction::refuseAndRetry, held, "a page (Content-Type text/html), not the image");
    const auto length = plainLength(response);
    const std::string lengthField = length ? "the Content-Length" : "";
    // A wrong length is let through here: with a size of 1000 and a Content-Length of 900, the
    // transfer ends at 900 bytes, equal to announcedTotal, and reports damage.
    if (held == 0) return continueFrom(0, length.value_or(-1), lengthField);
    // The whole image in answer to a range: anything of another length is something else.
    if (length && *length != fileTotal)
        return ended(ReplyAction::refuseAndRetry, held,
                     "a whole body of Content-Length " + std::to_string(*length) + " in answer to a range, not the " +
                         std::to_string(fileTotal) + " bytes of the image");
    // Without a length, a whole body that stops again where the bytes held stopped is the server's
    // whole image.
    if (!length) return continueFrom(0, held, "a whole body without a length, again for a range from the bytes held,");
    return continueFrom(0, *length, lengthField);
}

ReplyVerdict judgePartial(const platform::Response& response, std::int64_t held, std::int64_t fileTotal) {
    const auto field = platform::headerValue(response, "Content-Range");
    const auto range = field ? parseContentRange(*field) : std::nullopt;
    if (!range || range->first < 0)
        return ended(ReplyAction::restartFromZero, held, "the Content-Range does not continue the part file");
    if (platform::headerValue(response, "Content-Encoding"))
        return ended(ReplyAction::restartFromZero, held,
                     "a compressed range (Content-Encoding), whose offsets are not the image's");
    if (range->total >= 0 && range->total != fileTotal)
        return ended(ReplyAction::restartFromZero, held,
                     "the Content-Range total " + std::to_string(range->total) + " is not the image's " +
                         std::to_string(fileTotal) + " bytes");
    const auto length = plainLength(response);
    // Both ends of a range are inclusive: 500-999 is 999 - 500 + 1 = 500 bytes.
    if (length && *length != range->last - range->first + 1)
        return ended(ReplyAction::restartFromZero, held,
                     "the Content-Length " + std::to_string(*length) + " is not the length of the Content-Range");
    if (range->first != held && range->first != 0)
        return ended(ReplyAction::restartFromZero, held, "the Content-Range does not continue the part file");
    // The range may stop early: 500-799/1000 leaves 800 bytes held, and the next attempt asks from
    // there.
    return continueFrom(range->first, range->total,
                        range->total >= 0 ? "the Content-Range total" : "");
}

}  // namespace

ReplyVerdict judgeReply(const platform::Response& response, std::int64_t held, std::int64_t fileTotal) {
    if (!response.isHTTP) return ended(ReplyAction::refuseAndRetry, held, "not an HTTP reply");
    switch (response.statusCode) {
    case 200:
        return judgeWhole(response, held, fileTotal);
    case 206:
        return judgePartial(response, held, fileTotal);
    case 416: {
        const auto field = platform::headerValue(response, "Content-Range");
        const auto range = field ? parseContentRange(*field) : std::nullopt;
        if (range && range->total == held)
            return {ReplyAction::damaged, held, held, "a 416's Content-Range",
                    "the server says the image ends at the bytes held"};
        return ended(ReplyAction::restartFromZero, held,
                     "the server has no bytes from there on, so the part file is thrown away");
    }
    default:
        return ended(ReplyAction::refuseAndRetry, held, "the status is none of 200, 206 and 416");
    }
}
