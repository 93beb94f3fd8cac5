// A background image for the picture: a PNG or JPEG file, decoded to check
// it and to learn its size, embedded as it is so the picture stands alone.
#ifndef QMEVO_FEATURES_IMAGE_HPP
#define QMEVO_FEATURES_IMAGE_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace qmevo::tool {

struct Background {
    std::string mime;   // "image/png" or "image/jpeg"
    std::string bytes;  // the file as it is
    int width = 0;      // pixels
    int height = 0;
};

// Pixel convention: pixel (i, j) is the unit square centred on the image
// point (i, j), so the image spans [-0.5, width - 0.5] x [-0.5, height - 0.5]
// in image coordinates, and a feature at (i, j) lies at the centre of pixel
// (i, j).
inline constexpr double kPixelCentreOffset = 0.5;

// Reads and decodes `path`. On failure sets `error` to "path: why".
bool loadBackground(const std::string& path, Background* out, std::string* error);

// Decodes image bytes; `name` is used in messages.
bool decodeBackground(std::string_view bytes, const std::string& name, Background* out, std::string* error);

std::string base64(std::string_view bytes);

// A PNG of `width` x `height` pixels, 8-bit RGBA, rows top down, straight
// (not premultiplied) alpha: the picture's density image. Written here with
// zlib, which the build needs anyway, rather than through an image library.
// Empty when zlib cannot compress (out of memory).
std::string encodePngRgba(int width, int height, const unsigned char* rgba);

// Whether this build decodes images (it needs stb_image); without it every
// background is refused with a message that says so.
bool haveImageDecoder();

}  // namespace qmevo::tool

#endif
