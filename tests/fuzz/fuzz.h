// What the fuzz targets and the parser tests share: a failed check aborts
// (libFuzzer keeps the input), and the multipart parser fed in pieces.
#ifndef TESTS_FUZZ_FUZZ_H
#define TESTS_FUZZ_FUZZ_H

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hostlib/http/multipart_parser.h"

inline void Check(bool ok) {
    if (!ok) abort();
}

// Feeds `stream` to a parser of `boundary` and `maxPart` in pieces of the
// sizes `next` gives (cut to what is left), then its end; the parts, and in
// `end` how parsing ended.
inline std::vector<MultipartPart> ParseInPieces(const std::string& stream,
                                                const std::string& boundary, size_t maxPart,
                                                const std::function<size_t()>& next,
                                                MultipartParser::Result* end) {
    MultipartParser parser(boundary, maxPart);
    std::vector<MultipartPart> parts;
    MultipartPart part;
    for (size_t at = 0;;) {
        while ((*end = parser.Next(part)) == MultipartParser::Result::kPart) parts.push_back(part);
        if (*end != MultipartParser::Result::kNeedMore) return parts;
        if (at == stream.size()) {
            parser.End();
            continue;
        }
        const size_t n = std::min(next(), stream.size() - at);
        parser.Feed(stream.data() + at, n);
        at += n;
    }
}

#endif  // TESTS_FUZZ_FUZZ_H
