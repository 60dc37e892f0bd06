// camsim: a view made a JPEG (libturbojpeg), with its texts burnt in.
#include <turbojpeg.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camsim.h"

namespace camsim {
namespace {

// Burns `text` in at (x, y) in white on a darkened box, `scale` pixels a dot.
void Burn(unsigned char* rgb, int width, int height, int x, int y, int scale,
          const std::string& text) {
    // Bytes below 0x80 are kept and each UTF-8 lead byte (0xc0 and up) becomes one '?', while
    // continuation bytes are dropped, so any multi-byte character shows as a single '?'.
    std::string shown;
    for (unsigned char ch : text)
        if (ch < 0x80 || ch >= 0xc0) shown += ch < 0x80 ? static_cast<char>(ch) : '?';
    // Each character takes 6 dots (5 of glyph, 1 of gap) plus 3 dots of margin, so "AB" at scale 2
    // gives 2*6*2+6 = 30 pixels across; 11 dots of height is 7 rows with 2 above and 2 below.
    const int boxW = static_cast<int>(shown.size()) * 6 * scale + 3 * scale;
    const int boxH = 11 * scale;
    // The box is clipped to the image, and halving each channel darkens it.
    for (int j = std::max(0, y); j < std::min(height, y + boxH); ++j)
        for (int i = std::max(0, x); i < std::min(width, x + boxW); ++i)
            for (int k = 0; k < 3; ++k) rgb[(static_cast<size_t>(j) * width + i) * 3 + k] /= 2;
    for (size_t n = 0; n < shown.size(); ++n) {
        const unsigned char* rows = Glyph(shown[n]);
        // A character with no glyph still takes its cell, left as dark box.
        if (rows == nullptr) continue;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col) {
                // Row bits run from 0x10 for the leftmost column down to 0x01 for the fifth.
                if (!(rows[row] & (0x10 >> col))) continue;
                for (int j = 0; j < scale; ++j)
                    for (int i = 0; i < scale; ++i) {
                        const int px = x + 2 * scale + (static_cast<int>(n) * 6 + col) * scale + i;
                        const int py = y + 2 * scale + row * scale + j;
                        // Dots are clipped one by one, since a box may run past an edge.
                        if (px < 0 || py < 0 || px >= width || py >= height) continue;
                        unsigned char* p = rgb + (static_cast<size_t>(py) * width + px) * 3;
                        p[0] = p[1] = p[2] = 250;
                    }
            }
    }
}

}  // namespace

std::string Jpeg(std::vector<unsigned char> rgb, int width, int height, const std::string& topLeft,
                 const std::string& bottomLeft) {
    // An empty string is returned when the buffer is not exactly width*height*3 bytes.
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3)
        return {};
    // One dot per pixel below 640 wide; 1280 wide gives 4.
    const int scale = std::max(1, width / 320);
    if (!topLeft.empty()) Burn(rgb.data(), width, height, 4 * scale, 4 * scale, scale, topLeft);
    // The box is 11*scale high, so this leaves the same 4*scale margin below as above.
    if (!bottomLeft.empty())
        Burn(rgb.data(), width, height, 4 * scale, height - 15 * scale, scale, bottomLeft);
    tjhandle tj = tjInitCompress();
    if (!tj) return {};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    std::string out;
    // Pitch 0 means rows of width*3 bytes; 4:2:0 chroma subsampling at quality 85. On failure
    // `out` stays empty.
    if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 85,
                    TJFLAG_FASTDCT) == 0)
        out.assign(reinterpret_cast<char*>(jpeg), size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

}  // namespace camsim
