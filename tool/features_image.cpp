/*
 * Checks background images and encodes the two forms a picture can embed: base64 text and PNG. A
 * background is recognised by its first bytes, decoded once to prove it whole and to learn its
 * size, and then kept as its original bytes, not as pixels. The PNG encoder goes the other way,
 * from RGBA rows through filtering and zlib to a signature and three chunks. Decoding depends on
 * stb_image being built in; encoding needs only zlib.
 */
#include "features_image.hpp"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "input_reader.hpp"

#if defined(QMEVO_TOOL_HAVE_STB)
#include <stb/stb_image.h>
#endif

namespace qmevo::tool {

std::string base64(std::string_view bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each three bytes begun, padding included, which is the exact final
    // length.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                             static_cast<unsigned char>(bytes[i + 2]));
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left, and '=' fills the group up to four characters: "M" gives "TQ=="
    // and "Ma" gives "TWE=", while a whole group such as "Man" gives "TWFu".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const auto v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                             (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0));
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {

void putU32(std::string* out, uint32_t v) {
    *out += static_cast<char>(v >> 24);
    *out += static_cast<char>(v >> 16);
    *out += static_cast<char>(v >> 8);
    *out += static_cast<char>(v);
}

// A chunk: length, type, data, and the CRC of type and data.
void putChunk(std::string* out, const char type[4], const unsigned char* data, size_t size) {
    // PNG integers are big-endian. The length counts the data alone, though the CRC covers the
    // type as well.
    putU32(out, static_cast<uint32_t>(size));
    out->append(type, 4);
    if (size > 0) out->append(reinterpret_cast<const char*>(data), size);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    // The guard matters for IEND: given a null buffer, zlib's crc32 returns its initial value,
    // which would lose the CRC of the type.
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    putU32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::string encodePngRgba(int width, int height, const unsigned char* rgba) {
    if (width <= 0 || height <= 0) return {};
    const size_t row = static_cast<size_t>(width) * 4;
    // Each row behind its filter byte; the Sub filter (1) turns the long runs
    // of one colour that a density image has into zeros, which compress best.
    std::vector<unsigned char> raw((row + 1) * static_cast<size_t>(height));
    for (int j = 0; j < height; ++j) {
        unsigned char* dst = &raw[(row + 1) * static_cast<size_t>(j)];
        const unsigned char* src = rgba + row * static_cast<size_t>(j);
        dst[0] = 1;
        for (size_t i = 0; i < row; ++i) {
            // The difference from the same channel of the pixel to the left, modulo 256; the first
            // pixel has no neighbour and is stored as it is. 10 after 250 is stored as 16, and a
            // reader gets 250 + 16 = 266, which is 10 again.
            dst[1 + i] = static_cast<unsigned char>(src[i] - (i >= 4 ? src[i - 4] : 0));
        }
    }
    // compressBound is the worst case, so the buffer cannot be too small. compress2 then sets
    // packedSize to the bytes really used, and IDAT must take that, not packed.size().
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) return {};

    std::string out("\x89PNG\r\n\x1a\n", 8);
    unsigned char header[13];
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    for (int b = 0; b < 4; ++b) {
        header[b] = static_cast<unsigned char>(w >> (24 - 8 * b));
        header[4 + b] = static_cast<unsigned char>(h >> (24 - 8 * b));
    }
    header[8] = 8;   // bits per sample
    header[9] = 6;   // RGBA
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filtering, a filter byte a row
    header[12] = 0;  // not interlaced
    putChunk(&out, "IHDR", header, sizeof header);
    putChunk(&out, "IDAT", packed.data(), packedSize);
    putChunk(&out, "IEND", nullptr, 0);
    return out;
}

bool decodeBackground(std::string_view bytes, const std::string& name, Background* out, std::string* error) {
    // A view shorter than the signature compares unequal, so short or empty input is refused here,
    // whether or not a decoder is built in.
    const bool png = bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
    const bool jpeg = bytes.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3);
    if (!png && !jpeg) {
        *error = name + ": expected a PNG or JPEG image";
        return false;
    }
#if defined(QMEVO_TOOL_HAVE_STB)
    // stb_image takes the length as an int, so a larger size would not survive the cast below.
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        *error = name + ": image too large";
        return false;
    }
    int w = 0;
    int h = 0;
    int channels = 0;
    // Decoded in full: a file that only starts like an image is refused.
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                  static_cast<int>(bytes.size()), &w, &h, &channels, 0);
    if (pixels == nullptr) {
        *error = name + ": cannot decode the image: " + stbi_failure_reason();
        return false;
    }
    // The pixels have served their purpose: only the size is kept. From here nothing can be
    // refused, so a failed call leaves `out` as it was.
    stbi_image_free(pixels);
    out->mime = png ? "image/png" : "image/jpeg";
    out->bytes = std::string(bytes);
    out->width = w;
    out->height = h;
    return true;
#else
    (void)out;
    *error = name + ": this build has no image decoder (install libstb-dev and rebuild)";
    return false;
#endif
}

bool haveImageDecoder() {
#if defined(QMEVO_TOOL_HAVE_STB)
    return true;
#else
    return false;
#endif
}

bool loadBackground(const std::string& path, Background* out, std::string* error) {
    readers::FileBytes bytes;
    if (!readers::FileBytes::open(path, &bytes, error)) return false;
    // The view points into `bytes`, which lives until the return; decodeBackground copies what it
    // keeps.
    return decodeBackground(bytes.view(), path, out, error);
}

}  // namespace qmevo::tool
