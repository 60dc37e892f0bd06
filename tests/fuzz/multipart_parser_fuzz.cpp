// libFuzzer target for the multipart parser. The first bytes pick the
// boundary parameter, a small part limit and how the stream is split; the
// rest is the stream. Parsing it whole and split must give the same parts and
// the same end, and no part may exceed the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const char* const kBoundaries[] = {"frame", "--frame", "", "f"};
    std::string boundary = kBoundaries[data[0] & 3];
    size_t maxPart = (data[0] & 4) ? 64 : 4096;
    uint32_t state = data[1] * 2654435761u + 1;
    std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

    MultipartParser::Result wholeEnd, splitEnd;
    std::vector<MultipartPart> whole = ParseMultipart(stream, boundary, &wholeEnd, maxPart);
    std::vector<MultipartPart> split = ParseInPieces(
        stream, boundary, maxPart,
        [&] {
            state = state * 1103515245u + 12345u;
            return 1 + (state >> 16) % 64;
        },
        &splitEnd);
    Check(splitEnd == wholeEnd && split.size() == whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        Check(whole[i].content == split[i].content && whole[i].headers == split[i].headers);
        Check(whole[i].content.size() <= maxPart);
    }
    return 0;
}
